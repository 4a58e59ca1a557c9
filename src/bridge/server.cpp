#include "bridge/server.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/log.h"
#include "base/numbers.h"
#include "wine/wine.h"

namespace kvn::bridge {
namespace {

constexpr size_t kEventRoom = 1024;
constexpr size_t kMaxLine = 65535;  // bytes before the line feed
constexpr auto kAcceptRetry = std::chrono::milliseconds(200);

// Compares secrets without stopping at the first difference.
bool sameSecret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::string plainFolder(std::string_view p) {
  std::string s(TrimSpace(p));
  std::replace(s.begin(), s.end(), '/', '\\');
  s = ToLower(s);
  constexpr std::string_view exe = "\\terminal64.exe";
  if (s.size() >= exe.size() && s.compare(s.size() - exe.size(), exe.size(), exe) == 0) {
    s.resize(s.size() - exe.size());
  }
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

std::string helloKey(const Hello& h) {
  return h.Account + "|" + ToLower(h.Terminal);
}

bool tradeKind(std::string_view kind) {
  return kind == "ORDER" || kind == "CLOSE" || kind == "CLOSE_PART" || kind == "CANCEL";
}

Status finite(std::string_view kind, std::string_view key, double v) {
  if (!std::isfinite(v)) return Errorf("bridge request %s: %s is not a finite number", kind, key);
  return OkStatus();
}

// respError: a reply whose status is "error" becomes a TradeError.
Status respError(const Msg& m) {
  if (m.Str("status") != "error") return OkStatus();
  return NewTradeError(m.Int("code").value_or(std::int64_t{0}), m.Str("msg"));
}

bool sameAccount(const AccountState& a, const AccountState& b) {
  AccountState x = a, y = b;
  x.ServerTime = y.ServerTime = 0;
  x.At = y.At = TimePoint{};
  return x == y;
}

}  // namespace

Error NewTradeError(std::int64_t code, std::string msg) {
  std::string text = Format("trade rejected: %s (retcode %d)", msg, code);
  return Error::Typed(std::move(text), TradeError{code, std::move(msg)});
}

bool SameFolder(std::string_view a, std::string_view b) {
  return plainFolder(a) == plainFolder(b);
}

bool BridgeAtLeast(std::string_view version, std::int64_t major, std::int64_t minor) {
  size_t dot = version.find('.');
  if (dot == std::string_view::npos) return false;
  auto digitsEnd = [&](size_t from) {
    size_t i = from;
    while (i < version.size() && version[i] >= '0' && version[i] <= '9') ++i;
    return i;
  };
  size_t majEnd = digitsEnd(0);
  if (majEnd != dot || majEnd == 0) return false;
  size_t minEnd = digitsEnd(dot + 1);
  if (minEnd == dot + 1) return false;
  auto maj = ParseInt(version.substr(0, majEnd));
  auto min = ParseInt(version.substr(dot + 1, minEnd - dot - 1));
  if (!maj.ok() || !min.ok()) return false;
  return *maj > major || (*maj == major && *min >= minor);
}

std::string PipeName(int port) {
  return "\\\\.\\pipe\\kvn-" + std::to_string(port);
}
std::string WakeName(int port) {
  return "Local\\kvn-" + std::to_string(port) + "-wake";
}

// One accepted connection.
struct Server::Conn {
  std::unique_ptr<platform::Stream> stream;
  std::string label;     // "pipe" or "socket"
  TimePoint greet_by{};  // under mu_: when it must have greeted
};

// A waiting request's reply slot; filled once, under mu_.
struct Server::Slot {
  bool done = false;
  Msg msg;
  std::optional<Error> err;
};

Server::Server(Options opts) : opts_(opts), clock_(*opts.clock), ctx_(Context::Background()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  down_since_ = clock_.Now();
}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr, Options opts) {
  auto ln = platform::ListenTCP(addr);
  if (!ln.ok()) return Errorf("bridge listen: %w", ln.error());
  std::unique_ptr<Server> s(new Server(opts));
  s->ln_ = std::move(*ln);
  int port = s->ln_->Port();
  auto pipe = platform::ListenPipe(PipeName(port));
  if (pipe.ok()) {
    s->pipe_ = std::move(*pipe);
    if (auto w = platform::CreateWakeEvent(WakeName(port)); w.ok()) {
      s->wake_ = std::move(*w);
      s->wake_name_ = s->wake_->Name();
    } else {
      log::Warn("bridge wake event unavailable", {{"port", port}, {"error", w.error()}});
    }
    s->tasks_.Go("bridge accept pipe", [p = s.get()] { p->acceptLoop(p->pipe_.get(), "pipe"); });
    if (wine::Detected()) {
      s->tasks_.Go("bridge prime pipe", [name = PipeName(port)] {
        // Under Wine the first client of a pipe can stall; one throw-away connection clears
        // it. Its failure changes nothing.
        if (auto c = platform::DialPipe(name); c.ok()) (*c)->Close();
      });
    }
  } else {
    s->pipe_err_ = pipe.error();
    log::Warn("bridge pipe unavailable", {{"port", port}, {"error", pipe.error()}});
  }
  s->tasks_.Go("bridge accept socket", [p = s.get()] { p->acceptLoop(p->ln_.get(), "socket"); });
  s->tasks_.Go("bridge events", [p = s.get()] { p->eventLoop(); });
  s->tasks_.Go("bridge snapshots", [p = s.get()] { p->snapLoop(); });
  s->tasks_.Go("bridge greeting watch", [p = s.get()] { p->watchdogLoop(); });
  return s;
}

Server::~Server() {
  (void)Close();  // the destructor has no caller to report to
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard g(mu_);
    all.assign(open_.begin(), open_.end());
  }
  for (auto& c : all) c->stream->Close();
  tasks_.Join();
  std::unique_lock lk(spawned_mu_);
  spawned_cv_.wait(lk, [&] { return spawned_ == 0; });
}

