// tesmor-grpc-client: the plain synchronous gRPC C++ client of the service, for bench/run.sh to
// time beside tesmor: the library's own channel, TLS and call, with nothing of ours around it.
//
//   tesmor-grpc-client push|commit CERT KEY CA [TARGET]
//
// CERT is the client certificate followed by its intermediates, KEY its private key, CA the
// service's root (all PEM); TARGET defaults to localhost:6060. TESMOR_API_KEY, when set, goes
// out as the "api-key" metadata. Calls PushStream or CommitStream with a small fixed request and
// writes each response's msg bytes to standard output. Exit status 0 when the call ends with
// OK, 1 otherwise (with the status on stderr).
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "api/tesmor.grpc.pb.h"

namespace tesmor::bench {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "tesmor-grpc-client: %s\n", what.c_str());
  std::exit(kExitFailure);
}

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(std::string("cannot open ") + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteAll(const std::string& data) {
  const char* p = data.data();
  size_t len = data.size();
  while (len > 0) {
    ssize_t n = write(STDOUT_FILENO, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write to standard output");
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

// Reads every response of `reader` and ends the call.
template <class Response>
grpc::Status Drain(grpc::ClientReader<Response>* reader) {
  Response resp;
  while (reader->Read(&resp)) WriteAll(resp.msg());
  return reader->Finish();
}

int Main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: tesmor-grpc-client push|commit CERT KEY CA [TARGET]\n");
    return kExitFailure;
  }
  const std::string_view method = argv[1];
  if (method != "push" && method != "commit") Fail("the method is push or commit");

  grpc::SslCredentialsOptions tls;
  tls.pem_cert_chain = ReadFile(argv[2]);
  tls.pem_private_key = ReadFile(argv[3]);
  tls.pem_root_certs = ReadFile(argv[4]);
  const std::string target = argc > 5 ? argv[5] : "localhost:6060";
  auto channel = grpc::CreateChannel(target, grpc::SslCredentials(tls));
  auto stub = TesmorService::NewStub(channel);

  grpc::ClientContext ctx;
  if (const char* key = std::getenv("TESMOR_API_KEY")) ctx.AddMetadata("api-key", key);

  grpc::Status status;
  if (method == "push") {
    PushRequest req;
    req.set_image("i");
    req.set_username("u");
    req.set_password("p");
    status = Drain(stub->PushStream(&ctx, req).get());
  } else {
    CommitRequest req;
    req.set_containerid("c");
    req.set_image("i");
    status = Drain(stub->CommitStream(&ctx, req).get());
  }
  if (!status.ok()) {
    Fail("call ended with status " + std::to_string(status.error_code()) + ": " +
         status.error_message());
  }
  return kExitOk;
}

}  // namespace
}  // namespace tesmor::bench

int main(int argc, char** argv) { return tesmor::bench::Main(argc, argv); }
