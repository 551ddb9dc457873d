/*
 * Answers DNS queries from an in-memory table on one background thread. The constructor binds TCP
 * and UDP sockets to the same port, makes a wake pipe and starts the thread, which polls all of
 * them. Each datagram or length-framed TCP message goes through Reply, which parses the question,
 * looks the name up and builds the whole response, or yields nothing so that the client hears
 * silence. The zone and the TXT counts are touched by that thread alone once it runs, so they need
 * no lock; the query counters are atomic because other threads read them.
 */
#include "tests/support/dns_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace tesmor::testing {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeTxt = 16;
constexpr uint8_t kNxDomain = 3;
constexpr uint8_t kServFail = 2;
constexpr size_t kUdpLimit = 512;

// Big-endian read; the caller must have checked that at + 1 is inside the message. The casts to
// uint8_t keep bytes of 0x80 and above from being sign-extended into the result.
uint16_t Get16(const std::string& m, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(m[at]) << 8) | static_cast<uint8_t>(m[at + 1]));
}

void Put16(std::string* m, uint16_t v) {
  m->push_back(static_cast<char>(v >> 8));
  m->push_back(static_cast<char>(v & 0xff));
}

struct Question {
  std::string name;  // lower case, dotted, no final dot
  uint16_t type = 0;
  size_t end = 0;  // offset after the question
};