// --- listeners and link ---

void Server::acceptLoop(platform::Listener* ln, std::string label) {
  while (true) {
    auto s = ln->Accept();
    if (!s.ok()) {
      if (ctx_.Done()) return;
      (void)clock_.SleepFor(ctx_, kAcceptRetry);  // ends early when the server closes
      continue;
    }
    auto c = std::make_shared<Conn>();
    c->stream = std::move(*s);
    c->label = label;
    bool refuse = false;
    bool full = false;
    {
      std::lock_guard g(mu_);
      refuse = disabled_ || closed_;
      full = static_cast<int>(waiting_.size()) >= opts_.max_waiting;
      if (!refuse && !full) {
        c->greet_by = clock_.Now() + opts_.greet_limit;
        open_.insert(c);
        waiting_.insert(c);
      }
    }
    if (refuse || full) {
      if (full)
        log::Warn("bridge refused a connection: too many waiting to greet", {{"via", label}});
      c->stream->Close();
      continue;
    }
    watch_cv_.notify_all();
    tasks_.Go("bridge reader " + label, [this, c] { readLoop(c); });
  }
}

void Server::readLoop(std::shared_ptr<Conn> c) {
  std::string buf;
  buf.reserve(4096);
  char chunk[4096];
  bool go = true;
  while (go) {
    size_t start = 0;
    while (go) {
      size_t lf = buf.find('\n', start);
      if (lf == std::string::npos) break;
      if (lf - start > kMaxLine) {
        go = false;
        break;
      }
      std::string_view line(buf.data() + start, lf - start);
      start = lf + 1;
      if (auto m = Decode(line); m.ok()) go = dispatch(c, std::move(*m));
    }
    buf.erase(0, start);
    if (!go) break;
    if (buf.size() > kMaxLine) break;  // a line too long for the buffer
    auto n = c->stream->Read(chunk);
    if (!n.ok() || *n == 0) {
      if (!buf.empty() && buf.size() <= kMaxLine) {
        if (auto m = Decode(buf); m.ok())
          (void)dispatch(c, std::move(*m));  // the stream ends anyway
      }
      break;
    }
    buf.append(chunk, *n);
  }
  bool was_current = false;
  {
    std::lock_guard g(mu_);
    open_.erase(c);
    waiting_.erase(c);
    if (conn_ == c) {
      was_current = true;
      conn_.reset();
      hello_.reset();
      held_.reset();
      if (down_since_ == TimePoint{}) down_since_ = clock_.Now();
      failPendingLocked();
    }
  }
  watch_cv_.notify_all();
  c->stream->Close();
  if (was_current) {
    if (auto fn = on_link_.load(); fn && *fn) (*fn)();
  }
}

