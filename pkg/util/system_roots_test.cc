/*
 * Checks where system roots are looked for, what is gathered from those places, and that gathering
 * happens once per process. GatherRootsTest builds small directory trees under a temporary root,
 * and the gathered pool is compared as PEM text, so order and duplicates matter too. ScopedEnv
 * points SSL_CERT_FILE and SSL_CERT_DIR at such a tree for the calls that read the environment.
 * SystemRoots keeps its first result for the life of the process, so the last test has to make the
 * first call to it.
 */
#include "pkg/util/system_roots.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "pkg/util/pem.h"
#include "pkg/util/test_pki.h"

namespace tesmor {
namespace {

namespace fs = std::filesystem;
using test_pki::Kind;
using test_pki::Key;

// Different numbers stand for different certificates. The same number has to give the same bytes
// on each call, since the last test compares the pool with a fresh CertPem(0).
std::string CertPem(int n) {
  return EncodePem("CERTIFICATE", test_pki::SelfSignedDer(Key(Kind::kEc, n)));
}

// One entry of a test tree: a file with contents, a directory, or a symbolic link.
struct Entry {
  enum Type { kFile, kDir, kLink } type;
  std::string path;  // relative to the tree
  std::string data;  // file contents or link target
};
Entry File(std::string path, std::string data) { return {Entry::kFile, path, data}; }
Entry Dir(std::string path) { return {Entry::kDir, path, ""}; }
Entry Link(std::string path, std::string target) { return {Entry::kLink, path, target}; }

class GatherRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
    char tmpl[] = "/tmp/roots-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Builds `entries` in a new numbered directory and returns its path. Each call gets its own
  // tree, so one case cannot see the files of another.
  std::string Make(const std::vector<Entry>& entries) {
    std::string dir = root_ + "/" + std::to_string(++tree_);
    fs::create_directory(dir);
    for (const Entry& e : entries) {
      const std::string path = dir + "/" + e.path;
      // Parents are made on demand, so a case may list "certs/a.pem" without a Dir("certs") before
      // it.
      fs::create_directories(fs::path(path).parent_path());
      switch (e.type) {
        case Entry::kFile: std::ofstream(path, std::ios::binary) << e.data; break;
        case Entry::kDir: fs::create_directories(path); break;
        // The target is stored as given and need not exist, which lets a case hold dangling links.
        // A relative target is resolved from the link's own directory.
        case Entry::kLink: fs::create_symlink(e.data, path); break;
      }
    }
    return dir;
  }

  std::string root_;
  int tree_ = 0;
};

TEST_F(GatherRootsTest, Places) {
  const std::string c0 = CertPem(0), c1 = CertPem(1), c2 = CertPem(2);
  // In the case with every kind of entry, the sorted names fix the order: a.pem gives c0, b.pem
  // adds c1 and repeats c0, and l.pem leads to c2, hence c0 + c1 + c2. The link 1234.0 is left out
  // because its target has no slash; dangling.pem is tried, fails to open and is passed over, as
  // errors on single files in a directory are not noted.
  struct Case {
    const char* name;
    std::vector<Entry> tree;
    std::vector<std::string> bundles;  // relative to the tree
    std::vector<std::string> dirs;
    std::string want;                  // the pool as PEM, or the error (want_ok false)
    // The last case succeeds with an empty pool: the bundle was readable, though it held no
    // certificate, and the missing directory gives ENOENT, which is not kept as an error.
    bool want_ok = true;
  } cases[] = {
      {"nothing exists", {}, {"none.crt"}, {"none"}, ""},
      {"first readable bundle only",
       {File("b1", c0), File("b2", c1)}, {"none", "b1", "b2"}, {}, c0},
      {"bundle that is a directory, then a readable one",
       {Dir("d"), File("b", c0)}, {"d", "b"}, {}, c0},
      {"unreadable bundle and no certificate anywhere",
       {Dir("d"), Dir("certs"), File("certs/x.pem", "no PEM here")}, {"d"}, {"certs"},
       "read TREE/d: is a directory", false},
      {"unreadable bundle, certificates in a directory",
       {Dir("d"), File("certs/a.pem", c0)}, {"d"}, {"certs"}, c0},
      {"every file of a directory, each certificate once",
       {File("certs/a.pem", c0), File("certs/b.pem", c1 + c0), Link("certs/1234.0", "a.pem"),
        Link("certs/l.pem", "../other/c.crt"), File("other/c.crt", c2), Dir("certs/sub"),
        File("certs/sub/d.pem", CertPem(3)), File("certs/z.txt", "notes"),
        Link("certs/dangling.0", "gone.pem"), Link("certs/dangling.pem", "/nowhere/gone.pem")},
       {}, {"certs"}, c0 + c1 + c2},
      {"a hash link alone still counts through its target",
       {File("certs/a.pem", c0), Link("certs/1234.0", "a.pem")}, {}, {"certs"}, c0},
      {"bundle and directories overlap",
       {File("bundle", c0 + c1), File("d1/a.pem", c1), File("d2/b.pem", c2)},
       {"bundle"}, {"d1", "none", "d2"}, c0 + c1 + c2},
      {"a directory that is a file",
       {File("f", "x")}, {}, {"f"}, "open TREE/f: not a directory", false},
      {"the first error wins",
       {Dir("d"), File("f", "x")}, {"d"}, {"f"}, "read TREE/d: is a directory", false},
      {"skipped blocks are no certificates",
       {File("bundle", EncodePem("CERTIFICATE", "junk")), Dir("d")}, {"bundle"}, {"d/x"},
       "", true},
  };
  for (const auto& c : cases) {
    const std::string tree = Make(c.tree);
    RootPlaces places;
    for (const auto& b : c.bundles) places.bundle_files.push_back(tree + "/" + b);
    for (const auto& d : c.dirs) places.dirs.push_back(tree + "/" + d);
    CertPool pool;
    std::string err;
    bool ok = GatherRoots(places, &pool, &err);
    EXPECT_EQ(ok, c.want_ok) << c.name << ": " << err;
    std::string want = c.want;
    // The tree's path is not known until Make has run, so expected errors write TREE for it: "read
    // TREE/d: is a directory" gets the real path here.
    if (size_t at = want.find("TREE"); at != std::string::npos) want.replace(at, 4, tree);
    EXPECT_EQ(ok ? PoolPem(pool) : err, want) << c.name;
  }
}

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, since setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  // Restores the earlier state exactly: a variable that was unset becomes unset again, not empty.
  ~ScopedEnv() { Set(old_); }

