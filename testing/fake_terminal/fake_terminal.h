// A fake broker terminal: an in-memory MetaTrader 5 account behind the bridge's Terminal
// interface, for the executor's tests. It answers every Terminal operation the way the
// bridge does over a linked expert (the same fixed errors, the same too-old gates by expert
// version, TradeError refusals with the broker's codes), keeps a paper account (hedging or
// netting), and writes every request into a log that tests read back.
//
// What it models:
//  - Account: balance, equity (balance plus floating results), margin, the server clock
//    (the injected clock plus a server offset). Account() is empty until PushAccount.
//  - Symbols: symbol details and quote; Quote() moves the price, fills resting limit and stop
//    orders, closes positions at their stop or target and reached levels, and queues the
//    expert's FILLED, PARTIAL, CLOSED and CANCELED events.
//  - Refusals as a broker gives them: a market order whose stop or target lies on the wrong
//    side of the price or inside the stops level is refused with 10016 "invalid stops"; a
//    limit or stop order on the wrong side of the price, or inside the stops level, with
//    10015 "invalid price"; a stop move on the wrong side with 10016. Unknown symbols give
//    "unknown symbol <name>"; an unknown position "no such position".
//  - Netting: one position per symbol; a market order in the same direction adds to it, in
//    the other direction reduces, closes or turns it.
//  - Expert version (SetVersion): kinds newer than it fail at once with ErrExpertTooOld, a
//    stop order before 1.19 with the bridge's "stop orders need …" text.
//  - Scripted trouble: Refuse (a TradeError, once or for ever), Fail (any error), Stall (the
//    request waits until its context ends, then fails as the bridge does; a request without
//    a deadline fails at once with ErrNoDeadline so that a test sees the missing limit),
//    SetLinked(false) (every request fails with bridge::ErrNoExpert), DropMidRequest (the
//    next request of a kind fails with bridge::ErrExpertGone, and the link is down after).
//
// Events are queued, not delivered: a test hands them to the executor with Pump() on its
// own thread, so no event arrives while a request of the executor is in flight (as the
// bridge's single event task never runs an event inside a request of the same caller).
//
// Thread-safe: one mutex guards everything; it is never held while an event sink runs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "bridge/terminal.h"
#include "wire/msg.h"

namespace kvn::fake {

// A request sent without a deadline to a stalled kind.
inline const Error ErrNoDeadline = Error::Fixed("fake terminal: request without a deadline");

// One request as the log keeps it: the protocol kind ("ORDER", "CANCEL", "GET_SPEC", ...),
// its main arguments as text, and whether its context carried a deadline.
struct Request {
  std::string Kind;
  std::map<std::string, std::string> Args;
  bool Deadline = false;
};

class FakeTerminal final : public bridge::Terminal, public bridge::TickFinder {
 public:
  explicit FakeTerminal(const Clock& clock);

  // --- the account ---
  void SetVersion(std::string version);  // the expert's version, "1.24" by default
  void SetNetting(bool netting);
  void SetBalance(double balance);
  void SetServerOffset(std::chrono::seconds ahead);  // how far the server clock leads
  // Makes the account known (as a pushed ACCOUNT line does).
  void PushAccount();
  void SetLinked(bool linked);

  // --- the market ---
  void AddSymbol(const wire::SymbolSpec& spec, double bid, double ask);
  void Quote(const std::string& symbol, double bid, double ask);
  void SetBars(const std::string& symbol, std::vector<wire::Bar> bars);
  // Adds a position or order as if it stood in the account already (opened by hand, by
  // another profile or before a restart). A ticket of 0 gets a new one; returns the ticket.
  std::uint64_t AddPosition(wire::Position p);
  std::uint64_t AddOrder(wire::Order o);

  // --- scripted trouble ---
  // After `skip` requests of `kind` pass, the next `times` (-1: all) are refused with a
  // TradeError.
  void Refuse(const std::string& kind, std::int64_t code, std::string msg, int times = -1,
              int skip = 0);
  void Fail(const std::string& kind, Error err, int times = -1);
  void Stall(const std::string& kind, bool on = true);
  void DropMidRequest(const std::string& kind);

