// tesmor-stand-in: a stand-in for the remote container-image service, for tests and demos.
// Serves TesmorService over TLS with client certificates required, plays the scenario file,
// and runs until SIGTERM or SIGINT; with -make-pki, makes a development PKI instead. See
// args.h, scenario.h, record.h, ready_file.h and dev_pki.h.
#include <fcntl.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <google/protobuf/stubs/logging.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "ending.h"
#include "init.h"
#include "output.h"
#include "stand-in/args.h"
#include "stand-in/dev_pki.h"
#include "stand-in/ready_file.h"
#include "stand-in/scenario.h"
#include "stand-in/serve_check.h"
#include "stand-in/service.h"

namespace tesmor::standin {
namespace {

void NoGrpcLog(gpr_log_func_args*) {}
void NoProtobufLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

[[noreturn]] void Fail(const std::string& message) {
  WriteStderr("tesmor-stand-in: " + message + "\n");
  Exit(kExitFailure);
}

std::string ReadOrFail(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("cannot read " + path + ": " + ErrnoText(errno));
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("cannot read " + path + ": " + ErrnoText(errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

// Opens the record file for appending. It holds registry passwords, API keys and
// authorization values, so it is made 0600, and an existing regular file readable by others is
// narrowed to 0600 before anything is written to it.
int OpenRecord(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) Fail("cannot open " + path + ": " + ErrnoText(errno));
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
      fchmod(fd, 0600) != 0) {
    Fail("cannot make " + path + " private (mode 0600): " + ErrnoText(errno));
  }
  return fd;
}

[[noreturn]] void MakePki(const Options& opts) {
  const std::string host = opts.name.empty() ? "localhost" : opts.name;
  std::vector<std::string> made;
  std::string err;
  if (!MakeDevPki(opts.make_pki, host, &made, &err)) Fail(err);
  const std::string& dir = opts.make_pki;
  std::string text = "made a development PKI for " + host + ":\n";
  for (const std::string& path : made) text += "  " + path + "\n";
  text += "serve with it:\n  tesmor-stand-in -cert " + dir + "/server/server.crt -key " + dir +
          "/server/server.key -ca " + dir + "/cert/root_ca.crt\n" +
          "and point the client at it:\n  export TESMOR_CERT_DIR=" + dir +
          " TESMOR_SERVICE_NAME=" + host + "\n" +
          "  export TESMOR_API_KEY=$(cat /proc/sys/kernel/random/uuid)   # the stand-in takes any "
          "key\n";
  WriteStdout(text);
  Exit(kExitOk);
}

int Main(int argc, char** argv) {
  // Started with a standard descriptor closed, the record file or the listening socket would
  // otherwise take its number.
  OpenStandardDescriptors();
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function(NoGrpcLog);
  google::protobuf::SetLogHandler(NoProtobufLog);

  // Blocked before gRPC starts its threads, so only the wait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Options opts;
  std::string err;
  if (!ParseArgs(std::vector<std::string>(argv + 1, argv + argc), &opts, &err)) {
    Fail(err + "\n" + kUsage);
  }
  if (opts.help) {
    WriteStdout(kHelp);
    Exit(kExitOk);
  }
  if (!opts.make_pki.empty()) MakePki(opts);
  // One left by an earlier run must not tell a waiting script that this one serves, even when
  // this one fails to start.
  if (!opts.ready_file.empty() && !ClearReadyFile(opts.ready_file, &err)) Fail(err);
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = ReadOrFail(opts.ca);
  tls.pem_key_cert_pairs.push_back({ReadOrFail(opts.key), ReadOrFail(opts.cert)});
  if (!CheckServerPair(tls.pem_key_cert_pairs[0].cert_chain, tls.pem_key_cert_pairs[0].private_key,
                       opts.cert, opts.key, &err)) {
    Fail("cannot serve: " + err);
  }

  Scenario scenario;
  if (!opts.scenario.empty() && !ParseScenario(ReadOrFail(opts.scenario), &scenario, &err)) {
    Fail(opts.scenario + ": " + err);
  }
  int record_fd = -1;
  if (!opts.record.empty()) record_fd = OpenRecord(opts.record);

  StandInService service(std::move(scenario), record_fd);
  grpc::ServerBuilder builder;
  // A port that is taken must fail here, not be shared with another server.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort(opts.listen, grpc::SslServerCredentials(tls), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    std::string why = ListenFailure(opts.listen);
    if (why.empty()) {
      why = "gRPC could not start a TLS server there with -cert " + opts.cert + " and -key " +
            opts.key;
    }
    Fail("cannot serve on " + opts.listen + ": " + why);
  }
  const std::string address =
      opts.listen.substr(0, opts.listen.rfind(':')) + ":" + std::to_string(port);
  WriteStdout("listening on " + address + "\n");
  if (!opts.ready_file.empty() && !WriteReadyFile(opts.ready_file, address, &err)) Fail(err);

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  // Calls still running are cancelled at once; their scripts stop at the next step.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  if (!opts.ready_file.empty()) unlink(opts.ready_file.c_str());
  return kExitOk;
}

}  // namespace
}  // namespace tesmor::standin

int main(int argc, char** argv) { return tesmor::standin::Main(argc, argv); }