 private:
  // No value means unset, which differs from an empty value; the tests need both.
  void Set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // Kept as a pointer, so the name must outlive the object; the callers pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RootPlacesFromEnv, Variables) {
  const std::vector<std::string> default_files = {
      "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"};
  const std::vector<std::string> default_dirs = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
  // A variable that is set but empty counts as unset. For ":/a::/b:" the pieces between colons are
  // empty, /a, empty, /b and empty; the empty ones are dropped, leaving /a and /b.
  struct Case {
    std::optional<std::string> file, dir;
    std::vector<std::string> want_files, want_dirs;
  } cases[] = {
      {std::nullopt, std::nullopt, default_files, default_dirs},
      {"", "", default_files, default_dirs},
      {"/x/b.pem", std::nullopt, {"/x/b.pem"}, default_dirs},
      {std::nullopt, "/a", default_files, {"/a"}},
      {std::nullopt, "/a:/b", default_files, {"/a", "/b"}},
      {std::nullopt, ":/a::/b:", default_files, {"/a", "/b"}},
  };
  for (const auto& c : cases) {
    // Both objects must live until RootPlacesFromEnv returns. They restore the variables at the
    // end of each round, so the cases do not affect one another.
    ScopedEnv file("SSL_CERT_FILE", c.file), dir("SSL_CERT_DIR", c.dir);
    RootPlaces places = RootPlacesFromEnv();
    EXPECT_EQ(places.bundle_files, c.want_files) << c.file.value_or("(unset)");
    EXPECT_EQ(places.dirs, c.want_dirs) << c.dir.value_or("(unset)");
  }
}

// A bundle of many certificate blocks that do not close before one END line, then a good
// certificate: found by reading the bundle once, not once per unclosed block.
TEST_F(GatherRootsTest, UsableBundleAfterManyUnclosedBlocks) {
  std::string bundle;
  for (int i = 0; i < 20000; ++i) bundle += "-----BEGIN CERTIFICATE-----\n";
  bundle += "-----END CERTIFICATE-----\n" + CertPem(0);
  const std::string tree = Make({File("bundle", bundle)});
  ScopedEnv file("SSL_CERT_FILE", tree + "/bundle"), dir("SSL_CERT_DIR", tree + "/none");
  std::string err;
  // The certificate in the bundle lets this return before SystemRoots is called, so the one-time
  // gathering is still left for the test below.
  EXPECT_TRUE(SystemRootsUsable(&err)) << err;
}

TEST_F(GatherRootsTest, SystemRootsAreGatheredOnce) {
  const std::string tree = Make({File("bundle", CertPem(0)), Dir("certs")});
  const CertPool* first = nullptr;
  const CertPool* second = nullptr;
  std::string err;
  {
    ScopedEnv file("SSL_CERT_FILE", tree + "/bundle"), dir("SSL_CERT_DIR", tree + "/certs");
    // The first call in the process gathers from this tree. The block then ends so that the
    // variables are restored before they are pointed elsewhere.
    ASSERT_TRUE(SystemRoots(&first, &err)) << err;
  }
  ScopedEnv file("SSL_CERT_FILE", tree + "/none"), dir("SSL_CERT_DIR", tree + "/none");
  // Success alone would prove little: gathering again from places that do not exist also succeeds,
  // with an empty pool. The equal pointers and the certificate still in the pool show that nothing
  // was read again.
  ASSERT_TRUE(SystemRoots(&second, &err)) << err;
  EXPECT_EQ(first, second);
  EXPECT_EQ(PoolPem(*second), CertPem(0));
}

}  // namespace
}  // namespace tesmor
