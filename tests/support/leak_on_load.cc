// Loaded into the client with LD_PRELOAD, this leaks a few blocks before main runs, so a test
// can show that the sanitizer build's ways of ending find a leak in the client's process.
#include <cstdlib>
#include <cstring>

namespace {

// Kept out of line so no pointer to a block outlives the call in a register of the caller.
[[gnu::noinline]] void LeakBlocks() {
  for (int i = 0; i < 16; ++i) {
    void* volatile block = std::malloc(77 + i);
    std::memset(block, 0x5a, 77 + i);
    block = nullptr;
  }
}

[[gnu::constructor]] void LeakOnLoad() { LeakBlocks(); }

}  // namespace
