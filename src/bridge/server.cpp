// The server's core: listening, accepting, each connection's reader and the routing of
// its lines, adopting a link and ending it (SetEnabled, Drop, Close). Locks: `mu_` for
// short steps only; the link callback runs after it is released.
#include "bridge/server.h"

#include <algorithm>

#include "base/log.h"
#include "base/numbers.h"
#include "wine/wine.h"

namespace kvn::bridge {
namespace {

constexpr size_t kMaxLine = 65535;  // bytes before the line feed
constexpr auto kAcceptRetry = std::chrono::milliseconds(200);

}  // namespace

std::string PipeName(int port) {
  return "\\\\.\\pipe\\kvn-" + std::to_string(port);
}
std::string WakeName(int port) {
  return "Local\\kvn-" + std::to_string(port) + "-wake";
}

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
  s->tasks_.Go("bridge delivery", [p = s.get()] { p->deliverLoop(); });
  s->tasks_.Go("bridge snapshots", [p = s.get()] { p->snapLoop(); });
  s->tasks_.Go("bridge greeting watch", [p = s.get()] { p->watchdogLoop(); });
  return s;
}

Server::~Server() {
  (void)Close();  // the destructor has no caller to report to
  tasks_.Join();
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
    if (!admitNew(c)) {
      c->stream->Close();
      continue;
    }
    watch_cv_.notify_all();
    try {
      tasks_.Go("bridge reader " + label, [this, c] { readLoop(c); });
    } catch (const std::exception& e) {
      // No thread for its reader: the connection cannot be served.
      log::Error("bridge cannot start a reader", {{"via", label}, {"error", e.what()}});
      {
        std::lock_guard g(mu_);
        open_.erase(c);
      }
      end(c);
    }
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
    endLocked(c);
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
  if (was_current) linked();
}

bool Server::dispatch(const std::shared_ptr<Conn>& c, Msg m) {
  bool current = false;
  {
    std::lock_guard g(mu_);
    current = conn_ == c;
  }
  // Lines of connections not yet admitted share one counter: they cannot add keys.
  counted("in", current || m.Kind == "HELLO" ? std::string_view(m.Kind) : "unadmitted");
  if (current && !m.Str("id").empty()) {
    if (auto id = ParseUint(m.Str("id")); id.ok()) {
      std::lock_guard g(mu_);
      // Only the current link's reply fills a slot; the link may have changed meanwhile.
      if (auto it = pending_.find(*id); it != pending_.end() && conn_ == c) {
        it->second->done = true;
        it->second->msg = std::move(m);
        pending_.erase(it);
        reply_cv_.notify_all();
        return true;
      }
    }
  }
  if (m.Kind == "HELLO") return greet(c, m);
  if (!current) {
    // Only the admitted link speaks; an ungreeted connection may send HELLO alone.
    log::Warn("bridge closed a connection that spoke before its greeting",
              {{"via", c->label}, {"kind", wire::Excerpt(m.Kind)}});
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
    // Closed by the server (greeting limit, eviction, a failed WELCOME), or switched off or
    // closed while the WELCOME was being written: the connection ends.
    if (c->ended || disabled_ || closed_) return false;
    if (conn_ != c) {
      old = std::move(conn_);
      conn_ = c;
      link_ = c->label;
      account_.reset();
      failPendingLocked();
      if (old) endLocked(old);
    }
    waiting_.erase(c);
    hello_ = h;
    offline_ = h.Offline;
    down_since_ = TimePoint{};
    held_ = heldLocked(h);
  }
  watch_cv_.notify_all();
  if (old) old->stream->Close();
  linked();
  return true;
}

void Server::linked() {
  if (auto fn = on_link_.load(); fn && *fn) RunGuarded("bridge link callback", *fn);
}

void Server::endLocked(const std::shared_ptr<Conn>& c) {
  c->ended = true;
  waiting_.erase(c);
}

void Server::end(const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard g(mu_);
    endLocked(c);
  }
  watch_cv_.notify_all();
  c->stream->Close();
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
      if (old) endLocked(old);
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
    if (old) endLocked(old);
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
    std::lock_guard g(wake_mu_);
    wake_.reset();  // writers use it under wake_mu_
  }
  {
    std::lock_guard g(mu_);
    // Every connection is shut down, which also ends a write stuck on a peer that stopped
    // reading. The current link stays current until its reader ends.
    for (auto& c : open_) {
      endLocked(c);
      all.push_back(c);
    }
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

}  // namespace kvn::bridge
