/*
 * Builds the executor over a terminal and a clock, applies the settings and serves read-outs that
 * copy state under mu_. The ledger gate holds the day back until the journal is filled.
 * AwaitLedger arms it, and waitLedger blocks a caller for at most 20 s. gatePending tells
 * rolloverLocked to wait, and LedgerFilled or the end of the 120 s window releases it. SetConfig
 * writes settings into the mu_-guarded fields and publishes the symbol lists through an atomically
 * swapped pointer. Background tasks started elsewhere are joined by Wait and by the destructor.
 */
#include "executor/executor.h"

#include <cmath>

#include "base/ids.h"
#include "config/daily_lines.h"
#include "executor/internal.h"

namespace kvn::executor {

namespace {
constexpr Duration kGateWindow = std::chrono::seconds(120);
constexpr Duration kGateWait = std::chrono::seconds(20);
}  // namespace

// Wraps an error as a TargetsError, keeping its text and the original as the cause.
Error NewTargetsError(Error err) {
  std::string text = err.Text();
  return Error::Typed(std::move(text), TargetsError{err}, err);
}

// The id is the time in nanoseconds in base 36 followed by the low 24 bits of the random value in
// base 36, with no separator between them.
std::string groupIDFrom(TimePoint at, std::uint32_t random24) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  return Base36(static_cast<std::uint64_t>(ns)) + Base36(random24 & 0xffffff);
}

std::string groupID(const Clock& clock) {
  std::uint8_t b[3] = {0, 0, 0};
  (void)SecureRandom(b);  // a failed random source leaves the bytes zero, as the journal does
  // Three random bytes make a 24-bit value, with the first byte highest.
  return groupIDFrom(clock.Now(), (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2]);
}

// The server time is given as seconds since the epoch.
TimePoint serverTime(std::int64_t seconds) {
  return TimePoint{} + std::chrono::seconds(seconds);
}

// finder_ and glancer_ are null when the terminal does not implement those interfaces.
Executor::Executor(Build b)
    : term_(*b.Term),
      finder_(dynamic_cast<bridge::TickFinder*>(b.Term)),
      glancer_(dynamic_cast<bridge::Glancer*>(b.Term)),
      clock_(*b.Clock),
      hooks_(std::move(b.Hooks)),
      log_(b.Log),
      localOffset_(std::move(b.LocalOffset)) {
  SetConfig(std::move(b.Config));
  if (b.AwaitLedger) AwaitLedger();
}

Executor::~Executor() {
  // Tasks capture this, so they must finish before the members are destroyed.
  tasks_.Join();
}

void Executor::Wait() {
  tasks_.Join();
}

void Executor::logf(log::Level l, std::string_view msg, std::initializer_list<log::Field> f) {
  if (log_ != nullptr) log_->Log(l, msg, f);
}

// --- the trade-ledger gate ---

void Executor::AwaitLedger() {
  std::lock_guard g(gate_mu_);
  ledger_armed_ = true;
  ledger_open_ = false;
  // Arming again restarts the 120 s window and closes the gate.
  ledger_since_ = clock_.Now();
}

void Executor::LedgerFilled() {
  {
    std::lock_guard g(gate_mu_);
    // Opening twice, or opening without arming, does nothing.
    if (!ledger_armed_ || ledger_open_) return;
    ledger_open_ = true;
  }
  gate_cv_.notify_all();
}

bool Executor::gatePending() {
  std::lock_guard g(gate_mu_);
  // Once 120 s have passed since arming, the gate holds nothing back, whether filled or not.
  return ledger_armed_ && !ledger_open_ && clock_.Now() - ledger_since_ < kGateWindow;
}

