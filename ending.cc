#include "ending.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include "output.h"

#if defined(__SANITIZE_ADDRESS__)
#define TESMOR_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define TESMOR_LEAK_CHECK 1
#endif
#endif
#ifdef TESMOR_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace tesmor {
namespace {

CloseHook g_close_hook = nullptr;
void* g_close_arg = nullptr;

// The text a fatal log writes for `message` at the current local time.
std::string FatalLogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line += message;
  line += '\n';
  return line;
}

// The first line of the panic text for `message`: a tab after each line feed inside it.
std::string PanicLine(std::string_view message) {
  std::string text = "panic: ";
  for (char c : message) {
    text += c;
    if (c == '\n') text += '\t';
  }
  text += '\n';
  return text;
}

// --- The trace -------------------------------------------------------------------------------
//
// The trace is built in fixed buffers on the stack and written with one write: an abort does
// no more than a few small allocations (the demangler's), whatever the depth of the stack.
// Frames are found by unwinding (the unwind tables survive stripping); they are named from the
// executable's own symbol table (.symtab, read from /proc/self/exe), which holds the static
// functions too and needs no -rdynamic. A stripped build has none: the trace then names only
// the caller of Abort, which the compiler recorded in the call itself.

constexpr int kMaxFrames = 64;
constexpr size_t kNameMax = 512;

// Text that fills up to a fixed size and drops the rest.
struct Text {
  char data[16384];
  size_t size = 0;
  bool cut = false;
};

void Append(Text* t, std::string_view s) {
  const size_t room = sizeof t->data - t->size;
  if (s.size() > room) {
    s = s.substr(0, room);
    t->cut = true;
  }
  std::memcpy(t->data + t->size, s.data(), s.size());
  t->size += s.size();
}

void AppendNumber(Text* t, unsigned long n) {
  char digits[24];
  size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  Append(t, std::string_view(digits + at, sizeof digits - at));
}

// A function name cut to its qualified name: without return type, parameter list, trailing
// qualifiers, ABI tags or clone suffixes, with anonymous namespaces spelled one way, so that
// the compiler's name of the caller and the demangled name of a frame compare equal.
// "tesmor::Params tesmor::parseParams(const std::string&)" -> "tesmor::parseParams".
struct Name {
  char data[kNameMax];
  size_t size = 0;
};

std::string_view QualifiedName(std::string_view in, Name* out) {
  // GCC's names of template instances end in " [with T = ...]".
  if (size_t with = in.find(" [with "); with != std::string_view::npos) in = in.substr(0, with);
  out->size = 0;
  auto put = [out](std::string_view s) {
    const size_t n = std::min(s.size(), sizeof out->data - out->size);
    std::memcpy(out->data + out->size, s.data(), n);
    out->size += n;
  };
  for (size_t i = 0; i < in.size();) {
    const std::string_view rest = in.substr(i);
    if (rest.starts_with(" [clone ") || rest.starts_with("[abi:")) {
      const size_t close = rest.find(']');
      if (close == std::string_view::npos) break;
      i += close + 1;
    } else if (rest.starts_with("{anonymous}")) {
      put("(anonymous namespace)");
      i += 11;
    } else {
      put(rest.substr(0, 1));
      ++i;
    }
  }
  std::string_view name(out->data, out->size);
  // The parameter list: the parentheses that close last, and what follows them (const, &).
  if (size_t close = name.rfind(')'); close != std::string_view::npos) {
    int depth = 0;
    for (size_t i = close + 1; i-- > 0;) {
      if (name[i] == ')') ++depth;
      if (name[i] == '(' && --depth == 0) {
        name = name.substr(0, i);
        break;
      }
    }
  }
  // The return type: up to the last space outside any brackets.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '(' || c == '<' || c == '{' || c == '[') ++depth;
    if ((c == ')' || c == '>' || c == '}' || c == ']') && depth > 0) --depth;
    if (c == ' ' && depth == 0) start = i + 1;
  }
  return name.substr(start);
}

// Demangles `symbol` and cuts it to its qualified name; a name that is not mangled (main, C
// functions) stays as it is.
std::string_view FrameName(const char* symbol, Name* out) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  std::string_view name = QualifiedName(status == 0 && demangled != nullptr ? demangled : symbol,
                                        out);
  std::free(demangled);
  return name;
}

// The program's own symbol table, mapped from /proc/self/exe.
struct SymbolTable {
  const unsigned char* file = nullptr;
  size_t size = 0;
  const ElfW(Sym)* symbols = nullptr;
  size_t count = 0;
  const char* names = nullptr;
  size_t names_size = 0;
  uintptr_t bias = 0;                 // load address minus link-time address
  const ElfW(Phdr)* segments = nullptr;
  size_t segment_count = 0;
};

enum class Symbols { kFound, kStripped, kUnreadable };

