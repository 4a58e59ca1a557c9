// The trade executor of one profile (kvn::executor): turns parsed signals into orders in one
// MetaTrader 5 account through the bridge's Terminal and manages what they become.
//
// Owns: the books in memory (waiting entries, ladder groups, who owns each ticket, the
// trading day's figures, the funded-account marks, the symbol-details cache, the
// near-duplicate window) and nothing on disk. What the rest of the program must learn leaves
// through the hooks (`Hooks`), filled by the supervisor when it builds the profile; what the
// executor must learn from the journal comes in through the asking hooks. The risk engine is
// called as pure functions.
//
// Callers: the listening pipeline (HandleLifting, DryRun, Preview, NearDupe, OffList, Takes,
// LedgerSymbol, PriceOf, Instructed), the supervisor (SetConfig, SetAliases, SetAccount,
// LedgerFilled, the read-outs), the window (SpecOf, WordsFor, Resting, RestingOf,
// CancelResting, read-outs), the supervisor's close hook (ClosedByInstruction).
//
// Locks. `mu_` guards every book and the settings. Placing and judging hold it for their
// whole run, terminal requests included, so one profile places one signal at a time; every
// terminal request made under it carries a deadline (kCallLimit unless the step names its
// own), so a stalled expert holds the executor for a bounded time and then fails the signal
// with the bridge's "did not answer in time". The asking hooks (SignalOf, Ledger, OpenLegs,
// SourceNet, DayOpen, DayLine, StraddleOf, ExitOf) are called with `mu_` held and must not
// call back into the executor; the telling hooks (On…) and RunnerLeg are called with `mu_`
// released. `ladder_apply_` serialises the stop moves and closes sent on the executor's own
// initiative; it is taken before `mu_`, never while `mu_` is held. `gate_mu_` guards the
// trade-ledger gate only. `aliases_` and `lists_` are replaced whole by atomic stores and
// read without a lock; `instructed_` has a lock of its own (`instructed_mu_`), taken alone.
//
// Every public operation may be called from any thread. Operations ending in "Locked"
// expect `mu_` held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/task.h"
#include "bridge/terminal.h"
#include "config/config.h"
#include "executor/manage.h"
#include "risk/prices.h"
#include "risk/records.h"
#include "signal/signal.h"
#include "wire/records.h"

namespace kvn::executor {

// The limit of a terminal request made under the executor's lock when its step names none.
inline constexpr Duration kCallLimit = std::chrono::seconds(5);

// Fixed failures of the executor.
inline const Error ErrNoAccount = Error::Fixed("no account snapshot from the EA yet");
inline const Error ErrNotResting = Error::Fixed("not a waiting order of this app");

// One order the executor placed (or found in the terminal).
struct Placement {
  std::uint64_t Ticket = 0;  // 0 for a take-profit level held by the expert
  risk::OrderType Type;      // "market", "limit", "stop", "level" or "exit"
  double Lots = 0;
  double Price = 0;  // as the terminal reported it, else the planned entry
  double SL = 0;
  double TP = 0;
  std::string Role;
  std::uint64_t Position = 0;  // the position an exit belongs to; 0 for entries

