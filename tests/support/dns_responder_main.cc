// tesmor-dns-responder: a DNS server for end-to-end tests (see dns_responder.h).
//   tesmor-dns-responder [-listen ADDR:PORT] ENTRY...
// ENTRY: txt:NAME=TEXT (one TXT record, cut into 255-byte strings; repeat for more records),
// a:NAME=ADDRESS, nxdomain:NAME, servfail:NAME, silent:NAME, tcp-reset:NAME (UDP answers,
// every TCP connection reset); NAME "*" covers every name not listed, and other names get
// NXDOMAIN. Listens on 127.0.0.1:53 unless told otherwise (run it under
// tests/support/with-private-dns.sh, which gives the test its own network and its own
// /etc/resolv.conf naming 127.0.0.1), prints "listening on ADDR:PORT" once ready and answers
// until killed.
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "tests/support/dns_responder.h"

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  int port = 53;
  tesmor::testing::DnsZone zone;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-listen" && i + 1 < argc) {
      std::string listen = argv[++i];
      size_t colon = listen.rfind(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "tesmor-dns-responder: -listen wants ADDR:PORT\n");
        return 2;
      }
      address = listen.substr(0, colon);
      port = std::atoi(listen.c_str() + colon + 1);
      continue;
    }
    std::string err;
    if (!tesmor::testing::AddZoneEntry(arg, &zone, &err)) {
      std::fprintf(stderr, "tesmor-dns-responder: %s\n", err.c_str());
      return 2;
    }
  }
  try {
    tesmor::testing::DnsResponder responder(zone, address, static_cast<uint16_t>(port));
    std::printf("listening on %s:%d\n", address.c_str(), responder.port());
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tesmor-dns-responder: %s\n", e.what());
    return 1;
  }
  return 0;
}
