// The generated message code and server dispatch, where the wire contract could silently drift.
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/server_interceptor.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "api/tesmor.grpc.pb.h"
#include "api/tesmor.pb.h"

namespace {

// gRPC's own log lines would only clutter the test output.
const bool kQuietGrpc = [] {
  // Runs during static initialization, so both settings are in place before a test creates a
  // server or channel. The verbosity setting still lets errors through; the empty log function
  // drops those too.
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function([](gpr_log_func_args*) {});
  return true;
}();

TEST(Api, ZeroValuedResponseEncodesToNothingAndDecodesToZeros) {
  CommitStreamResponse r;
  EXPECT_EQ(r.SerializeAsString(), "");
  CommitStreamResponse back;
  // Non-zero values go in first, so the zeros checked below show that parsing clears the message
  // rather than merging into it.
  back.set_code(5);
  back.set_msg("stale");
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_EQ(back.code(), 0);
  EXPECT_EQ(back.msg(), "");
}

// The length adds up as 2 + 2 + 4 + 4 = 12 bytes. Each tag is field number * 8 + wire type: 0x48
// is field 9 as a varint, 0x7a is field 15 length-delimited. An unknown field sits before and
// after msg, so skipping has to resume at the right byte.
TEST(Api, UnknownFieldIsSkipped) {
  // code=7, field 9 (varint 1), msg="hi", field 15 (length-delimited "zz").
  const std::string wire("\x08\x07" "\x48\x01" "\x12\x02hi" "\x7a\x02zz", 12);
  CommitStreamResponse r;
  ASSERT_TRUE(r.ParseFromString(wire));
  EXPECT_EQ(r.code(), 7);
  EXPECT_EQ(r.msg(), "hi");
}

TEST(Api, PushChunkCarriesInvalidUtf8Unchanged) {
  // The explicit length keeps the bytes after the embedded NUL, where a plain C string would end
  // after three. 0xff and 0xfe never occur in UTF-8, and 0xc3 needs a continuation byte that '('
  // is not.
  const std::string bytes("a\xff\xfe\x00\xc3(", 6);
  PushStreamResponse r;
  r.set_msg(bytes);
  PushStreamResponse back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  EXPECT_EQ(back.msg(), bytes);
}

TEST(Api, CommitResponseWithInvalidUtf8FailsToDecode) {
  google::protobuf::LogSilencer quiet;
  CommitStreamResponse r;
  // The framing is valid (field 2, length 2), so the text itself causes the rejection. The literal
  // is split because 'a' is a hex digit and would otherwise join the \x02 escape.
  EXPECT_FALSE(r.ParseFromString(std::string("\x12\x02" "a\xff", 4)));
}

// An implementation that counts its stream calls, and a server interceptor that notes the
// method path and the request it sees.
struct Fake final : TesmorService::Service {
  // Atomic because handlers run on gRPC's threads while the test thread reads it.
  std::atomic<int> stream_calls{0};
  // Guards last_container_id.
  std::mutex mu;
  std::string last_container_id;

  grpc::Status Commit(grpc::ServerContext*, const CommitRequest* req,
                      CommitResponse* resp) override {
    resp->set_msg("committed " + req->image());
    return grpc::Status::OK;
  }
  grpc::Status CommitStream(grpc::ServerContext*, const CommitRequest* req,
                            grpc::ServerWriter<CommitStreamResponse>* w) override {
    ++stream_calls;
    std::lock_guard lock(mu);
    last_container_id = req->containerid();
    CommitStreamResponse r;
    r.set_msg("one");
    w->Write(r);
    return grpc::Status::OK;
  }
};

// Filled on the server's threads and read by the test, with mu held on both sides.
struct Seen {
  std::mutex mu;
  std::vector<std::string> methods;
  std::vector<std::string> images;  // image field of the unary Commit request as intercepted
};

class NoteInterceptor final : public grpc::experimental::Interceptor {
 public:
  NoteInterceptor(Seen* seen, bool unary_commit) : seen_(seen), unary_commit_(unary_commit) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    if (unary_commit_ &&
        m->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::POST_RECV_MESSAGE)) {
      // The hook hands out an untyped pointer; the cast holds because unary_commit_ limits it to
      // the method whose request is a CommitRequest.
      auto* req = static_cast<CommitRequest*>(m->GetRecvMessage());
      std::lock_guard lock(seen_->mu);
      seen_->images.push_back(req->image());
    }
    // Reached for every batch, noted or not: without it the call would not go on.
    m->Proceed();
  }

 private:
  Seen* seen_;
  bool unary_commit_;
};

class NoteFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit NoteFactory(Seen* seen) : seen_(seen) {}
  // Runs once per call, so methods gets one entry per RPC. gRPC takes ownership of the returned
  // interceptor.
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    std::string method = info->method();
    {
      std::lock_guard lock(seen_->mu);
      seen_->methods.push_back(method);
    }
    return new NoteInterceptor(seen_, method == "/TesmorService/Commit");
  }

 private:
  Seen* seen_;
};

class ApiServer : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the kernel pick a free one. The number is stored in port by BuildAndStart, so
    // the channel can be created only after that.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&fake_);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> f;
    f.push_back(std::make_unique<NoteFactory>(&seen_));
    b.experimental().SetInterceptorCreators(std::move(f));
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp failed, and server_ is null then.
    if (server_) server_->Shutdown();
  }

  // Members are destroyed in reverse order, so the server goes before fake_ and seen_, to which it
  // holds raw pointers.
  Fake fake_;
  Seen seen_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Drives one call on a completion queue and waits for it.
bool Await(grpc::CompletionQueue* cq) {
  // The tag is ignored: callers keep one operation outstanding, so the next event is the one they
  // wait for. A false result means that operation failed or, for a read, that no message is left.
  void* tag = nullptr;
  bool ok = false;
  EXPECT_TRUE(cq->Next(&tag, &ok));
  return ok;
}

TEST_F(ApiServer, StreamHandlerTakesExactlyOneRequest) {
  // Container IDs of the requests a raw client writes before it half-closes. Without a request
  // the implementation must not run; with more than one it runs once, on the first.
  struct Case {
    std::vector<std::string> requests;
    bool want_ok;
    int want_calls;
  } cases[] = {{{}, false, 0}, {{"one"}, true, 1}, {{"first", "second"}, true, 1}};
  // The counter runs on across cases (0, 1, 2 after each), so each case checks its difference: 0,
  // 1, 1.
  int calls_before = 0;
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.requests.size()) + " requests";
    // A generic call lets the test choose how many requests it writes; the generated stub takes
    // exactly one.
    grpc::GenericStub stub(channel_);
    grpc::CompletionQueue cq;
    grpc::ClientContext ctx;
    auto call = stub.PrepareCall(&ctx, "/TesmorService/CommitStream", &cq);
    call->StartCall(nullptr);
    ASSERT_TRUE(Await(&cq));
    for (const auto& id : c.requests) {
      CommitRequest req;
      req.set_containerid(id);
      bool own = false;
      grpc::ByteBuffer buf;
      auto serialize = grpc::GenericSerialize<grpc::ProtoBufferWriter, CommitRequest>;
      ASSERT_TRUE(serialize(req, &buf, &own).ok());
      call->Write(buf, nullptr);
      Await(&cq);  // may fail once the server has finished the call: that is its business
    }
    call->WritesDone(nullptr);
    Await(&cq);
    grpc::ByteBuffer got;
    int responses = 0;
    for (;;) {
      call->Read(&got, nullptr);
      if (!Await(&cq)) break;
      ++responses;
    }
    grpc::Status st;
    call->Finish(&st, nullptr);
    Await(&cq);
    // A completion queue must be shut down and drained before it is destroyed; Next returns false
    // once it is empty.
    cq.Shutdown();
    void* tag;
    bool ok;
    while (cq.Next(&tag, &ok)) {
    }

    EXPECT_EQ(st.ok(), c.want_ok) << name << ": " << st.error_message();
    EXPECT_EQ(fake_.stream_calls - calls_before, c.want_calls) << name;
    calls_before = fake_.stream_calls;
    if (c.want_ok) {
      EXPECT_EQ(responses, 1) << name;
      std::lock_guard lock(fake_.mu);
      EXPECT_EQ(fake_.last_container_id, c.requests.front()) << name;
    }
  }
}

TEST_F(ApiServer, UnaryInterceptorSeesFullMethodPathAndRequest) {
  auto stub = TesmorService::NewStub(channel_);
  grpc::ClientContext ctx;
  CommitRequest req;
  req.set_image("example/app:1");
  CommitResponse resp;
  ASSERT_TRUE(stub->Commit(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.msg(), "committed example/app:1");
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.methods, std::vector<std::string>{"/TesmorService/Commit"});
  EXPECT_EQ(seen_.images, std::vector<std::string>{"example/app:1"});
}

}  // namespace