  friend bool operator==(const Placement&, const Placement&) = default;
};

// What a caller relaxes when it places or judges a signal.
struct Lift {
  bool Concurrent = false;
  bool Opposite = false;
  bool Sizing = false;  // placing anyway with Plan
  double AtMost = 0;    // the lots the user saw; 0 for no bound
  risk::Plan Plan;
};

// The result of handling or judging one signal.
struct Outcome {
  risk::Decision Decision;
  std::vector<Placement> Placed;
  std::string Group;
  std::optional<config::Risk> Settings;
  std::optional<config::Source> Listener;
  std::optional<config::Symbols> Symbols;
  std::string Symbol;
  std::optional<signal::Signal> ReadAs;
  double Pip = 0;
  std::vector<risk::Order> Waiting;
  std::vector<risk::Plan> Anyway;
};

// The entry was placed but its take-profits could not be put in place. The error carrying
// it has the wrapped error's text and unwraps to it.
struct TargetsError {
  Error Err;
};
Error NewTargetsError(Error err);

// A position the app closes on a message's instruction.
struct Instruction {
  bool TV = false;       // the listener is a TradingView alert source
  std::string Listener;  // the listener's label
};

// --- journal records the asking hooks answer with ---

// One signal placed since a moment, as the journal replays it.
struct PlacedSignal {
  std::string Signal;  // group
  std::string Source;  // listener id
  std::string Symbol;  // broker symbol
  std::string Side;
  std::optional<double> Entry;
  std::optional<double> SL;
  std::vector<double> TPs;
  TimePoint At{};  // when it was placed, local clock
};

// The journal's figures since a moment.
struct Replay {
  int Trades = 0;
  std::map<std::string, int> PerSrc;
  double Net = 0;
  double Loss = 0;
  std::vector<PlacedSignal> Placed;
};

// One open leg of the journal's live signals.
struct OpenLeg {
  std::string Signal;
  std::string Source;
  std::uint64_t Position = 0;
  TimePoint Since{};
  bool Unfilled = false;
};

// The runner leg (the leg without a take-profit) of a position.
struct RunnerLeg {
  std::string Signal;
  std::string Source;
  double InitialSL = 0;
  TimePoint Opened{};
};

// The hooks the supervisor fills. Each may be empty; a missing answer counts as unknown,
// nothing or zero. The asking hooks run with the executor's lock held and must not call
// back into it; the telling hooks (On…) and RunnerLeg run with it released.
struct Hooks {
  std::function<std::pair<std::string, std::string>(std::uint64_t ticket)> SignalOf;
  std::function<Replay(TimePoint since)> Ledger;
  std::function<std::vector<OpenLeg>()> OpenLegs;
  std::function<std::pair<double, double>(const std::string& source, TimePoint since)> SourceNet;
  std::function<double(const std::string& day_key, double equity)> DayOpen;
  std::function<double(const std::string& day_key, const std::string& line, double result)> DayLine;
  std::function<std::optional<executor::RunnerLeg>(std::uint64_t position)> RunnerLeg;
  std::function<void(const std::string& group, std::uint64_t position, double sl,
                     const std::optional<Error>& err)>
      OnLadderMove;
  std::function<void(const std::string& group, std::uint64_t order, std::uint64_t position,
                     double price)>
      OnFill;
  std::function<void(const std::string& group, std::uint64_t order, double price, Duration waited)>
      OnEscalated;
  std::function<void(const std::string& group, std::uint64_t position, const std::string& symbol,
                     double profit, double price, const std::string& reason, TimePoint at)>
      OnClose;
  std::function<void(const std::string& group, std::uint64_t order, const std::string& reason)>
      OnCancel;
  std::function<std::string(const std::string& group)> StraddleOf;
  std::function<std::optional<std::pair<std::string, std::uint64_t>>(std::uint64_t order)> ExitOf;
  std::function<void(const std::string& group, std::uint64_t order, std::uint64_t position,
                     const std::string& symbol, double profit, double price, double lots)>
      OnPartial;
  std::function<void(const std::string& group, std::uint64_t position, const std::string& role,
                     const std::string& symbol, double profit, double price, double lots)>
      OnLevel;
  std::function<void(const std::string& group, const std::vector<Placement>& placed)> OnExits;
  std::function<void(const std::string& group, const std::string& symbol, const std::string& side,
                     const Error& err)>
      OnExitsFailed;
  // Waiting-limit sweep, reconciliation and restoring the books: told the first time a
  // position or order that must not stay could not be closed or cancelled (kExposedNaked:
  // the position a late netting exit opened; kExposedOtherSide: the waiting order of a
  // straddle's other side), with its symbol and the terminal's error. Every sweep tries
  // again until it is gone; the supervisor posts an urgent notice ("notice.exposed_" and
  // `what`: symbol, ticket, the error's wording).
  std::function<void(const std::string& group, std::string_view what, std::uint64_t ticket,
                     const std::string& symbol, const Error& err)>
      OnExposed;
};

// What OnExposed names.
inline constexpr std::string_view kExposedNaked = "naked_position";
inline constexpr std::string_view kExposedOtherSide = "straddle_side";

// The day read-out.
struct Day {
  double Net = 0;
  double Lost = 0;
  double LossLimit = 0;
  double Target = 0;
  std::int64_t Start = 0;  // Unix seconds, 0 before the first rollover
};

// The current price of a listener's symbol for the webhook hand-over.
struct HookPrice {
  std::string Symbol;
  double Bid = 0;
  double Ask = 0;
  std::int64_t Digits = 0;
};

// A terminal pending order as the window shows it.
struct RestingOrder {
  wire::Order Order;
  bool Exit = false;
  std::int64_t ExpiresIn = 0;  // whole seconds until the app cancels it; 0 when it does not

  friend bool operator==(const RestingOrder&, const RestingOrder&) = default;
};

// The result of placing: the outcome, and the error that ended the placement (OK when it
// ran to its end). After an order error the outcome holds what was placed and booked.
struct Handled {
  executor::Outcome Outcome;
  Status Err;
};

// The moment of a dry run: the server's clock and the local clock (zero: now) and the prices
// then (Bid not above 0: the terminal's current prices).
struct ReplayAt {
  TimePoint At{};
  TimePoint Local{};
  double Bid = 0;
  double Ask = 0;
};

// What a previewed plan would put at stake.
struct Exposure {
  double AtRisk = 0;
  bool NoStop = false;
  std::string Currency;
  double Equity = 0;
  double MarginPct = 0;  // -1 when it cannot be worked out
  friend bool operator==(const Exposure&, const Exposure&) = default;
};

// Told of each order the terminal accepted and of the number of orders the plan holds.
using PlacedHook = std::function<void(const Placement&, int)>;

// How the executor is built: the terminal and clock it works with, the profile's effective
// configuration (its top-level trading switch, risk, symbols and listeners), the hooks and
// the logger (none: nothing is logged).
struct Build {
  bridge::Terminal* Term = nullptr;
  const kvn::Clock* Clock = &SystemClock::Instance();
  config::Config Config;
  executor::Hooks Hooks;
  log::Logger* Log = nullptr;
  // The computer zone's offset from UTC at a moment (the risk engine reads local hours and
  // days through it); none: UTC.
  std::function<std::chrono::seconds(TimePoint)> LocalOffset;
  // Arms the trade-ledger gate at building (AwaitLedger).
  bool AwaitLedger = false;
};

// One ladder leg (see ladder.cpp).
struct LadderLeg {
  std::uint64_t position = 0;
  double tp = 0;
  double sl = 0;
  bool closed = false;
  bool exit = false;
};

// One stop move to send.
struct LadderMove {
  std::string group;
  std::uint64_t position = 0;
  double sl = 0;
  double tp = 0;
  friend bool operator==(const LadderMove&, const LadderMove&) = default;
};

// A stop move the broker refused because the price had already passed the new stop.
struct LadderCrossed {
  double Price = 0;
  bool Closed = false;
  std::optional<Error> Err;
};
Error NewLadderCrossed(LadderCrossed c);

// A stop move the broker refused for its distance from the price.
struct LadderTooClose {
  bool Moved = false;
  double SL = 0;
};
Error NewLadderTooClose(LadderTooClose c);

// The stop rule of a ladder: the new stop after `rung` was reached, and whether the rule
// gives one. Modes "behind_tp", "breakeven", "trail_step", "tp_minus_pips"; others none.
std::pair<double, bool> NextLadderSL(std::string_view mode, bool buy, double entry, double rung,
                                     const std::vector<double>& ladder, double pip,
                                     std::int64_t trail_pips, std::int64_t cushion,
                                     std::int64_t from_tp);
// The take-profits of `tps` that no leg carries (`taken`), nearest to the entry first.
std::vector<double> UntakenRungs(bool buy, const std::vector<double>& tps,
                                 const std::vector<double>& taken, bool runner);
// Sorts rungs nearest to the entry first: ascending for a buy, descending for a sell.
void SortRungs(bool buy, std::vector<double>& rungs);

class Executor {
 public:
  explicit Executor(Build b);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // Waits for the tasks it started (cancelling a straddle's other side, ladder moves).
  ~Executor();

