// A DNS server for tests: answers A and TXT queries from a fixed table over UDP and TCP, on a
// thread of its own, the way a real server would for the cases the client must handle
// (records, NXDOMAIN, SERVFAIL, a server that never answers). Over UDP an answer longer than
// 512 bytes is sent truncated (TC set, no records), so the client must ask again over TCP.
// No EDNS: the query's OPT record is ignored. The tesmor-dns-responder program wraps it.
#ifndef TESMOR_TESTS_SUPPORT_DNS_RESPONDER_H_
#define TESMOR_TESTS_SUPPORT_DNS_RESPONDER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tesmor::testing {

/// kTcpReset answers over UDP (truncated when long) and resets every TCP connection at once.
enum class DnsMode { kAnswer, kNxDomain, kServFail, kSilent, kTcpReset };

/// What the server says for one name. With kAnswer, a query of another type (AAAA, say) gets
/// an empty answer.
struct DnsName {
  DnsMode mode = DnsMode::kAnswer;
  std::vector<std::vector<std::string>> txt;  // records, each its character-strings (<= 255)
  std::vector<std::string> a;                 // IPv4 addresses, dotted
  std::vector<uint16_t> silent_types;         // query types never answered (28: AAAA)
  // When set, the TXT records of every answer after the first (a record that changes).
  std::optional<std::vector<std::vector<std::string>>> later_txt;
};

/// Names in lower case without the final dot; "*" answers every name not listed; a name
/// neither listed nor covered by "*" gets NXDOMAIN.
using DnsZone = std::map<std::string, DnsName>;

/// A TXT record of `text`, cut into character-strings of 255 bytes.
std::vector<std::string> TxtRecord(std::string_view text);

/// Adds one entry of the command-line form to `zone`: "txt:NAME=TEXT" (a record; repeat for
/// more), "a:NAME=ADDRESS", "nxdomain:NAME", "servfail:NAME", "silent:NAME",
/// "tcp-reset:NAME" (set a mode; records given for the name stay). False with `err` for any
/// other form.
bool AddZoneEntry(std::string_view entry, DnsZone* zone, std::string* err);

class DnsResponder {
 public:
  /// Listens on `address`:`port` over UDP and TCP (port 0: a free port, the same for both)
  /// and answers from `zone` until destroyed; throws std::runtime_error when it cannot.
  explicit DnsResponder(DnsZone zone, const std::string& address = "127.0.0.1",
                        uint16_t port = 0);
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  uint16_t port() const { return port_; }
  /// Queries received so far over each transport (answered or not).
  int udp_queries() const { return udp_queries_; }
  int tcp_queries() const { return tcp_queries_; }

 private:
  void Serve();

  DnsZone zone_;
  std::map<std::string, int> txt_answers_;  // TXT answers given so far, by name
  int udp_ = -1;
  int tcp_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> udp_queries_{0};
  std::atomic<int> tcp_queries_{0};
  std::thread thread_;
};

}  // namespace tesmor::testing

#endif  // TESMOR_TESTS_SUPPORT_DNS_RESPONDER_H_
