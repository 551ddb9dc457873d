#include "cmd/client/transport/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "cmd/client/transport/resolv_conf.h"
#include "cmd/client/transport/trace.h"
#include "ending.h"
#include "pkg/util/text.h"

namespace tesmor {

using Clock = std::chrono::steady_clock;

std::string HostPort(const Address& a, int port) {
  return (a.v6 ? "[" + a.text + "]" : a.text) + ":" + std::to_string(port);
}

bool Resolve(const std::string& host, int port, std::vector<Address>* out, LinkError* err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const Clock::time_point asked = Clock::now();
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    *err = LinkError{LinkStage::kResolve, host,
                     Lower(rc == EAI_SYSTEM ? ErrnoText(errno) : std::string(gai_strerror(rc)))};
    err->detail += NoAnswerNote(rc, Clock::now() - asked, ReadSystemResolver());
    return false;
  }
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Address a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    a.v6 = ai->ai_family == AF_INET6;
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = a.v6 ? static_cast<const void*>(
                                 &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                           : static_cast<const void*>(
                                 &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    inet_ntop(ai->ai_family, raw, text, sizeof text);
    a.text = text;
    bool seen = false;
    for (const Address& b : *out) seen = seen || b.text == a.text;
    if (!seen) out->push_back(std::move(a));
  }
  freeaddrinfo(found);
  if (out->empty()) {
    *err = LinkError{LinkStage::kResolve, host, "no address"};
    return false;
  }
  return true;
}

struct ResolveJob {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  bool ok = false;
  std::vector<Address> addresses;
  LinkError err;
  std::string where;  // "HOST:PORT"
  std::string host;
};

std::shared_ptr<ResolveJob> StartResolve(const std::string& host, int port) {
  auto job = std::make_shared<ResolveJob>();
  job->host = host;
  job->where = host + ":" + std::to_string(port);
  // getaddrinfo has no deadline of its own (a silent DNS server holds it for the resolver's
  // whole timeout and attempts), so it runs where the caller can stop waiting for it.
  std::thread([job, host, port] {
    std::vector<Address> addresses;
    LinkError err;
    const bool ok = Resolve(host, port, &addresses, &err);
    std::lock_guard lock(job->mu);
    job->ok = ok;
    job->addresses = std::move(addresses);
    job->err = std::move(err);
    job->done = true;
    job->done_cv.notify_all();
  }).detach();
  return job;
}

bool PeekResolve(ResolveJob* job, Deadline by, std::vector<Address>* out) {
  std::unique_lock lock(job->mu);
  job->done_cv.wait_until(lock, by, [job] { return job->done; });
  if (!job->done || !job->ok) return false;
  *out = job->addresses;
  return true;
}

bool FinishResolve(ResolveJob* job, Deadline deadline, std::vector<Address>* out,
                   LinkError* err) {
  std::unique_lock lock(job->mu);
  if (!job->done_cv.wait_until(lock, deadline, [job] { return job->done; })) {
    lock.unlock();  // the resolver's thread may finish meanwhile; resolv.conf is read unlocked
    *err = LinkError{LinkStage::kDeadline, job->where,
                     "resolve " + job->host + ": no answer from " +
                         NameserverList(ReadSystemResolver().nameservers)};
    return false;
  }
  if (!job->ok) {
    *err = job->err;
    return false;
  }
  *out = job->addresses;
  return true;
}

// The addresses with the families taken in turn, the resolver's first choice first.
std::vector<const Address*> Interleaved(const std::vector<Address>& addresses) {
  std::vector<const Address*> first, other, out;
  for (const Address& a : addresses) {
    (a.v6 == addresses.front().v6 ? first : other).push_back(&a);
  }
  for (size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

bool NeedsProxyAddress(const ProxySetting& setting, const std::vector<Address>& addresses) {
  if (!setting.error.empty()) return false;
  return std::any_of(addresses.begin(), addresses.end(),
                     [&](const Address& a) { return UsesProxy(setting, a.text); });
}

bool ResolveProxy(const ProxySetting& setting, const std::string& service, Deadline deadline,
                  std::vector<Address>* out, LinkError* err) {
  const Proxy& proxy = setting.proxy;
  const std::string where = proxy.display + " (" + setting.variable + ")";
  const std::shared_ptr<ResolveJob> job = StartResolve(proxy.host, proxy.port);
  LinkError why;
  if (FinishResolve(job.get(), deadline, out, &why)) return true;
  if (why.stage == LinkStage::kDeadline) {
    *err = LinkError{LinkStage::kDeadline, service, "proxy " + where + ": " + why.detail};
  } else {
    *err = LinkError{LinkStage::kProxy, where, Describe(why)};
  }
  TraceRetry("the proxy's name: " + Describe(*err));
  return false;
}

std::shared_ptr<Lookups> StartLookups(const std::string& host, int port) {
  auto l = std::make_shared<Lookups>();
  l->host = host;
  l->port = port;
  l->start = Clock::now();
  // The address lookup's thread starts first: it works while c-ares sets up (half a
  // millisecond), which hides what handing it to a thread costs (measured in paired runs of an
  // empty push: 0.8 % of the whole process started second, nothing started first).
  l->job = StartResolve(host, port);
  StartTxtLookup(host, &l->txt);
  return l;
}

std::optional<std::string> FinishConfigLookup(Lookups* l, Deadline deadline) {
  std::optional<std::string> record = FinishTxtLookup(&l->txt, deadline);
  if (TraceOn()) {
    TraceConfigLookup("_grpc_config." + l->host, l->txt.outcome, record ? &*record : nullptr,
                      Clock::now() - l->start);
  }
  return record;
}

bool FinishAddressLookup(Lookups* l, Deadline deadline, std::vector<Address>* out,
                         LinkError* err) {
  const bool resolved = FinishResolve(l->job.get(), deadline, out, err);
  if (TraceOn()) {
    std::vector<std::string> texts;
    for (const Address& a : *out) texts.push_back(a.text);
    TraceResolved(l->host, texts, resolved ? "" : Describe(*err), Clock::now() - l->start);
  }
  return resolved;
}

void OrderAddresses(bool round_robin, bool shuffle, size_t* rotation, std::mt19937_64* random,
                    std::vector<Address>* addresses) {
  if (addresses->empty()) return;
  if (round_robin) {
    // One call per link: each new link starts at the next address.
    std::rotate(addresses->begin(),
                addresses->begin() + static_cast<long>((*rotation)++ % addresses->size()),
                addresses->end());
  } else if (shuffle) {
    std::shuffle(addresses->begin(), addresses->end(), *random);
  }
}

}  // namespace tesmor