  // --- trade-ledger gate ---
  void AwaitLedger();
  void LedgerFilled();

  // --- settings ---
  void SetConfig(config::Config cfg);
  void SetAliases(const std::map<std::string, std::string>& aliases);
  void SetAccount(std::string key, TimePoint since);

  // --- read-outs ---
  risk::PropState Prop();
  // (waiting orders, the day's trades, the day's loss)
  std::tuple<int, int, double> Snapshot();
  executor::Day Day();
  TimePoint DayStart();
  std::pair<Duration, bool> ServerOffset();

  // --- placing ---
  Handled Handle(const Context& ctx, const signal::Signal& s);
  // `hook`, when set, is told of every order the terminal accepted (exits of a netting entry
  // included), with the number of orders the plan holds.
  Handled HandleLifting(const Context& ctx, const signal::Signal& s, const Lift& lift,
                        const PlacedHook& hook = {});
  // Judge without trading (no gate, nothing placed, booked or started): as of the replay's
  // moment and prices, or now.
  Handled DryRun(const Context& ctx, const signal::Signal& s, const ReplayAt& at);
  // Judge now under the lift, with what the plan would put at stake.
  std::pair<Handled, executor::Exposure> Preview(const Context& ctx, const signal::Signal& s,
                                                 const Lift& lift);
  // What the terminal holds of `symbol` placed since `since` (local clock), and the open
  // price of every position. Takes no lock.
  Result<std::pair<std::vector<Placement>, std::map<std::uint64_t, double>>> OnTerminal(
      const Context& ctx, std::string_view symbol, TimePoint since);
  // The group of the newest placement the signal nearly repeats, and whether exactly.
  std::pair<std::string, bool> NearDupe(const Context& ctx, const signal::Signal& s);

  // --- symbols ---
  bool Takes(const Context& ctx, std::string_view word, const config::Source& listener);
  std::string LedgerSymbol(const Context& ctx, std::string_view word, const std::string& listener);
  std::vector<std::string> WordsFor(std::string_view word);
  // The tickers named in the text, and whether every one is off the symbol lists.
  std::pair<std::vector<std::string>, bool> OffList(std::string_view text,
                                                    const std::vector<std::string>& listeners);

  // --- symbol details and prices ---
  Result<wire::SymbolSpec> SpecOf(const Context& ctx, std::string_view symbol);
  // (bid, ask, ok)
  std::tuple<double, double, bool> PriceAt(const Context& ctx, std::string_view symbol,
                                           TimePoint at);
  // The bars of the span, oldest first, with the error that stopped the reading (if any):
  // what was gathered before the error is kept.
  std::pair<std::vector<wire::Bar>, std::optional<Error>> History(const Context& ctx,
                                                                  std::string_view symbol,
                                                                  TimePoint from, TimePoint to);
  std::optional<HookPrice> PriceOf(const Context& ctx, const std::string& listener,
                                   std::string_view symbol);

  // --- open state and resting orders ---
  void Instructed(const std::vector<std::uint64_t>& positions, bool tv, const std::string& label);
  std::optional<Instruction> ClosedByInstruction(std::uint64_t position);
  Result<std::vector<RestingOrder>> Resting(const Context& ctx);
  std::vector<RestingOrder> RestingOf(const std::vector<wire::Order>& orders);
  Status CancelResting(const Context& ctx, std::uint64_t ticket);

  // --- expert events ---
  // Books one event of the expert (FILLED, PARTIAL, CLOSED, CANCELED; others are ignored):
  // takes the lock to change the books, releases it before the telling hooks run, and starts
  // the follow-on terminal work (stop moves, exits, the other side of a straddle) in tasks.
  // When the bridge reports dropped events, it starts a reconciliation task (Reconcile).
  // Called from the bridge's single event task.
  void HandleEvent(const wire::Msg& m);

