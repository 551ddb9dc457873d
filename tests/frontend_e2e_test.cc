// The front end and the start-up step as users meet them: the real client as a child
// process, exact bytes on each stream and the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace tesmor {
namespace {

namespace fs = std::filesystem;
namespace tt = tesmor::testing;

// How HOME is set up for a row; "per-user path" is HOME/.tesmor-api.
enum class Home {
  kFresh,          // an empty directory
  kExisting,       // the per-user directory already there, mode 0755
  kUnset,          // no HOME at all
  kEmpty,          // HOME=""
  kPerUserIsFile,  // a regular file at the per-user path
  kHomeIsFile,     // HOME names a regular file
  kMissing,        // HOME names a directory two levels below an existing one
  kDangling,       // the per-user path is a symbolic link to nothing
  kUnwritable,     // HOME is a directory its owner cannot write (skipped as root)
};

// How standard error is compared.
enum class Err {
  kExact,
  kPanic,          // the first line is the given panic line; the trace after it is free
  kFatal,          // one time-stamped line "YYYY/MM/DD HH:MM:SS " + the given text
  kNotParseAbort,  // decoding succeeded: the run goes on into TLS set-up, checked elsewhere
};

std::string Usage(const std::string& set) {
  return "Usage of " + set +
         ":\n"
         "  -ca string\n    \tca root path\n"
         "  -key string\n    \tclient key path\n"
         "  -param string\n    \tparams JSON or from $PARAMS\n"
         "  -secret string\n    \tclient secret path\n";
}

mode_t Umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

TEST(Frontend, Runs) {
  constexpr char kExpected[] = "Expected 'commit' or 'push' subcommands.\n";
  const std::string kNoParams = "panic: Failed to parse params: unexpected end of JSON input\n";
  struct Row {
    const char* name;
    std::vector<std::string> args;  // after the program name
    tt::Env env;               // added to HOME, PATH and TESMOR_CERT_DIR
    Home home;
    std::string out;
    Err how;
    std::string err;  // "{HOME}" stands for the row's home directory
    int status;
  } rows[] = {
      // Subcommand selection.
      {"no arguments", {}, {}, Home::kFresh, kExpected, Err::kExact, "", 1},
      {"later run", {}, {}, Home::kExisting, kExpected, Err::kExact, "", 1},
      {"capitalised commit", {"Commit"}, {}, Home::kFresh, "Unknown command: Commit\n",
       Err::kExact, "", 1},
      {"upper-case push", {"PUSH", "-param", "null"}, {}, Home::kFresh,
       "Unknown command: PUSH\n", Err::kExact, "", 1},
      {"help as subcommand", {"-h"}, {}, Home::kFresh, "Unknown command: -h\n", Err::kExact,
       "", 1},
      {"unknown then undefined flag", {"bogus", "-x"}, {}, Home::kFresh,
       "Unknown command: bogus\n", Err::kExact, "", 1},
      {"empty subcommand", {""}, {}, Home::kFresh, "Unknown command: \n", Err::kExact, "", 1},

      // The flag parser's own ends.
      {"push -h", {"push", "-h"}, {}, Home::kFresh, "", Err::kExact, Usage("push"), 0},
      {"push --help after a flag", {"push", "-ca", "x", "--help"}, {}, Home::kFresh, "",
       Err::kExact, Usage("push"), 0},
      {"commit -help=x", {"commit", "-help=x"}, {}, Home::kFresh, "", Err::kExact,
       Usage("commit"), 0},
      {"commit -x", {"commit", "-x"}, {}, Home::kFresh, "", Err::kExact,
       "flag provided but not defined: -x\n" + Usage("commit"), 2},
      {"push --tag=v1", {"push", "--tag=v1"}, {}, Home::kFresh, "", Err::kExact,
       "flag provided but not defined: -tag\n" + Usage("push"), 2},
      {"commit -param last", {"commit", "-param"}, {}, Home::kFresh, "", Err::kExact,
       "flag needs an argument: -param\n" + Usage("commit"), 2},
      {"three dashes", {"push", "---param=x"}, {}, Home::kFresh, "", Err::kExact,
       "bad flag syntax: ---param=x\n" + Usage("push"), 2},
      {"dash equals", {"commit", "-=x"}, {}, Home::kFresh, "", Err::kExact,
       "bad flag syntax: -=x\n" + Usage("commit"), 2},

      // Settling and decoding the parameter text.
      {"no param, no PARAMS", {"commit"}, {}, Home::kFresh, "", Err::kPanic, kNoParams, 2},
      {"white space only", {"push", "-param", " \n\t"}, {}, Home::kFresh, "", Err::kPanic,
       kNoParams, 2},
      {"empty -param uses PARAMS", {"commit", "-param="}, {{"PARAMS", "[1]"}}, Home::kFresh,
       "", Err::kPanic,
       "panic: Failed to parse params: cannot unmarshal array into value of type Params\n", 2},
      {"-param wins over PARAMS", {"push", "-param", "\"x\""}, {{"PARAMS", "null"}},
       Home::kFresh, "", Err::kPanic,
       "panic: Failed to parse params: cannot unmarshal string into value of type Params\n", 2},
      {"-param takes -ca as its text", {"commit", "-param", "-ca", "x"}, {}, Home::kFresh, "",
       Err::kPanic, "panic: Failed to parse params: invalid character 'c' in numeric literal\n",
       2},
      {"last -param counts", {"commit", "-param", "null", "-param", "{\"image\":1}"}, {},
       Home::kFresh, "", Err::kPanic,
       "panic: Failed to parse params: cannot unmarshal number into field \"image\" of type "
       "string\n",
       2},
      {"flags after a positional are ignored", {"commit", "extra", "-param", "null"}, {},
       Home::kFresh, "", Err::kPanic, kNoParams, 2},
      {"null decodes", {"commit", "-param", "null"}, {}, Home::kFresh, "", Err::kNotParseAbort,
       "", 0},
      {"extra keys and other case decode", {"push"},
       {{"PARAMS", "{\"tag\":1,\"IMAGE\":\"i\",\"username\":\"u\",\"password\":null}"}},
       Home::kFresh, "", Err::kNotParseAbort, "", 0},

      // Start-up, before any argument is looked at.
      {"HOME unset", {"commit", "-param", "null"}, {}, Home::kUnset, "", Err::kFatal,
       "$HOME is not defined", 1},
      {"HOME empty", {"push", "-h"}, {}, Home::kEmpty, "", Err::kFatal, "$HOME is not defined",
       1},
      {"service name with a port", {"push", "-h"}, {{"TESMOR_SERVICE_NAME", "localhost:6061"}},
       Home::kFresh, "", Err::kFatal,
       "$TESMOR_SERVICE_NAME \"localhost:6061\" is not a host name (it holds ':'): give the "
       "host alone; the port is always 6060",
       1},
      {"service name as a URL", {}, {{"TESMOR_SERVICE_NAME", "https://svc.example"}},
       Home::kFresh, "", Err::kFatal,
       "$TESMOR_SERVICE_NAME \"https://svc.example\" is not a host name (it holds ':'): give "
       "the host alone; the port is always 6060",
       1},
      {"per-user path is a file", {}, {}, Home::kPerUserIsFile, kExpected, Err::kExact, "", 1},
      {"HOME is a file", {}, {}, Home::kHomeIsFile, kExpected, Err::kExact, "", 1},
      {"HOME missing", {}, {}, Home::kMissing, kExpected, Err::kExact, "", 1},
      {"dangling symlink", {"commit", "-x"}, {}, Home::kDangling, "", Err::kFatal,
       "mkdir {HOME}/.tesmor-api: file exists", 1},
      {"unwritable HOME", {}, {}, Home::kUnwritable, "", Err::kFatal,
       "mkdir {HOME}/.tesmor-api: permission denied", 1},
  };

  const mode_t made = 0700 & ~Umask();
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.home == Home::kUnwritable && ::geteuid() == 0) continue;  // root writes anywhere
    const std::string tmp = tt::MakeTempDir();
    const std::string cert_dir = tmp + "/certs";
    fs::create_directory(cert_dir);
    std::string home = tmp + "/home";
    switch (row.home) {
      case Home::kFresh:
      case Home::kUnset:
      case Home::kEmpty:
        fs::create_directory(home);
        break;
      case Home::kExisting:
        fs::create_directory(home);
        fs::create_directory(home + "/.tesmor-api");
        fs::permissions(home + "/.tesmor-api", fs::perms(0755));
        break;
      case Home::kPerUserIsFile:
        fs::create_directory(home);
        tt::WriteFile(home + "/.tesmor-api", "x");
        break;
      case Home::kHomeIsFile:
        tt::WriteFile(home, "x");
        break;
      case Home::kMissing:
        home += "/sub";
        break;
      case Home::kDangling:
        fs::create_directory(home);
        fs::create_symlink(tmp + "/nowhere", home + "/.tesmor-api");
        break;
      case Home::kUnwritable:
        fs::create_directory(home);
        fs::permissions(home, fs::perms(0555));
        break;
    }
    tt::Env env = row.env;
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env["TESMOR_CERT_DIR"] = cert_dir;
    if (row.home == Home::kEmpty) {
      env["HOME"] = "";
    } else if (row.home != Home::kUnset) {
      env["HOME"] = home;
    }
    std::vector<std::string> argv = {tt::ClientPath()};
    argv.insert(argv.end(), row.args.begin(), row.args.end());

