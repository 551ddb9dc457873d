#include "cmd/client/response_decode.h"

#include <cstring>

#include <grpcpp/support/proto_buffer_reader.h>

#include "api/tesmor.pb.h"

namespace tesmor {
namespace {

// Reads the bytes of a slice list in order.
class Cursor {
 public:
  explicit Cursor(const std::vector<grpc::Slice>& slices) : slices_(slices) { Skip(); }

  bool AtEnd() const { return index_ == slices_.size(); }

  bool ReadByte(uint8_t* b) {
    if (AtEnd()) return false;
    *b = slices_[index_].begin()[offset_++];
    Skip();
    return true;
  }

  bool ReadVarint(uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b;
      if (!ReadByte(&b)) return false;
      *v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  // Takes `n` bytes as pieces pointing into the slices.
  bool Take(uint64_t n, std::vector<iovec>* pieces) {
    while (n > 0) {
      if (AtEnd()) return false;
      const grpc::Slice& s = slices_[index_];
      size_t avail = s.size() - offset_;
      size_t take = n < avail ? static_cast<size_t>(n) : avail;
      pieces->push_back({const_cast<uint8_t*>(s.begin() + offset_), take});
      offset_ += take;
      n -= take;
      Skip();
    }
    return true;
  }

 private:
  void Skip() {
    while (index_ < slices_.size() && offset_ == slices_[index_].size()) {
      ++index_;
      offset_ = 0;
    }
  }

  const std::vector<grpc::Slice>& slices_;
  size_t index_ = 0;
  size_t offset_ = 0;
};

constexpr uint64_t kVarint = 0;
constexpr uint64_t kLengthDelimited = 2;

// Reads the fields in the usual shape: an optional varint field `code_field` (0 for none)
// followed by an optional length-delimited field `msg_field`, each at most once and in that
// order. Returns false for any other shape.
bool ScanUsualShape(Cursor* cur, int code_field, int msg_field, DecodedResponse* out) {
  int last = 0;
  while (!cur->AtEnd()) {
    uint64_t tag;
    if (!cur->ReadVarint(&tag)) return false;
    uint64_t field = tag >> 3, type = tag & 7;
    if (code_field != 0 && field == static_cast<uint64_t>(code_field) && type == kVarint &&
        last < code_field) {
      uint64_t v;
      if (!cur->ReadVarint(&v)) return false;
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
  out->slices.clear();
  out->msg.clear();
  out->owned.clear();
  out->msg_size = 0;
}

void UseOwned(DecodedResponse* out, std::string msg) {
  out->slices.clear();
  out->owned = std::move(msg);
  out->msg.assign(1, iovec{out->owned.data(), out->owned.size()});
  out->msg_size = out->owned.size();
}

}  // namespace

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

bool DecodePushChunk(const grpc::ByteBuffer& buffer, DecodedResponse* out) {
  Reset(out);
  if (!buffer.Dump(&out->slices).ok()) return false;
  Cursor cur(out->slices);
  if (ScanUsualShape(&cur, 0, 1, out)) return true;
  out->msg.clear();
  grpc::ByteBuffer copy(buffer);
  grpc::ProtoBufferReader reader(&copy);
  PushStreamResponse response;
  if (!response.ParseFromZeroCopyStream(&reader)) return false;
  UseOwned(out, std::move(*response.mutable_msg()));
  return true;
}

bool DecodeCommitResponse(const grpc::ByteBuffer& buffer, DecodedResponse* out) {
  Reset(out);
  if (!buffer.Dump(&out->slices).ok()) return false;
  Cursor cur(out->slices);
  if (ScanUsualShape(&cur, 1, 2, out)) return IsValidUtf8(out->msg);
  out->msg.clear();
  out->code = 0;
  grpc::ByteBuffer copy(buffer);
  grpc::ProtoBufferReader reader(&copy);
  CommitStreamResponse response;
  if (!response.ParseFromZeroCopyStream(&reader)) return false;
  out->code = response.code();
  UseOwned(out, std::move(*response.mutable_msg()));
  return true;
}

}  // namespace tesmor