  // --- Waiting-limit sweep, reconciliation and restoring the books ---
  // An escalation of an expired waiting order that the risk check refused.
  struct Refusal {
    std::string Signal;       // group
    std::uint64_t Order = 0;  // the expired order's ticket
    risk::Reason Reason;
  };
  // What one sweep did.
  struct SweepResult {
    std::vector<std::uint64_t> Cancelled;  // cancelled because their time was up
    std::vector<Placement> Escalated;      // market orders placed in their place
    std::vector<std::string> Notes;        // one line per problem met
    std::vector<Refusal> Refused;
  };
  // One leg of a held signal, as the journal keeps it.
  struct HeldLeg {
    risk::OrderType Type;  // "market", "limit", "stop", "exit" or "level"
    std::uint64_t Ticket = 0;
    std::uint64_t Position = 0;  // 0 when none
    std::string Role;
    double Entry = 0, SL = 0, TP = 0, Fill = 0;
    bool Filled = false;
    bool Closed = false;
  };
  // One open signal of the journal, handed back at start.
  struct Held {
    std::string Signal;  // id (the group)
    std::string Source;  // listener id
    std::string Symbol;
    bool Buy = false;
    double Entry = 0;
    double Pip = 0;
    config::TrailStopMode TrailMode;
    std::int64_t TrailPips = 0, TrailCushion = 0, TrailFrom = 0;
    double GroupTrail = 0;  // pips of the group's trailing stop; 0 for none
    std::vector<double> TPs;
    std::optional<signal::Manage> Manage;
    std::vector<HeldLeg> Legs;
    std::vector<risk::Order> Waiting;  // exits that wait for the entry's fill
  };

  // The housekeeping's sweep (every 30 seconds): reconciles the books with the terminal,
  // withdraws exits whose position is gone, tries again what could not be closed or
  // cancelled, cancels the waiting orders whose time is up and escalates those whose
  // listener asks for it. Holds the lock for its locked part, terminal requests included
  // (each under its own deadline); the telling hooks run after it is released. Without an
  // account snapshot (or its server time) it does nothing.
  SweepResult SweepLimits(const Context& ctx);
  // The sweep's reconciliation alone (no expiry), its notes logged as "reconcile". Runs as
  // a task of its own when the bridge reports dropped events.
  void Reconcile(const Context& ctx);
  // Rebuilds the alert management, exit plans, levels and ladder groups of the journal's
  // held signals, under the lock; talks to neither the terminal nor the journal. A restored
  // group replaces one of the same signal id.
  void Restore(const std::vector<Held>& held);
  // Test access, under the lock: the exits waiting for an entry's fill, and a position's
  // levels (role to level key).
  std::vector<risk::Order> WaitingExitsOf(std::uint64_t entry);
  std::map<std::string, std::uint64_t> LevelsOf(std::uint64_t position);

  // --- ladders ---
  void SweepRungs(const Context& ctx);
  // Sends the moves one by one under the ladder lock and tells OnLadderMove of each.
  void applyLadderMoves(const std::vector<LadderMove>& moves);

  // Joins the tasks started so far (for tests and shutdown).
  void Wait();

  // --- internal records (public for the tests of this module) ---
  struct SpecEntry {
    wire::SymbolSpec spec;
    TimePoint at{};
  };
  struct SymbolLists {
    config::Symbols symbols;
    std::map<std::string, config::Source> sources;
  };
  struct PendingLimit {
    std::uint64_t ticket = 0;
    std::string sourceID, symbol, side;
    double lots = 0, entry = 0, sl = 0, tp = 0;
    TimePoint placedAt{};
    Duration ttl{};
    std::string escalation;
    risk::Deviation dev;
    std::string straddle;
  };
  struct StraddleEntry {
    std::string side;
    TimePoint at{};
  };
  struct PlacedPos {
    std::string grp, symbol, side;
    std::optional<double> entry, sl;
    std::vector<double> tps;
    double pip = 0;
    TimePoint at{};
  };
  struct LadderGroup {
    bool buy = false;
    double entry = 0;
    double pipSize = 0;
    std::vector<double> ladder;
    std::string trailMode;
    std::int64_t trailPips = 0, cushion = 0, fromTP = 0;
    std::map<std::uint64_t, LadderLeg> legs;
    std::vector<double> touch;
    size_t reached = 0;
  };
  struct ExitOrder {
    std::string group, source, symbol;
    std::uint64_t position = 0;
    double tp = 0, lots = 0;
  };
  struct ExitPlan {
    std::string group, source, symbol, side;
    std::vector<risk::Order> exits;
  };
  struct OpenState {
    risk::OpenTally figures;
    int others = 0;
    std::vector<wire::Position> later;
  };
  struct Opposites {
    std::vector<std::uint64_t> positions;
    std::vector<std::uint64_t> orders;
    size_t size() const { return positions.size() + orders.size(); }
  };

  // Test access to books, under the lock.
  std::optional<LadderGroup> GroupOf(const std::string& group);
  std::vector<PendingLimit> Limits();
  std::string OwnerOf(std::uint64_t ticket);

 private:
  struct Call;  // a request context with the step's deadline

  // --- gate ---
  bool gatePending();
  void waitLedger(const Context& ctx);

  // --- logging ---
  void logf(log::Level l, std::string_view msg, std::initializer_list<log::Field> f);

