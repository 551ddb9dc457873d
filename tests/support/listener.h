// The listening side shared by the test-only servers (tesmor-bare-tls, tesmor-raw-h2).
#ifndef TESMOR_TESTS_SUPPORT_LISTENER_H_
#define TESMOR_TESTS_SUPPORT_LISTENER_H_

#include <string>

namespace tesmor::testing {

/// Listens on `listen` ("ADDR:PORT", ADDR may be bracketed, PORT 0 picks a free one), then
/// prints "listening on ADDR:PORT\n" with the bound port to standard output. Returns the
/// listening socket; on failure returns -1 and sets `*error`.
int ListenAnnounced(const std::string& listen, std::string* error);

/// Accepts connections on `lfd` for ever, each handed to `serve(arg, fd)` on a thread of its own.
[[noreturn]] void AcceptForever(int lfd, void (*serve)(void* arg, int fd), void* arg);

}  // namespace tesmor::testing

#endif  // TESMOR_TESTS_SUPPORT_LISTENER_H_