// The first question of a query; nullopt when the message is not one we can read.
std::optional<Question> ReadQuestion(const std::string& m) {
  // Needs the full 12-byte header, the QR bit clear (a query, not a response) and at least one
  // question.
  if (m.size() < 12 || (static_cast<uint8_t>(m[2]) & 0x80) || Get16(m, 4) < 1) return std::nullopt;
  Question q;
  size_t at = 12;
  while (true) {
    if (at >= m.size()) return std::nullopt;
    uint8_t len = static_cast<uint8_t>(m[at++]);
    if (len == 0) break;
    // A label holds at most 63 bytes. The same test turns away compression pointers, whose first
    // byte is 0xc0 or more, so the walk only moves forward and must end.
    if (len > 63 || at + len > m.size()) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    for (size_t i = 0; i < len; ++i) {
      char c = m[at + i];
      // Zone keys are lower case, so folding here makes the lookup case-insensitive. The reply
      // still echoes the question's bytes as they were sent.
      q.name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    at += len;
  }
  // Type and class take two bytes each. The class is skipped without being checked.
  if (at + 4 > m.size()) return std::nullopt;
  q.type = Get16(m, at);
  q.end = at + 4;
  return q;
}

// The reply to `query`, or nullopt for no reply (a silent name, or nothing readable).
// `txt_answers` counts the TXT answers given per name, for names whose record changes.
std::optional<std::string> Reply(const DnsZone& zone, const std::string& query, bool udp,
                                 std::map<std::string, int>* txt_answers) {
  std::optional<Question> q = ReadQuestion(query);
  if (!q) return std::nullopt;
  auto it = zone.find(q->name);
  // An exact entry wins over "*", whatever its mode.
  if (it == zone.end()) it = zone.find("*");
  uint8_t rcode = 0;
  std::vector<std::string> rdatas;
  uint16_t type = q->type;
  if (it == zone.end()) {
    rcode = kNxDomain;
  } else if (it->second.mode == DnsMode::kSilent ||
             std::count(it->second.silent_types.begin(), it->second.silent_types.end(), type) >
                 0) {
    // This is tested before the other modes, so a type listed in silent_types goes unanswered even
    // for a name set to NXDOMAIN or SERVFAIL.
    return std::nullopt;
  } else if (it->second.mode == DnsMode::kNxDomain) {
    rcode = kNxDomain;
  } else if (it->second.mode == DnsMode::kServFail) {
    rcode = kServFail;
  } else if (it->second.mode == DnsMode::kTcpReset && !udp) {
    return std::nullopt;
  } else if (type == kTypeTxt) {
    // The count is kept per queried name, so names covered by "*" each have their own, and UDP and
    // TCP answers share it. The first answer sees 0 and uses txt; the second sees 1 and uses
    // later_txt if it is set.
    const bool later = (*txt_answers)[q->name]++ > 0 && it->second.later_txt.has_value();
    for (const auto& record : later ? *it->second.later_txt : it->second.txt) {
      std::string rdata;
      for (const std::string& s : record) {
        // Each string is preceded by a one-byte length, hence the cap of 255; the append below
        // cuts at the same point so that length and content agree.
        rdata.push_back(static_cast<char>(std::min<size_t>(s.size(), 255)));
        rdata.append(s, 0, 255);
      }
      rdatas.push_back(rdata);
    }
  } else if (type == kTypeA) {
    for (const std::string& address : it->second.a) {
      in_addr a{};
      if (inet_pton(AF_INET, address.c_str(), &a) == 1) {
        rdatas.emplace_back(reinterpret_cast<const char*>(&a), 4);
      }
    }
  }
  std::string header = query.substr(0, 2);  // the query's id
  uint8_t rd = static_cast<uint8_t>(query[2]) & 0x01;
  header.push_back(static_cast<char>(0x80 | 0x04 | rd));  // QR, AA, RD as asked
  header.push_back(static_cast<char>(0x80 | rcode));       // RA, RCODE
  Put16(&header, 1);
  std::string question = query.substr(12, q->end - 12);
  std::string answers;
  for (const std::string& rdata : rdatas) {
    // 0xc00c is a pointer (top two bits set) to offset 12, where the question's name starts right
    // after the header.
    Put16(&answers, 0xc00c);  // the name: a pointer to the question's
    Put16(&answers, type);
    Put16(&answers, 1);  // IN
    // The TTL is 32 bits wide, sent as two halves: 0, then 60 seconds.
    Put16(&answers, 0);
    Put16(&answers, 60);  // TTL
    Put16(&answers, static_cast<uint16_t>(rdata.size()));
    answers += rdata;
  }
  std::string reply = header;
  // The header string holds 6 bytes so far (id, flags, question count); the other 6 are the three
  // counts still to come. With a 30-byte question, up to 470 bytes of answers fit in 512.
  bool truncate = udp && header.size() + 6 + question.size() + answers.size() > kUdpLimit;
  if (truncate) reply[2] = static_cast<char>(reply[2] | 0x02);  // TC
  Put16(&reply, truncate ? 0 : static_cast<uint16_t>(rdatas.size()));
  Put16(&reply, 0);
  Put16(&reply, 0);
  reply += question;
  if (!truncate) reply += answers;
  return reply;
}

// Loops over short sends. MSG_NOSIGNAL makes a closed peer show up as a false return instead of a
// SIGPIPE that would end the test process.
bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<std::string> TxtRecord(std::string_view text) {
  std::vector<std::string> strings;
  // Runs at least once, so empty text gives a record with one empty string. 300 bytes give strings
  // of 255 and 45.
  do {
    strings.emplace_back(text.substr(0, 255));
    text.remove_prefix(std::min<size_t>(text.size(), 255));
  } while (!text.empty());
  return strings;
}

bool AddZoneEntry(std::string_view entry, DnsZone* zone, std::string* err) {
  size_t colon = entry.find(':');
  if (colon == std::string_view::npos) {
    *err = "entry \"" + std::string(entry) + "\": want KIND:NAME[=VALUE]";
    return false;
  }
  std::string_view kind = entry.substr(0, colon);
  std::string_view rest = entry.substr(colon + 1);
  // Only the first ':' and the first '=' split the entry, so a TXT value may contain both. Without
  // '=', eq is npos and the name is all of the rest.
  size_t eq = rest.find('=');
  std::string name(rest.substr(0, eq));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (!name.empty() && name.back() == '.') name.pop_back();
  // Tells "txt:NAME=", a record with empty text, from "txt:NAME", which is refused.
  bool has_value = eq != std::string_view::npos;
  std::string_view value = has_value ? rest.substr(eq + 1) : std::string_view();
  DnsName& n = (*zone)[name];
  if (kind == "txt" && has_value) {
    n.txt.push_back(TxtRecord(value));
  } else if (kind == "a" && has_value) {
    n.a.emplace_back(value);
  } else if (kind == "nxdomain" && !has_value) {
    n.mode = DnsMode::kNxDomain;
  } else if (kind == "servfail" && !has_value) {
    n.mode = DnsMode::kServFail;
  } else if (kind == "silent" && !has_value) {
    n.mode = DnsMode::kSilent;
  } else if (kind == "tcp-reset" && !has_value) {
    n.mode = DnsMode::kTcpReset;
  } else {
    *err = "entry \"" + std::string(entry) +
           "\": want txt:NAME=TEXT, a:NAME=ADDRESS, nxdomain:NAME, servfail:NAME, silent:NAME or "
           "tcp-reset:NAME";
    return false;
  }
  return true;
}

DnsResponder::DnsResponder(DnsZone zone, const std::string& address, uint16_t port)
    : zone_(std::move(zone)) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    throw std::runtime_error("dns responder: bad address " + address);
  }
  // Port 0: take a free TCP port, then the same number for UDP (retrying when it is taken).
  for (int tries = 0; tries < 20 && udp_ < 0; ++tries) {
    if (tcp_ >= 0) close(tcp_);
    tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set again on every try, since getsockname below overwrites it with the port that was bound.
    sa.sin_port = htons(port);
    if (bind(tcp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(tcp_, 16) != 0) {
      break;
    }
    socklen_t len = sizeof sa;
    getsockname(tcp_, reinterpret_cast<sockaddr*>(&sa), &len);
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      udp_ = udp;
      port_ = ntohs(sa.sin_port);
    } else {
      close(udp);
      // A fixed port would only fail again; with port 0 the next try gets a new number from the
      // kernel.
      if (port != 0) break;
    }
  }
  // The destructor does not run when a constructor throws, so the sockets are closed here.
  if (udp_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    int e = errno;
    if (tcp_ >= 0) close(tcp_);
    if (udp_ >= 0) close(udp_);
    throw std::runtime_error("dns responder: cannot listen on " + address + ":" +
                             std::to_string(port) + ": " + std::strerror(e));
  }
  // Started last, when everything Serve reads is in place.
  thread_ = std::thread([this] { Serve(); });
}