  // --- placing (place.cpp) ---
  // Steps shared by placing and judging: listener, settings, keys, (placing: straddle),
  // symbol, account, (placing: rollover), priced symbol details, price (a dry run's own
  // prices when it has them) and typos. `done` is set when the signal ends there.
  // What the terminal showed for one decision: its positions and its pending orders in
  // liveOrders' form, read once with the price (glance) and counted by every step after.
  struct Shown {
    Result<std::vector<wire::Position>> positions = std::vector<wire::Position>{};
    Result<std::pair<std::vector<wire::Order>, bool>> orders =
        std::pair{std::vector<wire::Order>{}, true};
  };
  struct Prepared {
    std::optional<Handled> done;
    config::Source src;
    config::Risk settings;
    std::string msgKey, straddleKey, symbol;
    wire::AccountState account;
    TimePoint serverNow{};
    wire::SymbolSpec sp;
    wire::Tick tick;
    Shown shown;
    bool buy = true;
    double price = 0;
    signal::Signal s;
    std::vector<risk::Reason> front;
    std::optional<signal::Signal> readAs;
  };
  Prepared prepareLocked(const Context& ctx, const signal::Signal& sig, bool placing,
                         const ReplayAt* replay);
  Handled handleLocked(const Context& ctx, const signal::Signal& s, const Lift& lift,
                       const PlacedHook& hook);
  risk::DailyState dailyFor(const config::Source& src);
  // The judging twin of handleLocked (judge.cpp): the outcome and the engine's input.
  std::pair<Handled, risk::Input> judgeLocked(const Context& ctx, const ReplayAt& at,
                                              const signal::Signal& s, const Lift& lift);
  void bookPlacedLocked(const std::string& group, const std::vector<double>& tps,
                        const std::string& side, const signal::Signal& s,
                        const wire::SymbolSpec& spec, TimePoint server_time,
                        const std::vector<Placement>& placed, const std::vector<LadderLeg>& legs,
                        const config::Risk& settings);
  std::vector<risk::Plan> anywayFor(const risk::Input& in, const risk::Decision& d,
                                    const Lift& lift);
  // The changed order after a 10015 refusal of a limit, a reason and whether to send again.
  std::tuple<risk::Order, risk::Reason, bool> limitAgain(const Context& ctx,
                                                         const signal::Signal& s,
                                                         const config::Source& src,
                                                         const wire::SymbolSpec& spec,
                                                         const risk::Order& o);
  std::vector<std::uint64_t> straddleEnteredLocked(const std::string& key, const std::string& side);
  void cancelOtherSide(std::vector<std::uint64_t> tickets);
  // Placements, ladder legs and the error of putting a one-position plan's take-profits in
  // place (targets.cpp).
  struct Targets {
    std::vector<Placement> placed;
    std::vector<LadderLeg> legs;
    std::optional<Error> err;
  };
  Targets placeTargetsLocked(const Context& ctx, const std::string& group,
                             const std::string& source, const std::string& symbol,
                             const std::string& side, std::uint64_t position,
                             const std::vector<risk::Order>& exits, const PlacedHook& hook);
  Targets setLevelsLocked(const Context& ctx, std::uint64_t position,
                          const std::vector<risk::Order>& exits);
  Targets placeExitsLocked(const Context& ctx, const std::string& group, const std::string& source,
                           const std::string& symbol, const std::string& side,
                           std::uint64_t position, const std::vector<risk::Order>& exits,
                           const PlacedHook& hook);

  // --- events (events.cpp) ---
  void filled(const wire::Msg& m);
  void partial(const wire::Msg& m);
  void closed(const wire::Msg& m);
  void canceled(const wire::Msg& m);
  void levelClosed(std::uint64_t position, const std::string& role, const std::string& symbol,
                   double profit, double price, double lots);
  // Counts a close into the day when one of the tickets is this profile's; a final close of
  // a position counts once per day. Whether it counted.
  bool countCloseLocked(const std::vector<std::uint64_t>& tickets, double profit, bool final_close);
  void dropExitLocked(std::uint64_t ticket);
  void placePendingExits(const ExitPlan& plan, std::uint64_t position);
  void withdrawExits(const std::vector<std::uint64_t>& tickets);
  void closeNaked(const std::string& group, const std::string& symbol, std::uint64_t order,
                  std::uint64_t position);