  // --- what happened ---
  std::vector<Request> Log() const;
  // The requests of one kind, in order.
  std::vector<Request> Log(std::string_view kind) const;
  void ClearLog();
  std::vector<wire::Position> OpenPositions() const;
  std::vector<wire::Order> OpenOrders() const;
  // Hands every queued event to `sink`, in order, on the calling thread; returns how many.
  int Pump(const std::function<void(const wire::Msg&)>& sink);
  std::vector<wire::Msg> QueuedEvents() const;

  // --- bridge::Terminal ---
  std::optional<bridge::AccountState> Account() override;
  std::optional<bridge::AccountState> AccountNow(const Context& ctx) override;
  Result<std::vector<bridge::Bar>> Bars(const Context& ctx, std::string_view symbol,
                                        std::int64_t from, std::int64_t max) override;
  Status CancelOrder(const Context& ctx, std::uint64_t ticket) override;
  Status ClosePartial(const Context& ctx, std::uint64_t ticket, double lots) override;
  Status ClosePosition(const Context& ctx, std::uint64_t ticket) override;
  Result<bridge::ClosedPosition> Closed(const Context& ctx, std::uint64_t position) override;
  bool Levels() override;
  Status ModifyPosition(const Context& ctx, std::uint64_t ticket, double sl, double tp) override;
  bool Netting() override;
  Result<bridge::OrderResult> OpenOrder(const Context& ctx,
                                        const bridge::OrderRequest& req) override;
  Result<std::vector<bridge::Order>> Orders(const Context& ctx) override;
  Result<std::vector<bridge::Position>> Positions(const Context& ctx) override;
  Status SetLevels(const Context& ctx, std::uint64_t ticket,
                   const std::vector<bridge::Level>& levels) override;
  Result<bridge::SymbolSpec> Spec(const Context& ctx, std::string_view symbol) override;
  Result<wire::Tick> Tick(const Context& ctx, std::string_view symbol) override;
  bool TakeEventsLost() override;
  // --- bridge::TickFinder ---
  Result<bridge::PastPrice> TickAt(const Context& ctx, std::string_view symbol,
                                   std::int64_t at_ms) override;

  // Marks that events were lost (TakeEventsLost answers true once).
  void LoseEvents();

 private:
  struct Sym {
    wire::SymbolSpec spec;
    double bid = 0, ask = 0;
    std::vector<wire::Bar> bars;
  };
  struct Pos {
    wire::Position p;
    std::vector<bridge::Level> levels;
  };
  struct Script {
    enum class What { kRefuse, kFail, kStall, kDrop } what = What::kRefuse;
    std::int64_t code = 0;
    std::string msg;
    std::optional<Error> err;
    int times = -1;
    int skip = 0;
  };

  // Logs the request and applies the link state, version gate and scripts; an error ends
  // the request. Takes mu_ itself, and releases it while a stalled request waits.
  Status begin(const Context& ctx, std::string_view kind, std::map<std::string, std::string> args,
               int major, int minor);

  // With mu_ held.
  std::int64_t serverSecondsLocked() const;
  double profitLocked(const wire::Position& p, double price) const;
  double exitPriceLocked(const wire::Position& p) const;
  void closeLocked(std::uint64_t ticket, double price, const std::string& reason);
  void fillLocked(const wire::Order& o, double price);
  // Closes `lots` of a position at `price` and queues its PARTIAL event.
  void partLocked(std::uint64_t ticket, double lots, double price, std::uint64_t order,
                  const std::string& role);
  void moveLocked(const std::string& symbol);
  bridge::AccountState accountLocked() const;

  const Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::string version_ = "1.24";
  bool netting_ = false;
  bool linked_ = true;
  bool pushed_ = false;
  bool lost_ = false;
  double balance_ = 10000;
  std::chrono::seconds offset_{0};
  std::map<std::string, Sym, std::less<>> symbols_;
  std::map<std::uint64_t, Pos> positions_;
  std::map<std::uint64_t, wire::Order> orders_;
  std::map<std::uint64_t, bridge::ClosedPosition> closed_;
  std::uint64_t next_ticket_ = 5000;
  std::map<std::string, std::deque<Script>, std::less<>> scripts_;
  std::map<std::string, bool, std::less<>> stalled_;
  std::vector<Request> log_;
  std::deque<wire::Msg> events_;
};

}  // namespace kvn::fake