// Maps the executable and finds its symbol table; every offset is checked against the file.
Symbols OpenSymbols(SymbolTable* t) {
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Symbols::kUnreadable;
  struct stat st {};
  void* map = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
    map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);
  if (map == MAP_FAILED) return Symbols::kUnreadable;
  t->file = static_cast<const unsigned char*>(map);
  t->size = static_cast<size_t>(st.st_size);

  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(t->file);
  auto fits = [t](uint64_t offset, uint64_t length) {
    return offset <= t->size && length <= t->size - offset;
  };
  if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_shentsize != sizeof(ElfW(Shdr)) || header->e_phentsize != sizeof(ElfW(Phdr)) ||
      !fits(header->e_shoff, uint64_t{header->e_shnum} * sizeof(ElfW(Shdr))) ||
      !fits(header->e_phoff, uint64_t{header->e_phnum} * sizeof(ElfW(Phdr)))) {
    return Symbols::kUnreadable;
  }
  t->bias = static_cast<uintptr_t>(getauxval(AT_ENTRY)) - header->e_entry;
  t->segments = reinterpret_cast<const ElfW(Phdr)*>(t->file + header->e_phoff);
  t->segment_count = header->e_phnum;
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(t->file + header->e_shoff);
  for (size_t i = 0; i < header->e_shnum; ++i) {
    const ElfW(Shdr)& symtab = sections[i];
    if (symtab.sh_type != SHT_SYMTAB || symtab.sh_link >= header->e_shnum) continue;
    const ElfW(Shdr)& strtab = sections[symtab.sh_link];
    if (!fits(symtab.sh_offset, symtab.sh_size) || !fits(strtab.sh_offset, strtab.sh_size)) {
      return Symbols::kUnreadable;
    }
    t->symbols = reinterpret_cast<const ElfW(Sym)*>(t->file + symtab.sh_offset);
    t->count = symtab.sh_size / sizeof(ElfW(Sym));
    t->names = reinterpret_cast<const char*>(t->file + strtab.sh_offset);
    t->names_size = strtab.sh_size;
    return t->count > 0 ? Symbols::kFound : Symbols::kStripped;
  }
  return Symbols::kStripped;
}

void CloseSymbols(SymbolTable* t) {
  if (t->file != nullptr) ::munmap(const_cast<unsigned char*>(t->file), t->size);
}

// Whether `pc` lies in the executable's code.
bool InProgram(const SymbolTable& t, uintptr_t pc) {
  for (size_t i = 0; i < t.segment_count; ++i) {
    const ElfW(Phdr)& s = t.segments[i];
    if (s.p_type != PT_LOAD || (s.p_flags & PF_X) == 0) continue;
    const uintptr_t start = t.bias + s.p_vaddr;
    if (pc >= start && pc - start < s.p_memsz) return true;
  }
  return false;
}

// For each of `n` addresses, the name of the program's function that holds it (or nullptr),
// in one pass over the table.
void LookUp(const SymbolTable& t, const uintptr_t* pcs, const char** names, int n) {
  for (int i = 0; i < n; ++i) names[i] = nullptr;
  for (size_t k = 0; k < t.count; ++k) {
    const ElfW(Sym)& s = t.symbols[k];
    const int type = ELF64_ST_TYPE(s.st_info);
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF ||
        s.st_size == 0 || s.st_name >= t.names_size) {
      continue;
    }
    const char* name = t.names + s.st_name;
    if (strnlen(name, t.names_size - s.st_name) == t.names_size - s.st_name) continue;
    const uintptr_t start = t.bias + s.st_value;
    for (int i = 0; i < n; ++i) {
      if (names[i] == nullptr && pcs[i] >= start && pcs[i] - start < s.st_size) names[i] = name;
    }
  }
}

struct Frames {
  uintptr_t pc[kMaxFrames + 1];  // the address of the call in each frame (one past for more)
  int count = 0;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* arg) {
  Frames* frames = static_cast<Frames*>(arg);
  if (frames->count > kMaxFrames) return _URC_END_OF_STACK;
  int before_call = 0;
  uintptr_t pc = _Unwind_GetIPInfo(context, &before_call);
  if (pc == 0) return _URC_END_OF_STACK;
  // A return address: the call itself is just before it (and for a call that never returns,
  // the return address may already be the next function's first byte).
  if (before_call == 0) --pc;
  frames->pc[frames->count++] = pc;
  return _URC_NO_REASON;
}

// Where Abort was called: its function and its file (relative to the source tree) and line.
void AppendCaller(Text* t, const std::source_location& where) {
  Name name;
  Append(t, QualifiedName(where.function_name(), &name));
  Append(t, "(...)\n\t");
  // The path as the compiler was given it, less the source tree's root: the directory of this
  // file, which sits at that root.
  const std::string_view self = std::source_location::current().file_name();
  const std::string_view root = self.substr(0, self.size() - std::strlen("ending.cc"));
  std::string_view file = where.file_name();
  if (self.ends_with("ending.cc") && file.starts_with(root)) file.remove_prefix(root.size());
  Append(t, file);
  Append(t, ":");
  AppendNumber(t, where.line());
  Append(t, "\n");
}