  // --- Waiting-limit sweep, reconciliation and restoring the books (sweep.cpp,
  // reconcile.cpp, restore.cpp) ---
  // What the locked part of a sweep hands to the telling hooks.
  struct FillNote {
    std::string signal;
    std::uint64_t order = 0, position = 0;
    double price = 0;
    Duration waited{};  // 0 for a fill the reconciliation found
  };
  struct ExitsNote {
    std::string signal;
    std::vector<Placement> placed;
  };
  struct ExitsFailedNote {
    std::string signal, symbol, side;
    Error err;
  };
  struct CancelNote {
    std::string signal;
    std::uint64_t order = 0;
    std::string reason;
  };
  struct CloseNote {
    std::string signal;
    std::uint64_t position = 0;
    std::string symbol;
    double profit = 0, price = 0;
    std::string reason;
    TimePoint at{};  // local clock
    std::vector<LadderMove> moves;
    std::vector<std::uint64_t> exits;  // resting exits of the position to withdraw
  };
  struct Swept {
    SweepResult result;
    std::vector<CloseNote> closes;
    std::vector<FillNote> fills;  // missed fills, then escalations
    std::vector<ExitsNote> exits;
    std::vector<ExitsFailedNote> exitsFailed;
    std::vector<CancelNote> cancels;  // exit sweep, then expiries
  };
  // A position or order that must go and could not be closed or cancelled yet.
  struct Unsettled {
    std::string group;
    std::string_view what;  // kExposedNaked or kExposedOtherSide
  };
  Swept sweepLocked(const Context& ctx, bool expire);
  void tellSwept(Swept& s);
  void expireLocked(const Context& ctx, TimePoint now, const wire::AccountState& account, Swept& s);
  std::pair<std::optional<risk::Reason>, std::optional<Error>> escalationRefusalLocked(
      const Context& ctx, const PendingLimit& l, const std::string& group, TimePoint now,
      double price, const wire::AccountState& account, const wire::Tick& tick);
  void reconcileLimitsLocked(const Context& ctx, const std::vector<wire::Order>& orders,
                             TimePoint now);
  void reconcilePositionsLocked(const Context& ctx, TimePoint now, Swept& s);
  std::vector<CancelNote> sweepExitsLocked(const Context& ctx);
  bool adoptExitLocked(const wire::Order& o);
  // Tries again to close or cancel what is booked in `exposed_`; `listed` holds the
  // terminal's waiting orders when the sweep could list them.
  void retryExposedLocked(const Context& ctx, const std::optional<std::set<std::uint64_t>>& listed,
                          Swept& s);
  // Books a position or order that could not be closed or cancelled; true the first time.
  bool exposeLocked(std::uint64_t ticket, const std::string& group, std::string_view what);
  // Starts one reconciliation task unless one is already waiting to run.
  void reconcileSoon();
  void restoreLocked(const Held& h);
  // Puts an exit plan's take-profits in place for a position and adds the legs made to
  // the signal's ladder group, also when an error cut the placing short.
  Targets restPlanLocked(const Context& ctx, const ExitPlan& plan, std::uint64_t position);
  // Moves a waiting entry's ladder leg from its order ticket to its position ticket.
  void rekeyLegLocked(std::uint64_t order, std::uint64_t position);
  // Drops the legs of a position's levels still waiting, and the position's levels.
  void dropLevelsLocked(std::uint64_t position);

  // --- ladders (ladder.cpp) ---
  void recordLadderLocked(const std::string& group, bool buy, const std::vector<LadderLeg>& legs,
                          size_t waiting_exits, std::int64_t trail_pips, double entry, double pip,
                          const std::vector<double>& untaken, const std::string& mode,
                          std::int64_t cushion, std::int64_t from_tp);
  void addLadderLegsLocked(const std::string& group, const std::vector<LadderLeg>& legs);
  std::vector<LadderMove> onLadderCloseLocked(std::uint64_t key, bool at_tp);
  void ladderLegGoneLocked(std::uint64_t key);
  std::vector<LadderMove> ratchetLocked(const std::string& group, LadderGroup& g, double sl);
  std::vector<LadderMove> rungsReachedLocked(const std::string& group, LadderGroup& g, double open,
                                             double bid, double ask);
  bool ladderMoveCurrent(const LadderMove& m);
  std::optional<Error> ladderRefused(const Context& ctx, const LadderMove& m, const Error& err);
  Error nearestStop(const Context& ctx, const wire::Position& p, double tp, double price);

  // --- near duplicates (near_dupe.cpp) ---
  void recordPosLocked(const std::string& group, const std::string& symbol, const std::string& side,
                       std::optional<double> entry, std::optional<double> sl, double pip,
                       const std::vector<double>& tps, TimePoint at);

  // --- symbols (symbols.cpp) ---
  std::pair<std::string, bool> tickerIn(const config::Symbols& s, std::string_view word) const;
  // (broker symbol, refusal)
  std::pair<std::string, std::optional<risk::Reason>> resolveSymbol(const Context& ctx,
                                                                    std::string_view word,
                                                                    const config::Source& src);
  bool takes(const Context& ctx, const std::vector<std::string>& list, std::string_view mode,
             const std::string& up, const std::string& t);
  bool onList(const config::Symbols& s, const std::string& t,
              const std::vector<std::string>& list) const;
  bool listed(const Context& ctx, const std::vector<std::string>& list, const std::string& up,
              const std::string& t);
  std::shared_ptr<const std::map<std::string, std::string>> aliasTable() const;
  std::set<std::string> knownTickers() const;
  std::vector<std::string> namedIn(const config::Symbols& s, std::string_view text) const;
  bool readable(const config::Symbols& s, const std::set<std::string>& known,
                const std::string& entry) const;

  // --- symbol details (specs.cpp) ---
  Result<wire::SymbolSpec> spec(const Context& ctx, const std::string& symbol);
  Result<wire::SymbolSpec> pricedSpec(const Context& ctx, const std::string& symbol);

  // --- day (day.cpp) ---
  void rolloverLocked(const Context& ctx, TimePoint now);
  void primeWindowsLocked(const Context& ctx, TimePoint now,
                          const std::function<TimePoint(TimePoint)>& to_local);

