#include "stand-in/args.h"

#include <gtest/gtest.h>

namespace tesmor::standin {
namespace {

TEST(ParseArgsTest, ServingMakingAPkiAndHelp) {
  const std::vector<std::string> pair = {"-cert", "s.crt", "-key", "s.key", "-ca", "ca.crt"};
  auto with = [&pair](std::vector<std::string> extra) {
    extra.insert(extra.begin(), pair.begin(), pair.end());
    return extra;
  };
  // The options expected: the defaults with `set` applied.
  using Set = void (*)(Options*);
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: parses
    Set set;
  } cases[] = {
      {pair, "", [](Options* o) { o->cert = "s.crt", o->key = "s.key", o->ca = "ca.crt"; }},
      {with({"--listen=0.0.0.0:7000", "-record", "r", "--ready-file", "up"}), "",
       [](Options* o) {
         o->listen = "0.0.0.0:7000", o->cert = "s.crt", o->key = "s.key", o->ca = "ca.crt";
         o->record = "r", o->ready_file = "up";
       }},
      {{"-make-pki", "/tmp/p"}, "", [](Options* o) { o->make_pki = "/tmp/p"; }},
      {{"--make-pki=/tmp/p", "-name", "svc.test"}, "",
       [](Options* o) { o->make_pki = "/tmp/p", o->name = "svc.test"; }},
      // Help wins over everything else on the line, even a bad flag.
      {{"-h"}, "", [](Options* o) { o->help = true; }},
      {{"-bogus", "--help"}, "", [](Options* o) { o->help = true; }},
      {{"-make-pki", "d", "-help"}, "", [](Options* o) { o->help = true; }},
      {{}, "-cert is required (tesmor-stand-in -make-pki DIR makes a set)", nullptr},
      {with({"-name", "x"}), "-name goes with -make-pki", nullptr},
      {{"-make-pki", "d", "-cert", "s.crt"},
       "-make-pki makes a PKI and exits; -cert belongs to serving", nullptr},
      {{"-make-pki", "d", "-listen", "127.0.0.1:6060"},
       "-make-pki makes a PKI and exits; -listen belongs to serving", nullptr},
      {{"-make-pki", "d", "-ready-file", "up"},
       "-make-pki makes a PKI and exits; -ready-file belongs to serving", nullptr},
      {{"-make-pki"}, "flag -make-pki needs a value", nullptr},
      {with({"-bogus", "1"}), "unknown flag -bogus", nullptr},
      {with({"stray"}), "unexpected argument \"stray\"", nullptr},
      {with({"-listen", "nonsense"}), "-listen needs ADDR:PORT", nullptr},
  };
  for (const Case& c : cases) {
    Options got;
    std::string err;
    const bool ok = ParseArgs(c.args, &got, &err);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(ok, c.err.empty()) << line << err;
    EXPECT_EQ(err, c.err) << line;
    if (!ok) continue;
    Options want;
    c.set(&want);
    EXPECT_EQ(got.help, want.help) << line;
    EXPECT_EQ(got.listen, want.listen) << line;
    EXPECT_EQ(got.cert, want.cert) << line;
    EXPECT_EQ(got.key, want.key) << line;
    EXPECT_EQ(got.ca, want.ca) << line;
    EXPECT_EQ(got.record, want.record) << line;
    EXPECT_EQ(got.ready_file, want.ready_file) << line;
    EXPECT_EQ(got.make_pki, want.make_pki) << line;
    EXPECT_EQ(got.name, want.name) << line;
  }
}

}  // namespace
}  // namespace tesmor::standin