    const tt::RunResult r = tt::Run(argv, env, 30);

    std::string want_err = row.err;
    if (size_t at = want_err.find("{HOME}"); at != std::string::npos) {
      want_err.replace(at, 6, home);
    }
    switch (row.how) {
      case Err::kExact:
        EXPECT_EQ(r.err, want_err);
        break;
      case Err::kPanic:
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), want_err);
        break;
      case Err::kFatal:
        EXPECT_TRUE(r.err.size() > 20 && std::regex_match(r.err.substr(0, 20), stamp)) << r.err;
        EXPECT_EQ(r.err.size() > 20 ? r.err.substr(20) : r.err, want_err + "\n");
        break;
      case Err::kNotParseAbort:
        EXPECT_FALSE(r.err.starts_with("panic: Failed to parse params")) << r.err;
        EXPECT_EQ(r.signal, 0);
        break;
    }
    if (row.how != Err::kNotParseAbort) {
      EXPECT_EQ(r.out, row.out);
      EXPECT_EQ(r.status, row.status);
    }

    // What start-up left on disk.
    const std::string per_user = home + "/.tesmor-api";
    switch (row.home) {
      case Home::kFresh:
        EXPECT_EQ(ModeOf(per_user), S_IFDIR | made);
        break;
      case Home::kExisting:
        EXPECT_EQ(ModeOf(per_user), S_IFDIR | 0755);
        break;
      case Home::kMissing:
        EXPECT_EQ(ModeOf(home), S_IFDIR | made);
        EXPECT_EQ(ModeOf(per_user), S_IFDIR | made);
        break;
      case Home::kPerUserIsFile:
        EXPECT_TRUE(S_ISREG(ModeOf(per_user)));
        break;
      case Home::kHomeIsFile:
        EXPECT_TRUE(S_ISREG(ModeOf(home)));
        break;
      case Home::kDangling:
        EXPECT_TRUE(S_ISLNK(ModeOf(per_user)));
        break;
      case Home::kUnset:
      case Home::kEmpty:
      case Home::kUnwritable:
        EXPECT_EQ(ModeOf(per_user), 0u);
        break;
    }
    if (row.home == Home::kUnwritable) fs::permissions(home, fs::perms::owner_all);
    fs::remove_all(tmp);
  }
}