  // --- open state (open_state.cpp) ---
  std::pair<std::string, std::string> ownerLocked(std::uint64_t ticket);
  void noteEntryLocked(const std::string& source, TimePoint at);
  // (orders, known)
  Result<std::pair<std::vector<wire::Order>, bool>> liveOrders(const Context& ctx);
  static Result<std::pair<std::vector<wire::Order>, bool>> liveOrders(
      Result<std::vector<wire::Order>> read);
  // The price, positions and pending orders of a decision: in one round trip when the
  // terminal is a Glancer, else one read after the other.
  std::pair<Result<wire::Tick>, Shown> glance(const Context& ctx, const std::string& symbol);
  // The positions, then (when they read) the pending orders, asked now.
  Shown shownNow(const Context& ctx);
  // The open state reads the terminal, or counts what a decision's glance showed; the
  // opposite legs are always counted from a glance.
  Result<OpenState> openStateAt(const Context& ctx, const std::string& group,
                                const std::string& source, const std::set<std::uint64_t>& leave,
                                TimePoint moment);
  Result<OpenState> openStateAt(const Shown& shown, const std::string& group,
                                const std::string& source, const std::set<std::uint64_t>& leave,
                                TimePoint moment);
  Result<Opposites> oppositeLocked(const Shown& shown, const std::string& source,
                                   const std::string& symbol, const std::string& side,
                                   const std::string& msg_key, TimePoint moment);
  Status closeOppositeLocked(const Context& ctx, const Opposites& o);
  bool isExitLocked(std::uint64_t ticket);

  // --- fixed at building ---
  bridge::Terminal& term_;
  bridge::TickFinder* finder_;
  bridge::Glancer* glancer_;
  const Clock& clock_;
  const Hooks hooks_;
  log::Logger* log_;
  const std::function<std::chrono::seconds(TimePoint)> localOffset_;

  // --- lock-free ---
  std::atomic<std::shared_ptr<const std::map<std::string, std::string>>> aliases_;
  std::atomic<std::shared_ptr<const SymbolLists>> lists_;
  std::mutex instructed_mu_;
  std::map<std::uint64_t, Instruction> instructed_;  // guarded by instructed_mu_

  // --- the trade-ledger gate, guarded by gate_mu_ ---
  std::mutex gate_mu_;
  std::condition_variable_any gate_cv_;
  bool ledger_armed_ = false;
  bool ledger_open_ = false;
  TimePoint ledger_since_{};

  std::mutex ladder_apply_;

  // --- guarded by mu_ ---
  std::mutex mu_;
  config::Risk risk_;
  config::Symbols symbols_;
  std::map<std::string, config::Source> sources_;
  bool trading_ = false;
  std::map<std::string, SpecEntry> specMemo_;
  std::map<std::string, TimePoint> noTick_;
  risk::DailyState daily_;
  std::set<std::uint64_t> countedToday_;  // positions whose close counted into `daily_`
  risk::PropState prop_;
  std::string dayKey_;
  std::string accountKey_;
  TimePoint accountSince_{};
  std::string day_;
  TimePoint dayStart_{};
  TimePoint lastEntry_{};
  std::map<std::string, TimePoint> lastEntryBy_;
  std::string lastEntrySignal_;
  std::vector<PlacedPos> recentPos_;
  std::map<std::uint64_t, PendingLimit> limits_;
  // Waiting-limit sweep, reconciliation and restoring the books.
  TimePoint closedRetryAt_{};                       // server clock
  std::map<std::uint64_t, TimePoint> closedAskAt_;  // server clock
  std::map<std::uint64_t, Unsettled> exposed_;      // ticket to what must still go
  std::atomic<bool> reconcileQueued_{false};        // lock-free
  std::map<std::uint64_t, bool> otherSideFilled_;
  std::map<std::string, StraddleEntry> straddleIn_;
  std::map<std::string, LadderGroup> groups_;
  std::map<std::uint64_t, std::string> posGroup_;
  std::map<std::uint64_t, std::string> legSignal_;
  std::map<std::uint64_t, std::string> legSource_;
  std::map<std::uint64_t, std::string> legMessage_;
  std::map<std::uint64_t, ExitOrder> exits_;
  std::map<std::uint64_t, std::map<std::string, std::uint64_t>> levels_;
  std::map<std::uint64_t, ExitPlan> pendingExits_;
  std::map<std::string, signal::Manage> alertManage_;

  TaskGroup tasks_;

  // --- Follow-ups, heads-ups, runners and the day and funded-account guards ---
  // (followup.cpp, headsup.cpp, runner.cpp, guards.cpp)
 public:
  // Called by the listening pipeline (follow-ups), the housekeeping loop (the runner sweep
  // every 10 s, then the guards every 2 s and on each fresh snapshot while Guards()) and by
  // placing itself (heads-ups).
  //
  // Carries out a follow-up on one signal's trades; never fails as a call: every refusal is
  // a reason in the result. "sl", "tp", "breakeven", "close" and "cancel" take no executor
  // lock (heads-up completion calls "sl" and "tp" with `mu_` held); "trail" and the exits
  // withdrawn after a partial close take `mu_` for the books only. Every terminal request
  // carries kCallLimit on top of the caller's context.
  FollowupResult ApplyFollowup(const Context& ctx, const FollowupTarget& t,
                               const FollowupAction& a);
  // One pass of runner management, alert management and group trailing over the open
  // positions; one event per action, in the positions' order. Takes `mu_` and
  // `ladder_apply_` itself, never both at once; every terminal request carries kCallLimit.
  std::vector<RunnerEvent> SweepRunners(const Context& ctx, TimePoint now);
  // Whether the funded-account guard, the day guard, or either has anything to watch.
  bool GuardsProp();
  bool GuardsDay();
  bool Guards();
  // The funded-account guard: the floor reached and what its close-out did, or none.
  // `seen`: the expert's latest snapshot when fresh, else none. The guards measure and touch
  // only trades this profile owns (its books, else the journal through SignalOf).
  std::optional<PropBreach> GuardProp(const Context& ctx, const std::optional<Seen>& seen);
  // The daily-line guard: the account's lines first, then the listeners' by id.
  std::vector<DayBreach> GuardDay(const Context& ctx, const std::optional<Seen>& seen);

