// gRPC's framing of the response body (MessageReader, ReadMessage) and the call's status
// from the response fields (StatusFromFields: HTTP status and content-type, then grpc-status). The first input byte picks the reader's
// settings (or, with its top bit, the status mode), the rest is the body. Checks that a
// message is reported only once all its bytes were fed, that cutting the body at other
// points gives the same messages and outcome, and that the messages are the ones a plain
// reading of the framing finds.
#include <zlib.h>

#include "cmd/client/transport/grpc_frames.h"
#include "fuzz/check.h"
#include "pkg/util/text.h"

using namespace tesmor;

namespace {

struct Outcome {
  std::vector<std::string> messages;
  bool ok = true;
  Status err;
  bool clean = false;  // the body ended between messages
  Status end_err;
};

bool Same(const Outcome& a, const Outcome& b) {
  return a.messages == b.messages && a.ok == b.ok && a.err.code == b.err.code &&
         a.err.message == b.err.message && a.clean == b.clean &&
         a.end_err.code == b.end_err.code && a.end_err.message == b.end_err.message;
}

// How many messages of the framing are whole within the first `n` bytes of `body`, their
// prefixes read plainly; stops at a prefix announcing more than `limit`.
size_t WholeMessages(std::string_view body, size_t n, size_t limit) {
  size_t count = 0;
  size_t at = 0;
  while (n - at >= 5) {
    const auto* p = reinterpret_cast<const unsigned char*>(body.data() + at);
    const size_t length = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | p[4];
    if (length > limit || n - at - 5 < length) break;
    ++count;
    at += 5 + length;
  }
  return count;
}

// Feeds `body` cut at the ends given by `cuts` (increasing, the last one body.size()).
Outcome Feed(const std::string& encoding, size_t limit, std::string_view body,
             const std::vector<size_t>& cuts) {
  MessageReader reader;
  reader.encoding = encoding;
  reader.limit = limit;
  Outcome out;
  size_t start = 0;
  std::string m;
  for (size_t end : cuts) {
    std::string_view piece = body.substr(start, end - start);
    while (!piece.empty() && out.ok) {
      size_t used = 0;
      const ReadResult got = ReadMessage(&reader, piece, &used, &m, &out.err);
      out.ok = got != ReadResult::kError;
      if (got == ReadResult::kMessage) out.messages.push_back(m);
      piece.remove_prefix(used);
    }
    // Never more messages than the bytes fed so far hold whole.
    FUZZ_CHECK(out.messages.size() <= WholeMessages(body, end, limit));
    start = end;
    if (!out.ok) break;
  }
  if (out.ok) out.clean = BodyEndedCleanly(reader, &out.end_err);
  return out;
}

// The messages a plain reading of the framing finds, as far as it can tell: for each message
// before the first unreadable one, its bytes, or for a compressed one, what inflating gives.
void CheckAgainstPlainReading(std::string_view body, const std::string& encoding, size_t limit,
                              const Outcome& o) {
  size_t at = 0, i = 0;
  const bool gzip = encoding == "gzip";
  while (body.size() - at >= 5) {
    const auto* p = reinterpret_cast<const unsigned char*>(body.data() + at);
    const size_t length = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | p[4];
    if (p[0] > 1 || (p[0] == 1 && !gzip) || length > limit || body.size() - at - 5 < length) break;
    const std::string_view raw = body.substr(at + 5, length);
    if (p[0] == 1) {
      // Inflated in steps, stopping once past the limit.
      std::string inflated;
      z_stream z{};
      FUZZ_CHECK(inflateInit2(&z, 16 + MAX_WBITS) == Z_OK);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
      z.avail_in = static_cast<uInt>(raw.size());
      int rc = Z_OK;
      while (rc == Z_OK && inflated.size() <= limit) {
        char out[4096];
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = sizeof out;
        rc = inflate(&z, Z_NO_FLUSH);
        inflated.append(out, sizeof out - z.avail_out);
      }
      const bool good = rc == Z_STREAM_END && z.avail_in == 0 && inflated.size() <= limit;
      inflateEnd(&z);
      if (!good) {
        FUZZ_CHECK(!o.ok && o.messages.size() == i);
        return;
      }
      FUZZ_CHECK(i < o.messages.size() && o.messages[i] == inflated);
    } else {
      FUZZ_CHECK(i < o.messages.size() && o.messages[i] == raw);
    }
    ++i;
    at += 5 + length;
  }
  FUZZ_CHECK(o.messages.size() == i);
  // Whatever stopped the reading is a failure, or the end of the body.
  if (o.ok) FUZZ_CHECK(o.clean == (at == body.size()));
}

void CheckStatus(std::string_view input) {
  const std::vector<std::string> parts = fuzz::Split(input, '\0');
  ResponseFields f;
  // An empty first part stands for HTTP 200, the status gRPC answers with.
  f.http_status = parts.empty() || parts[0].empty()
                      ? 200
                      : static_cast<int>(parts[0].size() * 37 % 600);
  f.has_grpc_status = parts.size() > 1;
  f.grpc_status = parts.size() > 1 ? parts[1] : "";
  f.grpc_message = parts.size() > 2 ? parts[2] : "";
  f.content_type = parts.size() > 3 ? parts[3] : "application/grpc";
  const Status s = StatusFromFields(f);
  StatusText(s);
  const std::string decoded = PercentDecode(f.grpc_message);
  FUZZ_CHECK(decoded.size() <= f.grpc_message.size());
  if (f.grpc_message.find('%') == std::string::npos) FUZZ_CHECK(decoded == f.grpc_message);
  const std::string& g = f.grpc_status;
  if (f.http_status != 200) {
    // Not a gRPC answer, whatever grpc-status says: HTTP's mapping, never OK.
    FUZZ_CHECK(s.code != StatusCode::kOk && s.code == StatusFromHttp(f.http_status).code);
  } else if (!IsGrpcContentType(f.content_type)) {
    FUZZ_CHECK(s.code == StatusCode::kUnknown);
  } else if (!f.has_grpc_status) {
    FUZZ_CHECK(s.code != StatusCode::kOk);
  } else if (!g.empty() && g.size() <= 9 && g.find_first_not_of("0123456789") == std::string::npos) {
    FUZZ_CHECK(static_cast<int>(s.code) == std::stoi(g) && s.message == decoded);
  } else {
    FUZZ_CHECK(s.code == StatusCode::kUnknown);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t config = data[0];
  const std::string_view rest = fuzz::AsText(data + 1, size - 1);
  if (config & 0x80) {
    CheckStatus(rest);
    return 0;
  }
  static const char* const kEncodings[] = {"", "identity", "gzip", "deflate"};
  static constexpr size_t kLimits[] = {kMaxReceiveMessage, 0, 7, 100};
  const std::string encoding = kEncodings[config & 3];
  const size_t limit = kLimits[(config >> 2) & 3];
  const std::string body(rest);  // a copy of exactly its size, so a read past it is caught

  const Outcome whole = Feed(encoding, limit, body, {body.size()});
  CheckAgainstPlainReading(body, encoding, limit, whole);

  fuzz::Choices choices(rest);
  for (int round = 0; round < 2; ++round) {
    std::vector<size_t> cuts;
    for (size_t at = 0; at < body.size();) {
      at += 1 + choices.Below(round == 0 ? 3 : 16);
      cuts.push_back(std::min(at, body.size()));
    }
    if (cuts.empty()) cuts.push_back(0);
    FUZZ_CHECK(Same(Feed(encoding, limit, body, cuts), whole));
  }
  return 0;
}
