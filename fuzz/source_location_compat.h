// std::source_location for clang before 15 with libstdc++, which declares it only where the
// compiler has __builtin_source_location. Debian 12's clang 14 has not, so the fuzz build
// force-includes this (see CMakeLists.txt) for ending.h; it is made of the same builtins a
// newer compiler's std::source_location::current() reads.
#ifndef TESMOR_FUZZ_SOURCE_LOCATION_COMPAT_H_
#define TESMOR_FUZZ_SOURCE_LOCATION_COMPAT_H_

#include <source_location>

#ifndef __cpp_lib_source_location
#include <cstdint>

namespace std {

struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           uint_least32_t line = __builtin_LINE()) noexcept {
    source_location where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    return where;
  }
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return 0; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
};

}  // namespace std

#endif  // __cpp_lib_source_location
#endif  // TESMOR_FUZZ_SOURCE_LOCATION_COMPAT_H_
