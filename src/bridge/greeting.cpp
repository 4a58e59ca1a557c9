// The greeting and admission: the cap on connections waiting to greet, the greeting watch
// that closes connections silent past their limit, the HELLO checks, and the binding,
// refusals and link-state queries they use. Locks: the checks run under `mu_` (with the
// terminal, bound and unnamed callbacks); WELCOME and ERROR are written after it is
// released, each within kGreetWrite.
#include <algorithm>

#include "base/log.h"
#include "base/numbers.h"
#include "bridge/server.h"

namespace kvn::bridge {
namespace {

// Compares secrets without stopping at the first difference.
bool sameSecret(std::string_view a, std::string_view b) {
  // Unequal lengths start the result as different. Without this, "ab" and "ab\0" would compare
  // equal, because the shorter one is padded with zero bytes.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // The loop always runs to the longer length and never breaks early, so the time spent does not
  // depend on where the secrets first differ.
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Reduces a terminal path to one comparable form. For example, " C:/MT5/Terminal64.exe " is
// trimmed, its slashes become backslashes, it is lowercased to "c:\mt5\terminal64.exe", and the
// executable name is cut, giving "c:\mt5".
std::string plainFolder(std::string_view p) {
  std::string s(TrimSpace(p));
  std::replace(s.begin(), s.end(), '/', '\\');
  // Lowercasing comes before the suffix test, so "Terminal64.EXE" is cut as well.
  s = ToLower(s);
  constexpr std::string_view exe = "\\terminal64.exe";
  if (s.size() >= exe.size() && s.compare(s.size() - exe.size(), exe.size(), exe) == 0) {
    s.resize(s.size() - exe.size());
  }
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

// The key of refused_ and strays_. For example, account "123" and terminal "C:\MT5" give
// "123|c:\mt5", so repeat greetings from one account and terminal share one record.
std::string helloKey(const Hello& h) {
  return h.Account + "|" + ToLower(h.Terminal);
}

// This deadline is taken from the steady clock rather than clock_.
std::chrono::steady_clock::time_point greetDeadline() {
  return std::chrono::steady_clock::now() + Server::kGreetWrite;
}

}  // namespace

// Two blank paths count as the same folder, so callers test for emptiness themselves.
bool SameFolder(std::string_view a, std::string_view b) {
  return plainFolder(a) == plainFolder(b);
}

// Registers an accepted connection as open and waiting to greet, with a sequence number and a
// greeting deadline. It returns false, registering nothing, when the bridge is disabled or closed.
bool Server::admitNew(const std::shared_ptr<Conn>& c) {
  std::shared_ptr<Conn> evicted;
  {
    std::lock_guard g(mu_);
    if (disabled_ || closed_) return false;
    // When the room is full, the waiting connection with the lowest seq is evicted. Seq only
    // grows, so that is the oldest one admitted. The emptiness test keeps min_element off an empty
    // set when max_waiting is zero or less; the newcomer is then admitted anyway.
    if (static_cast<int>(waiting_.size()) >= opts_.max_waiting && !waiting_.empty()) {
      // The oldest waiting connection makes room: silent connections that keep coming back
      // can never lock the expert out.
      evicted = *std::min_element(waiting_.begin(), waiting_.end(),
                                  [](const auto& a, const auto& b) { return a->seq < b->seq; });
      // The connection is ended under the lock, and its stream is closed only after the lock is
      // released below.
      endLocked(evicted);
    }
    c->seq = ++next_seq_;
    // The deadline is on clock_, the clock the watchdog compares against.
    c->greet_by = clock_.Now() + opts_.greet_limit;
    open_.insert(c);
    waiting_.insert(c);
  }
  if (evicted) {
    log::Warn("bridge closed the oldest connection waiting to greet: too many waiting",
              {{"via", evicted->label}, {"room", opts_.max_waiting}});
    evicted->stream->Close();
  }
  return true;
}

int Server::Waiting() {
  std::lock_guard g(mu_);
  return static_cast<int>(waiting_.size());
}

// Each pass, under mu_, collects waiting connections whose deadline has passed and finds the
// earliest deadline still ahead. If any are late, it ends them, closes them with the lock
// released, and rescans. Otherwise it sleeps until that deadline, until closing, or until the
// waiting set changes size.
void Server::watchdogLoop() {
  std::unique_lock lk(mu_);
  while (!closed_) {
    std::optional<TimePoint> next;
    std::vector<std::shared_ptr<Conn>> late;
    TimePoint now = clock_.Now();
    for (auto& c : waiting_) {
      // A deadline equal to now counts as late.
      if (c->greet_by <= now) {
        late.push_back(c);
      } else if (!next || c->greet_by < *next) {
        next = c->greet_by;
      }
    }
    for (auto& c : late) endLocked(c);
    if (!late.empty()) {
      lk.unlock();
      for (auto& c : late) {
        log::Warn("bridge closed a connection that did not greet in time", {{"via", c->label}});
        c->stream->Close();
      }
      lk.lock();
      // The scan starts over because waiting_ may have changed while the lock was released.
      continue;
    }
    // The size is noted so that a connection admitted during the wait wakes the loop; its deadline
    // may come sooner than `next`. When nothing is waiting, `next` is empty and the wait has no
    // deadline.
    size_t seen = waiting_.size();
    auto r =
        clock_.Wait(ctx_, lk, watch_cv_, next, [&] { return closed_ || waiting_.size() != seen; });
    // A wait that does not succeed ends the watch.
    if (!r.ok()) return;
  }
}

// --- binding and state ---

void Server::SetToken(std::string token) {
  std::lock_guard g(mu_);
  token_ = std::move(token);
}
void Server::SetBinding(std::int64_t owner, std::int64_t profile) {
  std::lock_guard g(mu_);
  owner_ = owner;
  profile_ = profile;
}
void Server::SetAccount(std::function<std::string()> tied) {
  std::lock_guard g(mu_);
  tied_ = std::move(tied);
}
void Server::SetTerminal(std::function<std::string()> terminal) {
  std::lock_guard g(mu_);
  terminal_ = std::move(terminal);
}
void Server::SetBound(std::function<std::pair<std::string, std::string>()> bound) {
  std::lock_guard g(mu_);
  bound_ = std::move(bound);
  // The held state is recomputed at once, so it follows the new binding without waiting for a new
  // greeting.
  if (hello_) held_ = heldLocked(*hello_);
}
void Server::SetUnnamed(std::function<bool()> unnamed) {
  std::lock_guard g(mu_);
  unnamed_ = std::move(unnamed);
  if (hello_) held_ = heldLocked(*hello_);
}
// Recomputes held_ from the current callbacks, and clears it when no hello has been received.
void Server::Recheck() {
  std::lock_guard g(mu_);
  if (hello_) {
    held_ = heldLocked(*hello_);
  } else {
    held_.reset();
  }
}

// Returns the hello when it is held and nullopt otherwise. With a binding ("123", "Demo"), account
// 123 on "demo" is not held, since servers compare case-insensitively, while account 456 is held.
// With an empty bound login, only the unnamed callback can hold it. A missing bound callback or a
// hello without account or server is never held.
std::optional<Hello> Server::heldLocked(const bridge::Hello& h) {
  if (!bound_ || h.Account.empty() || h.Server.empty()) return std::nullopt;
  auto [login, server] = bound_();
  if (login.empty()) {
    if (unnamed_ && unnamed_()) return h;
    return std::nullopt;
  }
  if (h.Account != login || !EqualFold(h.Server, server)) return h;
  return std::nullopt;
}

// Each pending slot is marked done with ErrExpertGone before the map is cleared and every waiter
// on reply_cv_ is woken.
void Server::failPendingLocked() {
  for (auto& [id, slot] : pending_) {
    slot->done = true;
    slot->err = ErrExpertGone;
  }
  pending_.clear();
  reply_cv_.notify_all();
}

bool Server::Enabled() {
  std::lock_guard g(mu_);
  return !disabled_;
}
Duration Server::DownFor() {
  std::lock_guard g(mu_);
  // A default down_since_ reads as not down and gives zero.
  if (down_since_ == TimePoint{}) return Duration::zero();
  return clock_.Now() - down_since_;
}
bool Server::Connected() {
  std::lock_guard g(mu_);
  return conn_ && hello_;
}
bool Server::Live() {
  std::lock_guard g(mu_);
  // Live requires everything Connected does, plus a hello that is not held, has an account and a
  // broker, and whose terminal is not offline.
  return conn_ && hello_ && !held_ && !hello_->Account.empty() && !hello_->Broker.empty() &&
         !offline_;
}
bool Server::Offline() {
  std::lock_guard g(mu_);
  return conn_ && hello_ && offline_;
}
std::optional<Hello> Server::Hello() {
  std::lock_guard g(mu_);
  return hello_;
}
std::optional<Hello> Server::Held() {
  std::lock_guard g(mu_);
  return held_;
}
// For example, owner_ 42 with a hello owner of "41" is mislabeled. An empty hello field or a zero
// binding skips that comparison.
bool Server::Mislabeled() {
  std::lock_guard g(mu_);
  if (!conn_ || !hello_) return false;
  if (!hello_->Owner.empty() && owner_ != 0 && hello_->Owner != std::to_string(owner_)) return true;
  return !hello_->Profile.empty() && profile_ != 0 && hello_->Profile != std::to_string(profile_);
}
bool Server::Netting() {
  std::lock_guard g(mu_);
  return hello_ && hello_->Netting();
}
bool Server::Levels() {
  std::lock_guard g(mu_);
  return hello_ && !hello_->Netting() && BridgeAtLeast(hello_->Bridge, 1, 13);
}
// Refusals are copied under the lock and sorted by time outside it. The stable sort keeps map
// order among equal times.
std::vector<Refusal> Server::Refusals() {
  std::vector<Refusal> out;
  {
    std::lock_guard g(mu_);
    for (auto& [k, r] : refused_) out.push_back(r);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Refusal& a, const Refusal& b) { return a.At < b.At; });
  return out;
}
// The most recent refusal. Among equal times, it is the last one in map order.
std::optional<Refusal> Server::Refused() {
  auto all = Refusals();
  if (all.empty()) return std::nullopt;
  return all.back();
}
void Server::ForgetRefused() {
  std::lock_guard g(mu_);
  refused_.clear();
}

// --- greeting ---

bool Server::greet(const std::shared_ptr<Conn>& c, const Msg& m) {
  // Every refusal path returns through this lambda, so greet always returns false after writing
  // ERROR.
  auto refuse = [&](const std::string& text) {
    // A failed ERROR changes nothing: the connection ends in any case.
    (void)writeTo(c, "ERROR", Fields{{"msg", text}}, greetDeadline());
    return false;
  };
  auto version = m.Int("version");
  // A missing or unparsable version is refused like a wrong one.
  if (!version.ok() || *version != kProtocolVersion) {
    return refuse(Format("protocol version mismatch: app speaks %d", kProtocolVersion));
  }
  std::string token;
  std::int64_t owner = 0, profile = 0;
  {
    // The token and binding are copied so that the comparison and any writes happen without mu_.
    std::lock_guard g(mu_);
    token = token_;
    owner = owner_;
    profile = profile_;
  }
  // An empty configured token turns the check off and lets any greeting through.
  if (!token.empty() && !sameSecret(m.Str("token"), token)) {
    return refuse("bridge token mismatch — run Fix MT5 connection");
  }
  bridge::Hello h;
  h.Version = kProtocolVersion;
  h.Bridge = m.Str("bridge");
  h.Account = m.Str("account");
  // Account "0" is treated as no account, so the checks below that need one skip it.
  if (h.Account == "0") h.Account.clear();
  h.Broker = m.Str("broker");
  h.Currency = m.Str("currency");
  h.MarginMode = m.Str("margin_mode");
  h.AccountType = m.Str("trade_mode");
  h.Server = m.Str("server");
  h.Terminal = m.Str("terminal");
  // A terminal is offline only when it sends "online" as exactly "0"; a missing field means
  // online.
  h.Offline = m.Str("online") == "0";
  h.Owner = m.Str("owner");
  h.Profile = m.Str("profile");
  std::string key = helloKey(h);

  std::string error;
  bool late = false;
  {
    std::lock_guard g(mu_);
    // A connection accepted just before the bridge was switched off, or already closed by
    // the server, does not link.
    if (c->ended || disabled_ || closed_) return false;
    TimePoint now = clock_.Now();
    std::string mine = terminal_ ? terminal_() : std::string();
    // For example, with mine "C:\MT5\terminal64.exe", a hello from "c:/mt5" is not foreign, while
    // one from "D:\Other" is. A hello naming no terminal is foreign only when it also sent no
    // token.
    bool foreign = !mine.empty() && ((!h.Terminal.empty() && !SameFolder(h.Terminal, mine)) ||
                                     (h.Terminal.empty() && m.Str("token").empty()));
    if (foreign) {
      std::string shown = mine;
      // This only shapes the path for display: it cuts either form of the executable suffix and
      // keeps the original case.
      for (std::string_view exe : {"\\terminal64.exe", "/terminal64.exe"}) {
        if (shown.size() >= exe.size() &&
            shown.compare(shown.size() - exe.size(), exe.size(), exe) == 0) {
          shown.resize(shown.size() - exe.size());
        }
      }
      Refusal r;
      r.Hello = h;
      r.Terminal = shown;
      r.At = now;
      refused_[key] = r;
      error = Format(
          "this Korvane profile belongs to the MetaTrader in %s: remove the Korvane expert from "
          "this terminal, or set it up from its own profile",
          shown);
    }
    std::string login, server;
    if (error.empty() && bound_) std::tie(login, server) = bound_();
    // The newcomer matches the binding when its account equals the bound login and its server is
    // either unsent or the same, ignoring case.
    bool matches =
        !login.empty() && h.Account == login && (h.Server.empty() || EqualFold(h.Server, server));
    bool conflict = false;
    if (error.empty() && conn_ && conn_ != c && hello_) {
      const bridge::Hello& cur = *hello_;
      // A reconnect from the same terminal folder never conflicts.
      bool same_terminal =
          !cur.Terminal.empty() && !h.Terminal.empty() && SameFolder(cur.Terminal, h.Terminal);
      // Accounts conflict when both are known and differ, or when both servers are known and
      // differ; servers are compared exactly here.
      if (!same_terminal && !cur.Account.empty() && !h.Account.empty() &&
          (cur.Account != h.Account ||
           (!cur.Server.empty() && !h.Server.empty() && cur.Server != h.Server))) {
        conflict = true;
        // A newcomer that does not match the binding is refused. It is told to expect the bound
        // account, or the current connection's account when nothing is bound.
        if (!matches) {
          bridge::Hello expected;
          if (!login.empty()) {
            expected.Account = login;
            expected.Server = server;
          } else {
            expected = cur;
          }
          Refusal r;
          r.Hello = h;
          r.Live = expected;
          r.At = now;
          refused_[key] = r;
          error = Format(
              "this Korvane profile already trades account %s (%s): remove the Korvane expert "
              "from this terminal, or point it at its own profile",
              expected.Account, expected.Server);
        } else {
          // The newcomer matches the binding: it goes on, and the current connection is recorded
          // as refused under its own key.
          Refusal r;
          r.Hello = cur;
          r.Live.Account = login;
          r.Live.Server = server;
          r.At = now;
          refused_[helloKey(cur)] = r;
        }
      }
    }
    // A stray is a terminal on another account than the bound one that is offline or lacks a
    // broker or server, and is not our own terminal.
    if (error.empty() && !conflict && !login.empty() && !h.Account.empty() && h.Account != login &&
        (h.Offline || h.Broker.empty() || h.Server.empty()) &&
        (mine.empty() || !SameFolder(mine, h.Terminal))) {
      Stray& s = strays_[key];
      // Since marks the start of a run of greetings no more than 30 s apart. Greetings at 0, 20
      // and 45 s keep first at 0; a greeting at 80 s starts a new run at 80.
      if (s.last == TimePoint{} || now - s.last > std::chrono::seconds(30)) s.first = now;
      s.last = now;
      Refusal r;
      r.Hello = h;
      r.Live.Account = login;
      r.Live.Server = server;
      r.At = now;
      r.NotIn = true;
      r.Since = s.first;
      refused_[key] = r;
      error = Format(
          "this Korvane profile trades account %s (%s), and this MetaTrader is on account %s "
          "without being logged in at its broker: log it in, or remove the Korvane expert from "
          "this terminal",
          login, server, h.Account);
    }
    // Only a connection still waiting can be late; one the watch already removed is not checked
    // again here.
    if (error.empty() && waiting_.count(c) && clock_.Now() > c->greet_by) {
      // Past its greeting limit (the watch has not closed it yet): never admitted.
      endLocked(c);
      late = true;
    }
    // An admitted greeting clears any earlier stray or refusal record under its key.
    if (error.empty() && !late) {
      strays_.erase(key);
      refused_.erase(key);
      // Admitted: the greeting watch leaves it alone while the WELCOME is written.
      waiting_.erase(c);
    }
  }
  // A late connection is logged outside the lock and gets no ERROR.
  if (late) {
    log::Warn("bridge closed a connection that did not greet in time", {{"via", c->label}});
    return false;
  }
  if (!error.empty()) return refuse(error);
  // Without a configured token, no WELCOME is written and the connection is adopted directly.
  if (!token.empty()) {
    Fields w;
    if (owner != 0) w["owner"] = std::to_string(owner);
    if (profile != 0) w["profile"] = std::to_string(profile);
    w["token"] = token;
    // The wake name is sent only to connections labelled "pipe".
    if (c->label == "pipe" && !wake_name_.empty()) w["wake"] = wake_name_;
    // A WELCOME that cannot be written ends the connection, which is then never adopted.
    if (!writeTo(c, "WELCOME", w, greetDeadline()).ok()) return false;
  }
  return adopt(c, h);
}

}  // namespace kvn::bridge