bool Server::dispatch(const std::shared_ptr<Conn>& c, Msg m) {
  counted("in", m.Kind);
  bool current = false;
  {
    std::lock_guard g(mu_);
    current = conn_ == c;
    if (current && !m.Str("id").empty()) {
      if (auto id = ParseUint(m.Str("id")); id.ok()) {
        if (auto it = pending_.find(*id); it != pending_.end()) {
          it->second->done = true;
          it->second->msg = std::move(m);
          pending_.erase(it);
          reply_cv_.notify_all();
          return true;
        }
      }
    }
  }
  if (m.Kind == "HELLO") return greet(c, m);
  if (!current) {
    // Only the admitted link speaks; an ungreeted connection may send HELLO alone.
    log::Warn("bridge closed a connection that spoke before its greeting",
              {{"via", c->label}, {"kind", m.Kind}});
    return false;
  }
  if (m.Kind == "ACCOUNT" || m.Kind == "SNAP") {
    push(c, m);
  } else {
    event(c, std::move(m));
  }
  return true;
}

bool Server::adopt(const std::shared_ptr<Conn>& c, const bridge::Hello& h) {
  std::shared_ptr<Conn> old;
  {
    std::lock_guard g(mu_);
    // Switched off or closed while the WELCOME was being written: the connection ends.
    if (disabled_ || closed_) return false;
    if (conn_ != c) {
      old = std::move(conn_);
      conn_ = c;
      link_ = c->label;
      account_.reset();
      failPendingLocked();
    }
    waiting_.erase(c);
    hello_ = h;
    offline_ = h.Offline;
    down_since_ = TimePoint{};
    held_ = heldLocked(h);
  }
  watch_cv_.notify_all();
  if (old) old->stream->Close();
  if (auto fn = on_link_.load(); fn && *fn) (*fn)();
  return true;
}

void Server::SetEnabled(bool on) {
  std::shared_ptr<Conn> old;
  {
    std::lock_guard g(mu_);
    disabled_ = !on;
    if (!on) {
      old = std::move(conn_);
      conn_.reset();
      hello_.reset();
      if (down_since_ == TimePoint{}) down_since_ = clock_.Now();
      failPendingLocked();
    }
  }
  if (old) old->stream->Close();
}

void Server::Drop() {
  std::shared_ptr<Conn> old;
  {
    std::lock_guard g(mu_);
    old = std::move(conn_);
    conn_.reset();
    hello_.reset();
    held_.reset();
    account_.reset();
    snap_.reset();
    if (down_since_ == TimePoint{}) down_since_ = clock_.Now();
    failPendingLocked();
  }
  if (old) old->stream->Close();
}

Status Server::Close() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard g(mu_);
    if (closed_) return OkStatus();
    closed_ = true;
  }
  cancel_();
  queue_cv_.notify_all();
  watch_cv_.notify_all();
  Status st = ln_->Close();
  if (pipe_) (void)pipe_->Close();  // only the TCP listener's failure is reported
  {
    std::lock_guard g(write_mu_);
    wake_.reset();  // writers use it under write_mu_
  }
  {
    std::lock_guard g(mu_);
    // The current link stays current until its reader ends; connections still waiting to
    // greet have nobody to greet any more.
    if (conn_) conn_->stream->Close();
    for (auto& c : waiting_) all.push_back(c);
    failPendingLocked();
  }
  for (auto& c : all) c->stream->Close();
  return st;
}

std::string Server::Link() {
  std::lock_guard g(mu_);
  return conn_ ? link_ : std::string();
}
std::optional<Error> Server::PipeError() const {
  return pipe_err_;
}
std::string Server::Addr() const {
  return ln_->Addr();
}
int Server::Port() const {
  return ln_->Port();
}

void Server::watchdogLoop() {
  std::unique_lock lk(mu_);
  while (!closed_) {
    std::optional<TimePoint> next;
    std::vector<std::shared_ptr<Conn>> late;
    TimePoint now = clock_.Now();
    for (auto& c : waiting_) {
      if (c->greet_by <= now) {
        late.push_back(c);
      } else if (!next || c->greet_by < *next) {
        next = c->greet_by;
      }
    }
    for (auto& c : late) waiting_.erase(c);
    if (!late.empty()) {
      lk.unlock();
      for (auto& c : late) {
        log::Warn("bridge closed a connection that did not greet in time", {{"via", c->label}});
        c->stream->Close();
      }
      lk.lock();
      continue;
    }
    size_t seen = waiting_.size();
    auto r =
        clock_.Wait(ctx_, lk, watch_cv_, next, [&] { return closed_ || waiting_.size() != seen; });
    if (!r.ok()) return;
  }
}

// --- pushes and events ---