void Executor::waitLedger(const Context& ctx) {
  std::unique_lock lk(gate_mu_);
  if (!ledger_armed_ || ledger_open_) return;
  TimePoint now = clock_.Now();
  TimePoint window_end = ledger_since_ + kGateWindow;
  if (now >= window_end) return;
  // For example, if the gate was armed at T, a call at T+110 s waits at most until T+120 s, and a
  // call at T+10 s waits until T+30 s.
  TimePoint until = std::min(now + kGateWait, window_end);
  // Goes on in every case: opened, timed out, or the caller's context ended.
  (void)clock_.Wait(ctx, lk, gate_cv_, until, [this] { return ledger_open_; });
}

// --- settings ---

void Executor::SetConfig(config::Config cfg) {
  std::map<std::string, config::Source> sources;
  for (auto& s : cfg.sources) sources[s.id] = s;  // a later listener of the same id wins
  // Built from cfg.symbols before they are moved out below.
  auto lists = std::make_shared<SymbolLists>(SymbolLists{cfg.symbols, sources});
  {
    std::lock_guard g(mu_);
    trading_ = cfg.trading_enabled;
    risk_ = std::move(cfg.risk);
    symbols_ = std::move(cfg.symbols);
    sources_ = std::move(sources);
  }
  lists_.store(std::move(lists));
}

void Executor::SetAccount(std::string key, TimePoint since) {
  std::lock_guard g(mu_);
  accountKey_ = std::move(key);
  accountSince_ = since;
}

// --- read-outs ---

risk::PropState Executor::Prop() {
  std::lock_guard g(mu_);
  return prop_;
}

namespace {
double dayLost(const config::Risk& r, const risk::DailyState& d) {
  // With "losses" only losing closes count, so closes of +15 and -10 lose 10. Otherwise only a
  // negative net counts, so the same day loses 0.
  if (r.max_daily_loss_counts == "losses") return -d.Loss;
  return d.Net < 0 ? -d.Net : 0;
}
}  // namespace

std::tuple<int, int, double> Executor::Snapshot() {
  std::lock_guard g(mu_);
  return {static_cast<int>(limits_.size()), daily_.Trades, dayLost(risk_, daily_)};
}

Day Executor::Day() {
  std::lock_guard g(mu_);
  executor::Day d;
  d.Net = daily_.Net;
  d.Lost = dayLost(risk_, daily_);
  d.LossLimit = config::DailyLossLine(risk_, prop_.StartOfDayEquity);
  d.Target = config::DailyProfitLine(risk_, prop_.StartOfDayEquity);
  if (dayStart_ != TimePoint{}) {
    auto s = std::chrono::duration_cast<std::chrono::milliseconds>(dayStart_.time_since_epoch());
    // Rounds the start to the nearest minute, given in seconds: 19:00:29 gives 19:00:00, and it
    // stays 0 before the first rollover.
    d.Start =
        static_cast<std::int64_t>(std::llround(static_cast<double>(s.count()) / 60000.0)) * 60;
  }
  return d;
}

TimePoint Executor::DayStart() {
  std::lock_guard g(mu_);
  return dayStart_;
}

std::pair<Duration, bool> Executor::ServerOffset() {
  auto a = term_.Account();
  // With no account, or a server time of 0, the offset is unknown.
  if (!a || a->ServerTime == 0) return {Duration{0}, false};
  // The offset is positive when the server is ahead of the local clock.
  return {serverTime(a->ServerTime) - clock_.Now(), true};
}

// --- test access ---

std::optional<Executor::LadderGroup> Executor::GroupOf(const std::string& group) {
  std::lock_guard g(mu_);
  auto it = groups_.find(group);
  if (it == groups_.end()) return std::nullopt;
  return it->second;
}

std::vector<Executor::PendingLimit> Executor::Limits() {
  std::lock_guard g(mu_);
  std::vector<PendingLimit> out;
  for (const auto& [t, l] : limits_) out.push_back(l);
  return out;
}

std::string Executor::OwnerOf(std::uint64_t ticket) {
  std::lock_guard g(mu_);
  return ownerLocked(ticket).first;
}

}  // namespace kvn::executor
