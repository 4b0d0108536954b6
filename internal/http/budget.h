// The request memory: the header and body bytes the transport holds for requests not yet
// answered, across all connections, so that clients who send many large or slow requests at once
// cannot make the server grow without end. A request that would pass it is answered 503
// (common.busy, with Retry-After) instead of being read.
//
// What counts. Every connection holds a first read buffer anyway (ServerConfig::kFreeRequestBytes);
// a request's header and body count in its key's share only with what they hold beyond that, so a
// small request (a sign-in, a save of a few fields, a read) is never refused because the same
// address holds other requests. The free bytes still count in the total and in the part of their
// key (anonymous or known): anonymous connections cannot fill the half kept for known callers by
// their number. A body counts as its bytes arrive: an announced length buys nothing until the
// bytes come (a drip is cut by the body's progress deadline).
//
// Who holds. Bytes are held under a key: a client address for a request whose caller is not known
// (an IPv6 address counts by its /64, an IPv4-mapped one as IPv4: ClientKey), or an account that
// the screen recognised from the header (a valid session or token, Request::MemoryAccount).
//
// Limits, for a budget of `total` bytes:
//   - everything held together: at most total;
//   - requests without a known caller together, free bytes included: at most half of it, so the
//     other half stays for people who signed in or scripts with a token, whatever anonymous
//     clients hold; bytes that existed already and pushed them past it (a connection's own) take
//     nothing from the known part, which may use all but what anonymous ones hold within theirs;
//   - one address, or one account: at most an eighth of it (its fair share), so that four
//     addresses fill no more than the anonymous half and no account takes the known half alone;
//   - a request alone under its key (the address's or account's other requests hold nothing) may
//     pass its share up to its part's limit, wherever what the others hold leaves that room: a
//     few kilobytes held by other clients do not fail a body that a route's own limit allows, at
//     every budget the program's option accepts (the largest body read whole is 4 MiB, the least
//     budget 16 MiB); only a real shortage refuses it.
//
// Refusals are logged at most once a second in all, each line with the number of refusals and of
// distinct addresses since the one before (RefusalLog): under the default proxy trust every request
// may claim an address of its own, so a limit per address would not hold the log.
//
// Thread-safety: RequestBudget and RefusalLog may be used from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/base/clock.h"
#include "internal/http/http.h"
#include "internal/http/loglimit.h"
#include "internal/http/mutex.h"

namespace tp::http {

// Whom bytes are held for: a client address, or an account known from the header.
struct BudgetKey {
  std::string name;
  bool known = false;
};

// The key of a client address: an IPv6 address by its /64 ("2001:db8:1:2::/64"), an IPv4-mapped
// one as the IPv4 address, anything else (a name, an unparsable text) as given.
std::string ClientKey(std::string_view addr);

class RequestBudget {
 public:
  // total 0: no limit. stats, when given, shows the bytes in use (it must outlive the budget).
  explicit RequestBudget(size_t total, RequestMemoryStats* stats = nullptr) : total_(total), stats_(stats) {}

  // Takes n more bytes for a holder with `held` bytes under key, and `free` more that count in the
  // total and the key's part (anonymous or known) but not in its share: what a connection holds
  // within its first bytes. False, taking nothing, when that would pass a limit.
  bool Take(const BudgetKey& key, size_t held, size_t n, size_t free = 0);
  // Takes n (and free) more bytes for key whatever the limits say (bytes that exist already).
  void Force(const BudgetKey& key, size_t n, size_t free = 0);
  // Gives back n bytes held under key, and free ones of its part.
  void Give(const BudgetKey& key, size_t n, size_t free = 0);
  // Moves n bytes held under from to to (a holder alone with them), and free ones between their
  // parts; false, changing nothing, when to cannot take them.
  bool Move(const BudgetKey& from, const BudgetKey& to, size_t n, size_t free = 0);

  size_t Total() const { return total_; }
  // What must be given back before n more bytes of a known or anonymous key fit the total and
  // their part (the key's share aside): of everything held, and of what anonymous keys hold.
  struct Short {
    size_t all = 0, anonymous = 0;
  };
  Short Shortfall(bool known, size_t n) const;
  size_t Used() const;
  // Whether it holds more than its total, or anonymous keys more than their half.
  bool Over() const;
  // What requests without a known caller hold, free bytes included.
  size_t Anonymous() const;
  // What key holds now.
  size_t UsedBy(const BudgetKey& key) const;

 private:
  using Shares = std::unordered_map<std::string, size_t>;
  // Take and Give with mu_ held; force takes whatever the limits say.
  bool TakeLocked(const BudgetKey& key, size_t held, size_t n, size_t free, bool force) TP_REQUIRES(mu_);
  void GiveLocked(const BudgetKey& key, size_t n, size_t free) TP_REQUIRES(mu_);
  // Whether n more bytes fit the total and the part of a known or anonymous key.
  bool FitsLocked(bool known, size_t n) const TP_REQUIRES(mu_);
  const size_t total_;
  RequestMemoryStats* const stats_;
  mutable internal::Mutex mu_{internal::LockRank::kBudget};
  size_t used_ TP_GUARDED_BY(mu_) = 0;
  size_t anonymous_ TP_GUARDED_BY(mu_) = 0;  // held under addresses, free bytes included
  Shares byAddress_ TP_GUARDED_BY(mu_);
  Shares byAccount_ TP_GUARDED_BY(mu_);
};

// Decides which refusals for the request memory get a line in the log: at most one a second in
// all, whatever addresses the refused requests come from or claim.
class RefusalLog {
 public:
  // What a line reports: the refusals since the line before (this one included), and from how
  // many distinct addresses; at most kMaxAddresses are told apart (atLeast: there were more).
  struct Line {
    uint64_t refusals = 0;
    size_t addresses = 0;
    bool atLeast = false;
  };
  static constexpr size_t kMaxAddresses = 10'000;

  explicit RefusalLog(Clock clock = SystemClock()) : limit_(std::chrono::seconds(1), std::move(clock)) {}
  // Notes a refusal of a request from addr; the line to write when one is due (the first
  // refusal, or the first one a second or more after the last line).
  std::optional<Line> Note(const std::string& addr);

 private:
  internal::Mutex mu_{internal::LockRank::kRefusalLog};
  internal::LogLimit limit_;                                  // the refusals, and when a line is due
  std::unordered_set<std::string> addrs_ TP_GUARDED_BY(mu_);  // since the last line
  bool moreAddrs_ TP_GUARDED_BY(mu_) = false;                 // addrs_ was full
};

}  // namespace tp::http