void Server::OnLink(std::function<void()> fn) {
  on_link_.store(std::make_shared<const std::function<void()>>(std::move(fn)));
}
void Server::OnAccount(std::function<void(const AccountState&)> fn) {
  on_account_.store(
      std::make_shared<const std::function<void(const AccountState&)>>(std::move(fn)));
}
void Server::OnSnapshot(std::function<void(const bridge::Snapshot&)> fn) {
  on_snapshot_.store(
      std::make_shared<const std::function<void(const bridge::Snapshot&)>>(std::move(fn)));
}
void Server::OnTrade(std::function<void()> fn) {
  on_trade_.store(std::make_shared<const std::function<void()>>(std::move(fn)));
}
void Server::OnTold(std::function<void(const AccountState&)> fn) {
  on_told_.store(std::make_shared<const std::function<void(const AccountState&)>>(std::move(fn)));
}
void Server::OnEvent(std::function<void(const Msg&)> fn) {
  std::lock_guard g(mu_);
  event_fn_ = std::move(fn);
}
bool Server::TakeEventsLost() {
  return events_lost_.exchange(false);
}

void Server::spawn(std::string name, std::function<void()> fn) {
  {
    std::lock_guard g(spawned_mu_);
    ++spawned_;
  }
  std::thread([this, name = std::move(name), fn = std::move(fn)] {
    RunGuarded(name, fn);
    std::lock_guard g(spawned_mu_);
    if (--spawned_ == 0) spawned_cv_.notify_all();
  }).detach();
}

void Server::traded() {
  auto fn = on_trade_.load();
  if (fn && *fn) spawn("bridge trade callback", [fn] { (*fn)(); });
}

void Server::push(const std::shared_ptr<Conn>& c, const Msg& m) {
  auto st = ParseAccount(m, clock_.Now());
  if (!st.ok()) return;
  std::optional<bridge::Snapshot> snap;
  AccountMore more = ParseMore(m);
  if (m.Kind == "SNAP") {
    auto ps = PositionRows(m, "pn");
    auto os = OrderRows(m, "on");
    if (ps.ok() && os.ok()) {
      snap = bridge::Snapshot{*st, more, std::move(*ps), std::move(*os), clock_.Now()};
    }
  }
  bool accepted = false;
  bool changed = false;
  {
    std::lock_guard g(mu_);
    if (conn_ == c) {
      offline_ = st->Offline;
      if (!held_) {
        accepted = true;
        changed = !account_ || !sameAccount(*account_, *st);
        account_ = *st;
        more_ = more;
        if (snap) snap_ = *snap;
      }
    }
  }
  if (accepted && snap) {
    {
      std::lock_guard g(queue_mu_);
      snaps_ = std::move(*snap);  // replaces one still waiting: only the newest waits
    }
    queue_cv_.notify_all();
  }
  if (changed) {
    if (auto fn = on_account_.load(); fn && *fn) (*fn)(*st);
  }
  if (accepted && m.Kind == "ACCOUNT") {
    if (auto fn = on_told_.load(); fn && *fn) {
      spawn("bridge told callback", [fn, s = *st] { (*fn)(s); });
    }
  }
}

void Server::event(const std::shared_ptr<Conn>& c, Msg m) {
  {
    std::lock_guard g(mu_);
    if (conn_ == c && held_) return;
  }
  bool dropped = false;
  {
    std::lock_guard g(queue_mu_);
    if (events_.size() >= kEventRoom) {
      dropped = true;
    } else {
      events_.push_back(std::move(m));
    }
  }
  if (dropped) {
    if (!events_lost_.exchange(true)) {
      log::Warn("bridge dropped trade events: queue full; positions need reconciling",
                {{"room", kEventRoom}});
    }
  } else {
    queue_cv_.notify_all();
  }
  traded();
}

void Server::eventLoop() {
  while (true) {
    Msg m;
    {
      std::unique_lock lk(queue_mu_);
      auto r = clock_.Wait(ctx_, lk, queue_cv_, std::nullopt, [&] { return !events_.empty(); });
      if (!r.ok()) return;
      m = std::move(events_.front());
      events_.pop_front();
    }
    std::function<void(const Msg&)> fn;
    {
      std::lock_guard g(mu_);
      fn = event_fn_;
    }
    if (fn) RunGuarded("bridge event callback", [&] { fn(m); });
  }
}