  struct GroupTrail {
    std::string signal;
    double pips = 0;
    double best = 0;
  };
  struct HeadsUp {
    std::string group, source, symbol, side;
    double entry = 0;
    std::vector<std::uint64_t> tickets;
    TimePoint until{};
  };
  // Test access, under the lock.
  std::optional<GroupTrail> GroupTrailOf(std::uint64_t position);
  std::vector<HeadsUp> HeadsUps();

 private:
  // --- follow-ups (followup.cpp) ---
  struct Nearest {
    bool ok = false;
    double ref = 0, stop = 0, target = 0;
  };
  void closeForFollowup(const Context& ctx, const FollowupTarget& t, FollowupResult& r);
  void cancelForFollowup(const Context& ctx, const FollowupTarget& t, FollowupResult& r);
  void trailForFollowup(const FollowupTarget& t, const FollowupAction& a, FollowupResult& r);
  void modifyForFollowup(const Context& ctx, const FollowupTarget& t, const FollowupAction& a,
                         FollowupResult& r);
  void closePartForFollowup(const Context& ctx, double fraction, double lots,
                            const FollowupTarget& t, FollowupResult& r);
  Nearest nearestLevels(const Context& ctx, const std::string& symbol, bool buy);
  bool holds(const Context& ctx, std::uint64_t ticket, double sl, double tp);
  double fromEntry(const Context& ctx, bool buy, const std::string& kind, double pips,
                   double pip_points, const wire::Position& p);
  void withdrawTakenExits(const Context& ctx, FollowupResult& r, std::uint64_t position, bool buy,
                          double closed, double left);

  // --- heads-ups (headsup.cpp) ---
  static std::optional<HeadsUp> headsUpOf(const std::vector<Placement>& placed,
                                          const std::string& group, const std::string& symbol,
                                          const std::string& side, const risk::Decision& d,
                                          const config::Source& src, std::optional<double> entry,
                                          TimePoint now);
  void keepHeadsUpLocked(TimePoint now, HeadsUp h);
  std::optional<HeadsUp> headsUpForLocked(const wire::SymbolSpec& details, const signal::Signal& s,
                                          const config::Source& src, TimePoint now);
  // (waiting tickets, filled tickets)
  Result<std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> waitingAndFilled(
      const Context& ctx, const HeadsUp& h);
  risk::Decision completeFilledLocked(const Context& ctx, const std::vector<std::uint64_t>& filled,
                                      const HeadsUp& h, const signal::Signal& s,
                                      const config::Risk& settings,
                                      const wire::SymbolSpec& details);

  // --- guards (guards.cpp) ---
  bool worth(const std::optional<Seen>& seen, const config::AtDayLine& at,
             const std::string& listener);
  void closeOpen(const Context& ctx, Closing& c, const config::AtDayLine& at,
                 const std::string& listener);
  // Tells OnCancel of the orders a close-out deleted; no lock held.
  void tellCancels(const Closing& c);
  // Whether the ticket is this profile's and, with a listener given, that listener's.
  bool belongs(std::uint64_t ticket, const std::string& listener);
  std::string signalOfTicket(std::uint64_t ticket);
  bool isExit(std::uint64_t ticket);
  struct DayWatch {
    std::string line, source, named;
    double limit = 0;
    config::AtDayLine at;
  };
  std::vector<DayWatch> dayWatchesLocked();
  void holdLineLocked(const std::string& line, const std::string& listener, double result);
  double dayLineLocked(const std::string& key, double value);

  // guarded by mu_
  std::vector<HeadsUp> headsUps_;
  std::map<std::uint64_t, GroupTrail> groupTrail_;
  std::map<std::uint64_t, TimePoint> runnerAt_;
  std::map<std::uint64_t, double> runnerBest_;
  std::map<std::uint64_t, double> manageBest_;
  std::set<std::uint64_t> unplanned_;
  bool propFailing_ = false;
  TimePoint propFailedAt_{};
  bool dayFailing_ = false;
  TimePoint dayFailedAt_{};
};

// A new group id: the clock's Unix nanoseconds in base 36 followed by three secure random
// bytes read as one number in base 36, unpadded.
std::string groupID(const Clock& clock);
// The same from given parts (for tests).
std::string groupIDFrom(TimePoint at, std::uint32_t random24);

// Whether an error is the broker's refusal of a symbol it does not list.
bool unknownSymbol(const Error& err);
// The canonical form of a symbol word: trimmed, upper-cased, without blanks, "-", "_", "/".
std::string canonWord(std::string_view word);
// The currency pair a word names (six letters, both halves currency codes), or "".
std::string pairOf(std::string_view word);
// The server's clock reading as a point in time (Unix seconds, UTC).
TimePoint serverTime(std::int64_t seconds);

}  // namespace kvn::executor