// The trace that follows an abort's panic line: function names, innermost first, never an
// address; from a stripped copy of the client, the caller of the abort alone and a line
// saying why the rest are not named.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

void ExpectNoAddresses(const std::string& err) {
  EXPECT_FALSE(std::regex_search(err, std::regex("0x[0-9a-fA-F]+"))) << err;
  EXPECT_EQ(err.find("+0x"), std::string::npos) << err;
}

tt::Env TraceEnv(const std::string& tmp) {
  return {{"HOME", tmp + "/home"},
          {"PATH", "/usr/local/bin:/usr/bin:/bin"},
          {"TESMOR_CERT_DIR", tmp + "/pki"},
          {"TESMOR_SERVICE_NAME", "localhost"},
          {"TESMOR_API_KEY", "3f1e0c2a-8b4d-4e6f-9a1b-2c3d4e5f6a7b"}};
}

const std::regex& ParamsLine() {
  static const std::regex line(R"(\tcmd/client/params\.cc:[0-9]+)");
  return line;
}

// The first five lines of the abort on "-param [1]": the panic, a blank line, the trace's head
// and its innermost frame, the parameter decoder, with its file and line.
void ExpectParamsPanicHead(const std::vector<std::string>& lines) {
  EXPECT_EQ(lines[0],
            "panic: Failed to parse params: cannot unmarshal array into value of type Params");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "thread 1 [running]:");
  EXPECT_EQ(lines[3], "tesmor::parseParams(...)");
  EXPECT_TRUE(std::regex_match(lines[4], ParamsLine())) << lines[4];
}

