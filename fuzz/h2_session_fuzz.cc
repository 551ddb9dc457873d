// The HTTP/2 layer of a call: a client session that has sent its preface and one request,
// then fed the input as the service's bytes, whole or cut at points drawn from the input,
// with what the session wants sent drained after each feed as the connection would. Checks
// that a call ending OK has only whole messages, that every message fits the receive limit,
// and that cutting the same bytes at other points gives the same messages and ends the call
// the same way (OK or not).
#include "cmd/client/transport/h2_session.h"
#include "fuzz/check.h"

using namespace tesmor;

namespace {

struct Outcome {
  bool done = false;
  Status status;
  bool broken = false;
  bool got_goaway = false;
  std::vector<std::string> messages;
};

void Drain(H2Session* s) {
  for (int i = 0; i < 1000 && !TakeH2Output(s).empty(); ++i) {
  }
}

// Whether two runs over the same bytes agree. A call that fails may fail in other words: when
// the service breaks the protocol and then resets the stream or ends the session, which of
// them ends the call depends on whether the client's own reset went out in between.
bool Same(const Outcome& a, const Outcome& b) {
  if (a.done != b.done || a.status.ok() != b.status.ok() || a.messages != b.messages) return false;
  return !a.status.ok() || a.status.message == b.status.message;
}

std::string Describe(const Outcome& o) {
  return std::string(o.done ? "done" : "open") + ", status " +
         std::to_string(static_cast<int>(o.status.code)) + " \"" + o.status.message + "\", " +
         (o.broken ? "broken, " : "") + (o.got_goaway ? "GOAWAY, " : "") +
         std::to_string(o.messages.size()) + " messages";
}

// Feeds `bytes` whole (max_piece 0) or in pieces of 1 to max_piece bytes.
Outcome Run(std::string_view bytes, size_t max_piece) {
  H2Session s;
  std::string err;
  FUZZ_CHECK(StartH2Session(&s, &err));
  const std::vector<std::pair<std::string, std::string>> headers = {
      {":method", "POST"},          {":scheme", "https"},
      {":path", "/TesmorService/CommitStream"}, {":authority", "localhost"},
      {"te", "trailers"},           {"content-type", "application/grpc"},
  };
  auto st = std::make_shared<H2Stream>();
  st->request = FrameMessage("request");
  FUZZ_CHECK(StartH2Stream(&s, headers, st, &err));
  Drain(&s);
  StreamRead last = StreamRead::kWait;

  Outcome out;
  // Reads what the stream holds, as the channel does after each batch of bytes.
  auto read = [&] {
    std::string m;
    while (last == StreamRead::kWait || last == StreamRead::kMessage) {
      last = ReadStream(&s, st.get(), &m, &out.status);
      if (last != StreamRead::kMessage) break;
      FUZZ_CHECK(m.size() <= st->reader.limit);
      out.messages.push_back(m);
    }
  };
  fuzz::Choices choices(bytes);
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = max_piece == 0 ? bytes.size() : std::min(bytes.size() - at, 1 + choices.Below(max_piece));
    FeedH2(&s, reinterpret_cast<const uint8_t*>(bytes.data() + at), n);
    at += n;
    read();
    Drain(&s);
  }
  // What sending ended (nghttp2 ends a broken session once its GOAWAY is out) is read too.
  read();
  // A call that ends OK had its response headers and ended between whole messages.
  if (last == StreamRead::kEnd) FUZZ_CHECK(st->got_headers && st->status.ok());
  out.done = last == StreamRead::kEnd || last == StreamRead::kError;
  out.broken = !s.broken.empty();
  out.got_goaway = s.got_goaway;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so a read past it is caught.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const Outcome whole = Run(bytes, 0);
  const Outcome cut = Run(bytes, 7);
  if (!Same(whole, cut)) {
    std::fprintf(stderr, "fed whole: %s\nfed in pieces: %s\n", Describe(whole).c_str(),
                 Describe(cut).c_str());
  }
  FUZZ_CHECK(Same(whole, cut));
  return 0;
}
