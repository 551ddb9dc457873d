// The decoding of the streamed responses, on one received message. Checks that the message
// text's pieces lie within the received bytes (or the decoder's own copy), that a commit
// message is well-formed UTF-8, and that the decoder agrees with the protocol library's parse
// on what is accepted and on the code and text. Also checks the UTF-8 check on the message
// cut into pieces at every size.
#include <cstring>

#include <google/protobuf/stubs/logging.h>

#include "api/tesmor.pb.h"
#include "cmd/client/response_decode.h"
#include "fuzz/check.h"

using namespace tesmor;

namespace {

bool Within(const iovec& piece, const void* start, size_t size) {
  const auto* p = static_cast<const char*>(piece.iov_base);
  const auto* s = static_cast<const char*>(start);
  return piece.iov_len == 0 || (p >= s && piece.iov_len <= size && p - s <= static_cast<ptrdiff_t>(size - piece.iov_len));
}

// The message text from its pieces, after checking where they point.
std::string Joined(const DecodedResponse& r, std::string_view bytes) {
  std::string text;
  for (const iovec& piece : r.msg) {
    FUZZ_CHECK(Within(piece, bytes.data(), bytes.size()) ||
               Within(piece, r.owned.data(), r.owned.size()));
    text.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
  }
  FUZZ_CHECK(text.size() == r.msg_size);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The library logs each string field that is not UTF-8; the verdict is all we need.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so a read past the message is caught.
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  DecodedResponse push;
  const bool push_ok = DecodePushChunk(bytes, &push);
  PushStreamResponse push_pb;
  const bool push_pb_ok = push_pb.ParseFromArray(bytes.data(), static_cast<int>(size));
  FUZZ_CHECK(push_ok == push_pb_ok);
  if (push_ok) FUZZ_CHECK(Joined(push, bytes) == push_pb.msg());

  DecodedResponse commit;
  const bool commit_ok = DecodeCommitResponse(bytes, &commit);
  CommitStreamResponse commit_pb;
  const bool commit_pb_ok = commit_pb.ParseFromArray(bytes.data(), static_cast<int>(size));
  FUZZ_CHECK(commit_ok == commit_pb_ok);
  if (commit_ok) {
    const std::string msg = Joined(commit, bytes);
    FUZZ_CHECK(fuzz::WellFormedUtf8(msg) && IsValidUtf8(commit.msg));
    FUZZ_CHECK(commit.code == commit_pb.code() && msg == commit_pb.msg());
  }

  // IsValidUtf8 over the input as one piece, and cut into pieces of every size up to 9.
  const bool valid = fuzz::WellFormedUtf8(bytes);
  FUZZ_CHECK(IsValidUtf8({iovec{const_cast<char*>(bytes.data()), size}}) == valid);
  for (size_t step = 1; step <= 9 && step < size; ++step) {
    std::vector<iovec> pieces;
    for (size_t at = 0; at < size; at += step) {
      pieces.push_back({const_cast<char*>(bytes.data() + at), std::min(step, size - at)});
    }
    FUZZ_CHECK(IsValidUtf8(pieces) == valid);
  }
  return 0;
}
