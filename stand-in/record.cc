#include "stand-in/record.h"

namespace tesmor::standin {

std::string EscapeRecordValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (b < 0x21 || b >= 0x7f || c == '=') {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string RecordLine(std::string_view method, const std::vector<RecordField>& fields) {
  std::string line(method);
  for (const auto& [key, value] : fields) {
    if (!value) continue;
    line += ' ';
    line += key;
    line += '=';
    line += EscapeRecordValue(*value);
  }
  line += '\n';
  return line;
}

}  // namespace tesmor::standin
