// The record file: one line per streaming call, appended as soon as the request arrives, so
// tests can see what the client sent.
//
//   CommitStream containerId=V image=V api-key=V authorization=V authority=V subject=V
//   PushStream image=V username=V password=V api-key=V authorization=V authority=V subject=V
//
// A metadata entry, authority or subject that is absent is left out with its key. Values are
// escaped so that a line stays one line and splits on spaces: a backslash becomes "\\", and
// '=' and every byte below 0x21 or from 0x7f up becomes "\xhh" (two lower-case hex digits).
#ifndef TESMOR_STAND_IN_RECORD_H_
#define TESMOR_STAND_IN_RECORD_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesmor::standin {

using RecordField = std::pair<std::string, std::optional<std::string>>;

/// A value escaped for a record line.
std::string EscapeRecordValue(std::string_view value);

/// "METHOD key=value ...\n" with the fields in their order; fields without a value are left out.
std::string RecordLine(std::string_view method, const std::vector<RecordField>& fields);

}  // namespace tesmor::standin

#endif  // TESMOR_STAND_IN_RECORD_H_