// The byte in the pipe wakes the thread out of poll. The descriptors are closed only after the
// join, while nothing polls them any more.
DnsResponder::~DnsResponder() {
  char c = 0;
  (void)!write(wake_[1], &c, 1);
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
  close(udp_);
  close(tcp_);
}

void DnsResponder::Serve() {
  struct Conn {
    int fd;
    std::string in;
  };
  std::vector<Conn> conns;
  while (true) {
    // Rebuilt each round with three fixed entries first, so fds[i] for i >= 3 belongs to conns[i -
    // 3].
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      char buf[65536];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        ++udp_queries_;
        if (auto reply = Reply(zone_, std::string(buf, static_cast<size_t>(n)), true, &txt_answers_)) {
          sendto(udp_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    }
    if (fds[2].revents & POLLIN) {
      int fd = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      // At accept time no query has been read and the name is unknown, so one tcp-reset entry
      // anywhere in the zone resets every TCP connection.
      bool reset = std::any_of(zone_.begin(), zone_.end(), [](const auto& entry) {
        return entry.second.mode == DnsMode::kTcpReset;
      });
      if (fd >= 0 && reset) {
        linger hard{1, 0};  // close with RST
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd);
      } else if (fd >= 0) {
        conns.push_back({fd, ""});
      }
    }
    // Bounded by fds, not conns: a connection accepted in this round has no poll result yet and
    // waits for the next one.
    for (size_t i = 3; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Conn& c = conns[i - 3];
      char buf[4096];
      ssize_t n = read(c.fd, buf, sizeof buf);
      if (n <= 0) {
        close(c.fd);
        // Only marked here; erasing inside the loop would shift conns against fds.
        c.fd = -1;
        continue;
      }
      c.in.append(buf, static_cast<size_t>(n));
      // TCP messages carry a two-byte length and may arrive split or several at once. A prefix of
      // 29 waits until 31 bytes are buffered; leftover bytes stay for the next message.
      while (c.in.size() >= 2 && c.in.size() >= 2u + Get16(c.in, 0)) {
        std::string query = c.in.substr(2, Get16(c.in, 0));
        c.in.erase(0, 2 + query.size());
        ++tcp_queries_;
        if (auto reply = Reply(zone_, query, false, &txt_answers_)) {
          std::string framed;
          Put16(&framed, static_cast<uint16_t>(reply->size()));
          WriteAll(c.fd, framed + *reply);
        }
      }
    }
    conns.erase(std::remove_if(conns.begin(), conns.end(), [](const Conn& c) { return c.fd < 0; }),
                conns.end());
  }
  for (const Conn& c : conns) close(c.fd);
}

}  // namespace tesmor::testing
