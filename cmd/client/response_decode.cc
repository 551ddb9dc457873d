/*
 * Decodes response messages by first scanning the wire format by hand, which leaves the text in
 * the received buffer and records only its address and length. When the scan meets a shape it does
 * not handle, the protocol library parses the whole message again and its text is moved into the
 * result's own string. Input the scan cannot read takes the same path, so the library decides
 * whether it is malformed.
 */
#include "cmd/client/response_decode.h"

#include <cstring>


#include "api/tesmor.pb.h"

namespace tesmor {
namespace {

// Reads the bytes of a message in order.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  bool AtEnd() const { return pos_ == bytes_.size(); }

  bool ReadVarint(uint64_t* v) {
    *v = 0;
    // Seven bits per byte, lowest first: 0xac 0x02 gives 0x2c + (2 << 7) = 300. The shift limit
    // allows ten bytes; a number still unfinished then, or at the end of the input, fails.
    for (int shift = 0; shift < 64 && !AtEnd(); shift += 7) {
      const uint8_t b = static_cast<uint8_t>(bytes_[pos_++]);
      *v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  // Takes `n` bytes as a piece pointing into the message.
  bool Take(uint64_t n, std::vector<iovec>* pieces) {
    // Compared with the bytes left, because pos_ + n could wrap around for a huge n.
    if (n > bytes_.size() - pos_) return false;
    pieces->push_back({const_cast<char*>(bytes_.data() + pos_), static_cast<size_t>(n)});
    pos_ += static_cast<size_t>(n);
    return true;
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

constexpr uint64_t kVarint = 0;
constexpr uint64_t kLengthDelimited = 2;

// Reads the fields in the usual shape: an optional varint field `code_field` (0 for none)
// followed by an optional length-delimited field `msg_field`, each at most once and in that
// order. Returns false for any other shape.
bool ScanUsualShape(Cursor* cur, int code_field, int msg_field, DecodedResponse* out) {
  // Number of the last field taken. It has to be below the next one, so with fields 1 and 2 a
  // second field 2 finds last == 2 and the scan gives up.
  int last = 0;
  while (!cur->AtEnd()) {
    uint64_t tag;
    if (!cur->ReadVarint(&tag)) return false;
    uint64_t field = tag >> 3, type = tag & 7;
    if (code_field != 0 && field == static_cast<uint64_t>(code_field) && type == kVarint &&
        last < code_field) {
      uint64_t v;
      if (!cur->ReadVarint(&v)) return false;
      // A negative int32 travels sign-extended to 64 bits; the low 32 bits restore it, so
      // 0xfffffffffffffffd becomes -3.
      out->code = static_cast<int32_t>(static_cast<uint32_t>(v));
      last = code_field;
    } else if (field == static_cast<uint64_t>(msg_field) && type == kLengthDelimited &&
               last < msg_field) {
      uint64_t n;
      if (!cur->ReadVarint(&n) || !cur->Take(n, &out->msg)) return false;
      out->msg_size = static_cast<size_t>(n);
      last = msg_field;
    } else {
      return false;
    }
  }
  return true;
}

void Reset(DecodedResponse* out) {
  out->code = 0;
  out->msg.clear();
  out->owned.clear();
  out->msg_size = 0;
}

// The text is moved before its address is taken, since a short string can be stored inside the
// string object itself.
void UseOwned(DecodedResponse* out, std::string msg) {
  out->owned = std::move(msg);
  out->msg.assign(1, iovec{out->owned.data(), out->owned.size()});
  out->msg_size = out->owned.size();
}

}  // namespace

// The expected count and range live outside the loop over pieces, so a character may be split
// between two of them.
bool IsValidUtf8(const std::vector<iovec>& pieces) {
  int need = 0;            // continuation bytes still expected
  uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the next continuation byte
  for (const iovec& piece : pieces) {
    const uint8_t* p = static_cast<const uint8_t*>(piece.iov_base);
    const uint8_t* end = p + piece.iov_len;
    while (p < end) {
      if (need == 0) {
        // ASCII runs, eight bytes at a time.
        while (end - p >= 8) {
          uint64_t word;
          std::memcpy(&word, p, 8);
          if (word & 0x8080808080808080ULL) break;
          p += 8;
        }
        if (p == end) break;
        uint8_t b = *p++;
        if (b < 0x80) continue;
        if (b >= 0xc2 && b <= 0xdf) {
          need = 1;
        } else if (b >= 0xe0 && b <= 0xef) {
          need = 2;
          lo = b == 0xe0 ? 0xa0 : 0x80;
          hi = b == 0xed ? 0x9f : 0xbf;
          // Skips the reset below, which would widen the range just set: after 0xed, a following
          // 0xa0 must exceed hi = 0x9f and fail as a surrogate.
          continue;
        } else if (b >= 0xf0 && b <= 0xf4) {
          need = 3;
          lo = b == 0xf0 ? 0x90 : 0x80;
          hi = b == 0xf4 ? 0x8f : 0xbf;
          continue;
        } else {
          return false;
        }
        lo = 0x80;
        hi = 0xbf;
      } else {
        uint8_t b = *p++;
        if (b < lo || b > hi) return false;
        --need;
        lo = 0x80;
        hi = 0xbf;
      }
    }
  }
  return need == 0;
}

bool DecodePushChunk(std::string_view bytes, DecodedResponse* out) {
  Reset(out);
  Cursor cur(bytes);
  if (ScanUsualShape(&cur, 0, 1, out)) return true;
  // The scan may have recorded a piece before it gave up.
  out->msg.clear();
  PushStreamResponse response;
  if (!response.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return false;
  UseOwned(out, std::move(*response.mutable_msg()));
  return true;
}

bool DecodeCommitResponse(std::string_view bytes, DecodedResponse* out) {
  Reset(out);
  Cursor cur(bytes);
  // The scan takes the text unexamined, so its encoding is checked here.
  if (ScanUsualShape(&cur, 1, 2, out)) return IsValidUtf8(out->msg);
  out->msg.clear();
  out->code = 0;
  CommitStreamResponse response;
  if (!response.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return false;
  out->code = response.code();
  UseOwned(out, std::move(*response.mutable_msg()));
  return true;
}

}  // namespace tesmor
