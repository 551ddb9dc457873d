/*
 * Runs SwitchOn over a table of literal values, so the result doesn't depend on the environment.
 */
#include "env.h"

#include <gtest/gtest.h>

namespace tesmor {
namespace {

TEST(SwitchOn, Values) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {
      {"", false},      {"0", false},     {"false", false}, {"FALSE", false}, {"False", false},
      {"no", false},    {"No", false},    {"off", false},   {"OFF", false},   {"1", true},
      {"true", true},   {"yes", true},    {"on", true},     {"2", true},      {"00", true},
      {" 0", true},     {"false ", true}, {"nope", true},   {"of", true},
  };
  for (const Case& c : cases) {
    // A mismatch doesn't stop the loop, so one run reports every wrong value; the quotes make
    // blanks as in " 0" visible.
    EXPECT_EQ(SwitchOn(c.value), c.on) << '"' << c.value << '"';
  }
}

}  // namespace
}  // namespace tesmor