// Whether the symbol `name` is `function` or one of its parts that the compiler split off
// ("function.cold").
bool IsPartOf(const char* name, const char* function) {
  if (name == nullptr || function == nullptr) return false;
  const size_t n = std::strlen(function);
  return std::strncmp(name, function, n) == 0 && (name[n] == '\0' || name[n] == '.');
}

// The frames from `first` on, by name, up to main; returns how many were written. The caller
// of Abort comes first, with its file and line.
int AppendCallers(Text* t, const SymbolTable& table, const Frames& frames, const char** names,
                  int first, const std::source_location& where) {
  Name caller_name;
  const std::string_view caller = QualifiedName(where.function_name(), &caller_name);
  int written = 0;
  for (int i = first; i < frames.count && i < kMaxFrames; ++i) {
    Name name_buf;
    if (!InProgram(table, frames.pc[i])) {
      // A library's function on the way (a callback): its exported name, if any, and the
      // library's file name.
      Dl_info info{};
      if (dladdr(reinterpret_cast<void*>(frames.pc[i]), &info) == 0) break;
      if (written == 0) AppendCaller(t, where);
      std::string_view lib = info.dli_fname != nullptr ? info.dli_fname : "";
      if (size_t slash = lib.rfind('/'); slash != std::string_view::npos) {
        lib.remove_prefix(slash + 1);
      }
      Append(t, info.dli_sname != nullptr ? FrameName(info.dli_sname, &name_buf) : "??");
      Append(t, "(...)\n\t(in ");
      Append(t, lib);
      Append(t, ")\n");
      written += 2;
      continue;
    }
    const std::string_view name =
        names[i] != nullptr ? FrameName(names[i], &name_buf) : "(unnamed function)";
    if (written == 0) {
      AppendCaller(t, where);
      ++written;
      if (name == caller) continue;
      // Otherwise the caller was inlined into this frame's function, which follows it.
    }
    Append(t, name);
    Append(t, "(...)\n");
    ++written;
    if (name == "main") break;
  }
  if (frames.count > kMaxFrames) Append(t, "...\n");
  return written;
}

// Writes the trace that follows the panic line, as one write.
void WriteTrace(const std::source_location& where) {
  Text text;
  Append(&text, "\nthread 1 [running]:\n");
  Frames frames;
  _Unwind_Backtrace(CollectFrame, &frames);

  SymbolTable table;
  const Symbols found = OpenSymbols(&table);
  int written = 0;
  if (found == Symbols::kFound) {
    const char* names[kMaxFrames + 1];
    LookUp(table, frames.pc, names, frames.count);
    const uintptr_t abort_pc[1] = {reinterpret_cast<uintptr_t>(&Abort)};
    const char* abort_name[1];
    LookUp(table, abort_pc, abort_name, 1);
    // Start above Abort's own frame (and those of the unwinder and this function below it).
    int first = -1;
    for (int i = 0; i < frames.count; ++i) {
      if (IsPartOf(names[i], abort_name[0])) first = i + 1;
    }
    if (first > 0) written = AppendCallers(&text, table, frames, names, first, where);
  }
  CloseSymbols(&table);
  if (written == 0) {
    AppendCaller(&text, where);
    Append(&text, found == Symbols::kStripped
                      ? "\t(its callers are not named: function names are stripped from this "
                        "build)\n"
                  : found == Symbols::kUnreadable
                      ? "\t(its callers are not named: /proc/self/exe cannot be read)\n"
                      : "\t(its callers are not named: the stack could not be walked)\n");
  }
  if (text.cut) {
    text.size = sizeof text.data - 4;
    Append(&text, "...\n");
  }
  WriteStderr(std::string_view(text.data, text.size));
}

}  // namespace

void Exit(int status) {
#ifdef TESMOR_LEAK_CHECK
  // Every way out ends here, and _Exit skips the check LeakSanitizer makes at exit.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

void UsageError(std::string_view line) {
  std::string text(line);
  text += '\n';
  WriteStdout(text);
  Exit(kExitFailure);
}

void FatalLog(std::string_view message) {
  WriteStderr(FatalLogLine(message));
  Exit(kExitFailure);
}

void SetAbortCloseHook(CloseHook hook, void* arg) {
  g_close_hook = hook;
  g_close_arg = arg;
}

void Abort(std::string_view message, std::source_location where) {
  if (g_close_hook != nullptr) {
    CloseHook hook = g_close_hook;
    g_close_hook = nullptr;
    hook(g_close_arg);
  }
  WriteStderr(PanicLine(message));
  // The program's own logic runs on one thread, so the trace is that thread's.
  WriteTrace(where);
  Exit(kExitAbort);
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace tesmor