TEST(Frontend, AbortTrace) {
  const std::string tmp = tt::MakeTempDir();
  fs::create_directory(tmp + "/home");
  tt::MakePki(tmp + "/pki");
  const tt::Env env = TraceEnv(tmp);

  {
    SCOPED_TRACE("bad parameters");
    const tt::RunResult r = tt::Run({tt::ClientPath(), "commit", "-param", "[1]"}, env, 30);
    EXPECT_EQ(r.status, 2);
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_GE(lines.size(), 6u) << r.err;
    ExpectParamsPanicHead(lines);
    EXPECT_EQ(lines[5], "tesmor::runCommit(...)");
    EXPECT_EQ(lines.back(), "main(...)");
    ExpectNoAddresses(r.err);
  }
  {
    SCOPED_TRACE("service down");
    const tt::RunResult r = tt::Run(
        {tt::ClientPath(), "commit", "-param", "{\"containerId\":\"c\",\"image\":\"i\"}"}, env, 30);
    EXPECT_EQ(r.status, 2);
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_GE(lines.size(), 5u) << r.err;
    EXPECT_TRUE(lines[0].starts_with("panic: CommitStream failed: rpc error: code = Unavailable"))
        << lines[0];
    EXPECT_EQ(lines[2], "thread 1 [running]:");
    EXPECT_EQ(lines[3], "tesmor::runCommit(...)");
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(\tcmd/client/commit\.cc:[0-9]+)")))
        << lines[4];
    EXPECT_EQ(lines.back(), "main(...)");
    ExpectNoAddresses(r.err);
  }
  fs::remove_all(tmp);
}

// Packaging strips the symbol table; the caller of the abort is still named, with its line.
TEST(Frontend, AbortTraceStripped) {
  const char* strip = "/usr/bin/strip";
  if (::access(strip, X_OK) != 0) GTEST_SKIP() << "no " << strip;
  const std::string tmp = tt::MakeTempDir();
  fs::create_directory(tmp + "/home");
  const std::string stripped = tmp + "/tesmor-stripped";
  const tt::RunResult s = tt::Run({strip, "-o", stripped, tt::ClientPath()}, {}, 60);
  ASSERT_EQ(s.status, 0) << s.err;
  const tt::RunResult r = tt::Run({stripped, "push", "-param", "[1]"}, TraceEnv(tmp), 30);
  EXPECT_EQ(r.status, 2);
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 6u) << r.err;
  ExpectParamsPanicHead(lines);
  EXPECT_EQ(lines[5],
            "\t(its callers are not named: function names are stripped from this build)");
  ExpectNoAddresses(r.err);
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace tesmor