void Server::snapLoop() {
  while (true) {
    bridge::Snapshot s;
    {
      std::unique_lock lk(queue_mu_);
      auto r = clock_.Wait(ctx_, lk, queue_cv_, std::nullopt, [&] { return snaps_.has_value(); });
      if (!r.ok()) return;
      s = std::move(*snaps_);
      snaps_.reset();
    }
    if (auto fn = on_snapshot_.load(); fn && *fn) (*fn)(s);
  }
}

std::optional<AccountState> Server::Account() {
  std::optional<AccountState> a;
  {
    std::lock_guard g(mu_);
    a = account_;
  }
  if (a && a->ServerTime > 0) {
    auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - a->At);
    if (age.count() > 0) a->ServerTime += age.count();
  }
  return a;
}

std::optional<bridge::Snapshot> Server::Snapshot() {
  std::lock_guard g(mu_);
  return snap_;
}

std::pair<bridge::Snapshot, bool> Server::SnapshotWithin(Duration within) {
  std::lock_guard g(mu_);
  if (!snap_) return {bridge::Snapshot{}, false};
  return {*snap_, clock_.Now() - snap_->At <= within};
}

AccountMore Server::More() {
  std::lock_guard g(mu_);
  return more_;
}

std::pair<bool, bool> Server::Running() {
  std::lock_guard g(mu_);
  if (!account_) return {false, false};
  return account_->Running();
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
  if (hello_) held_ = heldLocked(*hello_);
}
void Server::SetUnnamed(std::function<bool()> unnamed) {
  std::lock_guard g(mu_);
  unnamed_ = std::move(unnamed);
  if (hello_) held_ = heldLocked(*hello_);
}
void Server::Recheck() {
  std::lock_guard g(mu_);
  if (hello_) {
    held_ = heldLocked(*hello_);
  } else {
    held_.reset();
  }
}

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
  if (down_since_ == TimePoint{}) return Duration::zero();
  return clock_.Now() - down_since_;
}
bool Server::Connected() {
  std::lock_guard g(mu_);
  return conn_ && hello_;
}
bool Server::Live() {
  std::lock_guard g(mu_);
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
  auto refuse = [&](const std::string& text) {
    (void)writeTo(c, "ERROR", Fields{{"msg", text}});  // a failed ERROR changes nothing
    return false;
  };
  auto version = m.Int("version");
  if (!version.ok() || *version != kProtocolVersion) {
    return refuse(Format("protocol version mismatch: app speaks %d", kProtocolVersion));
  }
  std::string token;
  std::int64_t owner = 0, profile = 0;
  {
    std::lock_guard g(mu_);
    token = token_;
    owner = owner_;
    profile = profile_;
  }
  if (!token.empty() && !sameSecret(m.Str("token"), token)) {
    return refuse("bridge token mismatch — run Fix MT5 connection");
  }
  bridge::Hello h;
  h.Version = kProtocolVersion;
  h.Bridge = m.Str("bridge");
  h.Account = m.Str("account");
  if (h.Account == "0") h.Account.clear();
  h.Broker = m.Str("broker");
  h.Currency = m.Str("currency");
  h.MarginMode = m.Str("margin_mode");
  h.AccountType = m.Str("trade_mode");
  h.Server = m.Str("server");
  h.Terminal = m.Str("terminal");
  h.Offline = m.Str("online") == "0";
  h.Owner = m.Str("owner");
  h.Profile = m.Str("profile");
  std::string key = helloKey(h);

  std::string error;
  {
    std::lock_guard g(mu_);
    // A connection accepted just before the bridge was switched off does not link.
    if (disabled_ || closed_) return false;
    TimePoint now = clock_.Now();
    std::string mine = terminal_ ? terminal_() : std::string();
    bool foreign = !mine.empty() && ((!h.Terminal.empty() && !SameFolder(h.Terminal, mine)) ||
                                     (h.Terminal.empty() && m.Str("token").empty()));
    if (foreign) {
      std::string shown = mine;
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
    bool matches =
        !login.empty() && h.Account == login && (h.Server.empty() || EqualFold(h.Server, server));
    bool conflict = false;
    if (error.empty() && conn_ && conn_ != c && hello_) {
      const bridge::Hello& cur = *hello_;
      bool same_terminal =
          !cur.Terminal.empty() && !h.Terminal.empty() && SameFolder(cur.Terminal, h.Terminal);
      if (!same_terminal && !cur.Account.empty() && !h.Account.empty() &&
          (cur.Account != h.Account ||
           (!cur.Server.empty() && !h.Server.empty() && cur.Server != h.Server))) {
        conflict = true;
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
          Refusal r;
          r.Hello = cur;
          r.Live.Account = login;
          r.Live.Server = server;
          r.At = now;
          refused_[helloKey(cur)] = r;
        }
      }
    }
    if (error.empty() && !conflict && !login.empty() && !h.Account.empty() && h.Account != login &&
        (h.Offline || h.Broker.empty() || h.Server.empty()) &&
        (mine.empty() || !SameFolder(mine, h.Terminal))) {
      Stray& s = strays_[key];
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
    if (error.empty()) {
      strays_.erase(key);
      refused_.erase(key);
    }
  }
  if (!error.empty()) return refuse(error);
  if (!token.empty()) {
    Fields w;
    if (owner != 0) w["owner"] = std::to_string(owner);
    if (profile != 0) w["profile"] = std::to_string(profile);
    w["token"] = token;
    if (c->label == "pipe" && !wake_name_.empty()) w["wake"] = wake_name_;
    (void)writeTo(c, "WELCOME", w);  // a lost WELCOME shows as a link that does not answer
  }
  return adopt(c, h);
}

// --- requests ---

void Server::counted(std::string_view dir, std::string_view kind) {
  std::lock_guard g(traffic_mu_);
  traffic_[std::string(dir) + " " + std::string(kind)] += 1;
}

std::map<std::string, std::int64_t> Server::Traffic() {
  std::lock_guard g(traffic_mu_);
  return traffic_;
}

Status Server::writeTo(const std::shared_ptr<Conn>& c, std::string_view kind,
                       const Fields& fields) {
  counted("out", kind);
  Msg m;
  m.Kind = std::string(kind);
  m.Fields = fields;
  std::string line = m.Encode();
  line += '\n';
  std::lock_guard g(write_mu_);
  Status st = c->stream->Write(line);
  if (wake_) wake_->Set();
  return st;
}

Result<Msg> Server::request(const Context& ctx, std::string_view kind, Fields fields) {
  auto slot = std::make_shared<Slot>();
  std::shared_ptr<Conn> link;
  std::uint64_t id = 0;
  {
    std::lock_guard g(mu_);
    if (!conn_ || !hello_) return ErrNoExpert;
    if (held_) return ErrOtherAccount;
    id = ++next_id_;
    pending_[id] = slot;
    link = conn_;
  }
  fields["id"] = std::to_string(id);
  if (auto st = writeTo(link, kind, fields); !st.ok()) {
    std::lock_guard g(mu_);
    pending_.erase(id);
    return Errorf("bridge write: %w", st.error());
  }
  std::unique_lock lk(mu_);
  auto r = clock_.Wait(ctx, lk, reply_cv_, std::nullopt, [&] { return slot->done; });
  if (!r.ok()) {
    pending_.erase(id);
    lk.unlock();
    if (Is(r.error(), ErrDeadlineExceeded)) {
      // Recognisable both as the context's deadline and as ErrNoAnswer.
      return Errorf("bridge request %s: %w (%w)", kind, r.error(), ErrNoAnswer);
    }
    return Errorf("bridge request %s: %w", kind, r.error());
  }
  Result<Msg> out = slot->err ? Result<Msg>(*slot->err) : Result<Msg>(std::move(slot->msg));
  lk.unlock();
  if (tradeKind(kind)) traded();
  return out;
}

Status Server::gate(std::int64_t major, std::int64_t minor) {
  std::lock_guard g(mu_);
  if (hello_ && !BridgeAtLeast(hello_->Bridge, major, minor)) return ErrExpertTooOld;
  return OkStatus();
}

Result<Msg> Server::trade(const Context& ctx, std::string_view kind, Fields fields) {
  std::function<std::string()> tied;
  {
    std::lock_guard g(mu_);
    tied = tied_;
  }
  if (tied) {
    if (std::string acct = tied(); !acct.empty()) fields["acct"] = acct;
  }
  KVN_ASSIGN_OR_RETURN(Msg reply, request(ctx, kind, std::move(fields)));
  KVN_RETURN_IF_ERROR(respError(reply));
  return reply;
}

Result<Duration> Server::Ping(const Context& ctx) {
  TimePoint start = clock_.Now();
  KVN_ASSIGN_OR_RETURN(Msg reply, request(ctx, "PING", {}));
  (void)reply;  // any reply counts, whatever its status
  return clock_.Now() - start;
}

std::optional<AccountState> Server::AccountNow(const Context& ctx) {
  bool ask = false;
  {
    std::lock_guard g(mu_);
    bool fresh = account_ && clock_.Now() - account_->At < std::chrono::seconds(1);
    ask = !fresh && hello_ && BridgeAtLeast(hello_->Bridge, 1, 24);
  }
  if (ask) {
    auto [c, cancel] = WithTimeout(ctx, clock_, std::chrono::seconds(2));
    (void)request(c, "GET_ACCOUNT", {});  // only pushed ACCOUNT lines refresh the cache
    cancel();
  }
  return Account();
}

Status Server::Watch(const Context& ctx, Duration every, bool quiet) {
  KVN_RETURN_IF_ERROR(gate(1, 24));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(every).count();
  KVN_ASSIGN_OR_RETURN(
      Msg reply,
      request(ctx, "WATCH", Fields{{"every", std::to_string(ms)}, {"quiet", quiet ? "1" : "0"}}));
  return respError(reply);
}

Result<OrderResult> Server::OpenOrder(const Context& ctx, const OrderRequest& req) {
  if (req.Type == "stop") {
    std::lock_guard g(mu_);
    if (hello_ && !BridgeAtLeast(hello_->Bridge, 1, 19)) {
      return Errorf("stop orders need the Korvane expert 1.19 in MetaTrader (it has %s): %w",
                    hello_->Bridge, ErrExpertTooOld);
    }
  }
  for (auto [key, v] :
       {std::pair{"lots", req.Lots}, {"entry", req.Entry}, {"sl", req.SL}, {"tp", req.TP}}) {
    KVN_RETURN_IF_ERROR(finite("ORDER", key, v));
  }
  Fields f{{"symbol", req.Symbol},
           {"side", req.Side},
           {"type", req.Type},
           {"lots", PlainNumber(req.Lots)},
           {"entry", PlainNumber(req.Entry)},
           {"sl", PlainNumber(req.SL)},
           {"tp", PlainNumber(req.TP)},
           {"slippage", std::to_string(req.SlippagePoints)},
           {"comment", req.Comment}};
  KVN_ASSIGN_OR_RETURN(Msg reply, trade(ctx, "ORDER", std::move(f)));
  auto ticket = reply.Str("ticket");
  auto t = ParseUint(ticket);
  if (!t.ok()) return Errorf("%s: field %q: %w", reply.Kind, "ticket", t.error());
  KVN_ASSIGN_OR_RETURN(double price, reply.Float("price"));
  return OrderResult{*t, price};
}

Status Server::ClosePosition(const Context& ctx, std::uint64_t ticket) {
  KVN_ASSIGN_OR_RETURN(Msg reply, trade(ctx, "CLOSE", Fields{{"ticket", std::to_string(ticket)}}));
  (void)reply;
  return OkStatus();
}

Status Server::ClosePartial(const Context& ctx, std::uint64_t ticket, double lots) {
  KVN_RETURN_IF_ERROR(gate(1, 15));
  KVN_RETURN_IF_ERROR(finite("CLOSE_PART", "lots", lots));
  KVN_ASSIGN_OR_RETURN(
      Msg reply, trade(ctx, "CLOSE_PART",
                       Fields{{"ticket", std::to_string(ticket)}, {"lots", PlainNumber(lots)}}));
  (void)reply;
  return OkStatus();
}

Status Server::CancelOrder(const Context& ctx, std::uint64_t ticket) {
  KVN_ASSIGN_OR_RETURN(Msg reply, trade(ctx, "CANCEL", Fields{{"ticket", std::to_string(ticket)}}));
  (void)reply;
  return OkStatus();
}

Status Server::ModifyPosition(const Context& ctx, std::uint64_t ticket, double sl, double tp) {
  KVN_RETURN_IF_ERROR(finite("MODIFY", "sl", sl));
  KVN_RETURN_IF_ERROR(finite("MODIFY", "tp", tp));
  KVN_ASSIGN_OR_RETURN(Msg reply, trade(ctx, "MODIFY",
                                        Fields{{"ticket", std::to_string(ticket)},
                                               {"sl", PlainNumber(sl)},
                                               {"tp", PlainNumber(tp)}}));
  (void)reply;
  return OkStatus();
}

Status Server::SetLevels(const Context& ctx, std::uint64_t ticket,
                         const std::vector<Level>& levels) {
  std::string text;
  for (const auto& l : levels) {
    KVN_RETURN_IF_ERROR(finite("LEVELS", "levels", l.Price));
    KVN_RETURN_IF_ERROR(finite("LEVELS", "levels", l.Lots));
    if (!text.empty()) text += ';';
    text += l.Role + "@" + PlainNumber(l.Price) + "@" + PlainNumber(l.Lots);
  }
  KVN_ASSIGN_OR_RETURN(
      Msg reply,
      trade(ctx, "LEVELS", Fields{{"ticket", std::to_string(ticket)}, {"levels", text}}));
  (void)reply;
  return OkStatus();
}

// --- queries ---

Result<SymbolSpec> Server::Spec(const Context& ctx, std::string_view symbol) {
  KVN_ASSIGN_OR_RETURN(Msg reply,
                       request(ctx, "GET_SPEC", Fields{{"symbol", std::string(symbol)}}));
  KVN_RETURN_IF_ERROR(respError(reply));
  return ParseSpec(reply);
}

Result<wire::Tick> Server::Tick(const Context& ctx, std::string_view symbol) {
  KVN_ASSIGN_OR_RETURN(Msg reply,
                       request(ctx, "GET_TICK", Fields{{"symbol", std::string(symbol)}}));
  KVN_RETURN_IF_ERROR(respError(reply));
  return ParseTick(reply);
}

Result<PastPrice> Server::TickAt(const Context& ctx, std::string_view symbol, std::int64_t at_ms) {
  KVN_RETURN_IF_ERROR(gate(1, 18));
  KVN_ASSIGN_OR_RETURN(
      Msg reply, request(ctx, "GET_TICK_AT",
                         Fields{{"symbol", std::string(symbol)}, {"at", std::to_string(at_ms)}}));
  KVN_RETURN_IF_ERROR(respError(reply));
  if (reply.Str("found") != "1") return PastPrice{};
  KVN_ASSIGN_OR_RETURN(double bid, reply.Float("bid"));
  KVN_ASSIGN_OR_RETURN(double ask, reply.Float("ask"));
  return PastPrice{bid, ask, true};
}

Result<std::vector<Bar>> Server::Bars(const Context& ctx, std::string_view symbol,
                                      std::int64_t from, std::int64_t max) {
  KVN_RETURN_IF_ERROR(gate(1, 11));
  KVN_ASSIGN_OR_RETURN(Msg reply, request(ctx, "GET_BARS",
                                          Fields{{"symbol", std::string(symbol)},
                                                 {"from", std::to_string(from)},
                                                 {"max", std::to_string(max)}}));
  KVN_RETURN_IF_ERROR(respError(reply));
  return BarRows(reply);
}

Result<ClosedPosition> Server::Closed(const Context& ctx, std::uint64_t position) {
  KVN_RETURN_IF_ERROR(gate(1, 10));
  KVN_ASSIGN_OR_RETURN(Msg reply,
                       request(ctx, "GET_CLOSED", Fields{{"position", std::to_string(position)}}));
  KVN_RETURN_IF_ERROR(respError(reply));
  ClosedPosition out;
  out.State = reply.Str("state");
  if (out.State != "closed") return out;
  out.Symbol = reply.Str("symbol");
  out.Reason = reply.Str("reason");
  KVN_ASSIGN_OR_RETURN(out.Profit, reply.Float("profit"));
  KVN_ASSIGN_OR_RETURN(out.Price, reply.Float("price"));
  KVN_ASSIGN_OR_RETURN(out.At, reply.Int("time"));
  return out;
}

Result<std::vector<Position>> Server::Positions(const Context& ctx) {
  KVN_ASSIGN_OR_RETURN(Msg reply, request(ctx, "GET_POSITIONS", {}));
  KVN_RETURN_IF_ERROR(respError(reply));
  return PositionRows(reply, "count");
}

Result<std::vector<Order>> Server::Orders(const Context& ctx) {
  KVN_RETURN_IF_ERROR(gate(1, 3));
  KVN_ASSIGN_OR_RETURN(Msg reply, request(ctx, "GET_ORDERS", {}));
  KVN_RETURN_IF_ERROR(respError(reply));
  return OrderRows(reply, "count");
}

Result<std::vector<SymbolHit>> Server::FindSymbols(const Context& ctx, std::string_view q,
                                                   std::int64_t max) {
  KVN_RETURN_IF_ERROR(gate(1, 17));
  KVN_ASSIGN_OR_RETURN(
      Msg reply,
      request(ctx, "FIND_SYMBOLS", Fields{{"q", std::string(q)}, {"max", std::to_string(max)}}));
  KVN_RETURN_IF_ERROR(respError(reply));
  return SymbolRows(reply);
}

}  // namespace kvn::bridge
