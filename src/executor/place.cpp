// Placing a signal: HandleLifting and its steps under the executor's lock, booking what went
// in, the refusal handling of market and limit orders, and what a cut-short placement left
// in the terminal.
#include <algorithm>
#include <cmath>

#include "bridge/server.h"
#include "config/routing.h"
#include "executor/executor.h"
#include "executor/internal.h"
#include "risk/anyway.h"
#include "risk/evaluate.h"
#include "wire/pip.h"

namespace kvn::executor {

namespace {

// Trade error codes compared through tradeCode. The first lets a market entry be evaluated once
// more at a fresh price; the second sends a refused limit to limitAgain.
constexpr std::int64_t kInvalidStops = 10016;
constexpr std::int64_t kInvalidPrice = 10015;
// Straddle entries older than kStraddleMemory are pruned whenever a new one is recorded.
// kOtherSideLimit bounds the background cancel of a straddle's other side.
constexpr Duration kStraddleMemory = std::chrono::hours(24);
constexpr Duration kOtherSideLimit = std::chrono::seconds(15);

// Builds a decision whose action is skip and which carries the one given reason.
risk::Decision skipWith(risk::Reason r) {
  risk::Decision d;
  d.Action = std::string(risk::kSkip);
  d.Reasons.push_back(std::move(r));
  return d;
}

// True only when err is a bridge TradeError that carries exactly this code.
bool tradeCode(const Error& err, std::int64_t code) {
  const auto* te = As<bridge::TradeError>(err);
  return te != nullptr && te->Code == code;
}

// The front reasons go ahead of the existing ones, and both keep their own order.
void prepend(std::vector<risk::Reason>& reasons, const std::vector<risk::Reason>& front) {
  reasons.insert(reasons.begin(), front.begin(), front.end());
}

}  // namespace

Handled Executor::Handle(const Context& ctx, const signal::Signal& s) {
  return HandleLifting(ctx, s, Lift{});
}

// waitLedger runs before mu_ is taken; everything after it runs under mu_. A copy of symbols_ is
// attached only when the outcome carries a listener.
Handled Executor::HandleLifting(const Context& ctx, const signal::Signal& s, const Lift& lift,
                                const PlacedHook& hook) {
  waitLedger(ctx);
  std::lock_guard g(mu_);
  Handled h = handleLocked(ctx, s, lift, hook);
  if (h.Outcome.Listener) h.Outcome.Symbols = symbols_;
  return h;
}

// Starts from a copy of daily_. The per-source net and loss maps are replaced by this source's
// single entry only when it has a daily loss or profit cap, a SourceNet hook is set and a day
// start is known.
risk::DailyState Executor::dailyFor(const config::Source& src) {
  risk::DailyState d = daily_;
  config::Caps caps = src.Caps();
  if ((caps.DailyLoss > 0 || caps.DailyProfit > 0) && hooks_.SourceNet &&
      dayStart_ != TimePoint{}) {
    auto [net, loss] = hooks_.SourceNet(src.id, dayStart_);
    d.NetPerSrc = {{src.id, net}};
    d.LossPerSrc = {{src.id, loss}};
  }
  return d;
}

// A lift that already carries sizing gets no further anyway plans.
std::vector<risk::Plan> Executor::anywayFor(const risk::Input& in, const risk::Decision& d,
                                            const Lift& lift) {
  if (lift.Sizing) return {};
  return risk::AnywayPlans(in, d);
}

// Runs steps 1 to 10, which placing and replay share. Each early exit sets p.done: a skip comes
// with OkStatus, while an account, spec or tick failure comes with an error and an empty outcome.
// With placing false, the straddle check and the day rollover are skipped. A replay with a
// positive Bid replaces the live bid and ask.
Executor::Prepared Executor::prepareLocked(const Context& ctx, const signal::Signal& sig,
                                           bool placing, const ReplayAt* replay) {
  Prepared p;
  Outcome out;
  // 1. Listener.
  auto srcIt = sources_.find(sig.SourceID);
  if (srcIt == sources_.end()) {
    out.Decision = skipWith(risk::MakeReason("reason.unknown_source", sig.SourceID));
    p.done = Handled{std::move(out), OkStatus()};
    return p;
  }
  config::Source src = srcIt->second;
  // 2. Settings.
  config::Risk settings = src.Rules(risk_);
  if (config::IsTradingView(src)) {
    // Alert lots win over an alert risk percent, and neither is applied unless alert_size is set.
    if (src.alert_size && sig.Lots > 0) {
      settings.sizing_mode = "fixed_lots";
      settings.fixed_lots = sig.Lots;
      settings.fixed_lots_for = "per_signal";
    } else if (src.alert_size && sig.RiskPercent > 0) {
      settings.sizing_mode = "risk_percent";
      settings.risk_percent = sig.RiskPercent;
    }
    // An alert's MaxSpread only tightens the setting. Settings 30 with alert 25.2 give a cap of
    // 26, so 26 is used. Settings 20 stay 20. Settings 0 take 26. The min with 1e15 keeps the cast
    // in range.
    if (sig.MaxSpread > 0) {
      auto cap = static_cast<std::int64_t>(std::ceil(std::min(sig.MaxSpread, 1e15)));
      if (settings.max_spread_points == 0 || settings.max_spread_points > cap) {
        settings.max_spread_points = cap;
      }
    }
  }
  auto settled = [&](Outcome o) {
    o.Settings = settings;
    o.Listener = src;
    return o;
  };
  // 3. Keys.
  std::string msgKey = sig.MsgID != 0 ? src.id + "|" + std::to_string(sig.MsgID) : "";
  // A straddle key exists only for a stop-order listener, a stop signal and a single-sided
  // straddle. It equals msgKey, so it is empty when the signal has no MsgID.
  std::string straddleKey = (src.stop_orders && sig.Stop && !src.straddle_both_sides) ? msgKey : "";
  // 4. Straddle (placing only).
  if (placing && !straddleKey.empty()) {
    // If the same message has already entered on the other side, this side is skipped.
    if (auto it = straddleIn_.find(straddleKey);
        it != straddleIn_.end() && it->second.side != sig.Side.Text()) {
      out.Decision = skipWith(risk::MakeReason("reason.straddle_other_side"));
      p.done = Handled{settled(std::move(out)), OkStatus()};
      return p;
    }
  }
  // 5. Symbol.
  auto [symbol, why] = resolveSymbol(ctx, sig.Symbol, src);
  if (why) {
    out.Decision = skipWith(*why);
    p.done = Handled{settled(std::move(out)), OkStatus()};
    return p;
  }
  // 6. Account.
  auto account = term_.AccountNow(internal::Limited(ctx, clock_).ctx);
  if (!account) {
    p.done = Handled{Outcome{}, ErrNoAccount};
    return p;
  }
  // 7. Day (placing only).
  TimePoint serverNow = serverTime(account->ServerTime);
  if (placing) rolloverLocked(ctx, serverNow);
  // 8. Symbol details.
  auto specR = pricedSpec(ctx, symbol);
  if (!specR.ok()) {
    if (unknownSymbol(specR.error())) {
      out.Decision = skipWith(risk::MakeReason("reason.symbol_not_at_broker", symbol));
      p.done = Handled{settled(std::move(out)), OkStatus()};
      return p;
    }
    p.done = Handled{Outcome{}, Wrap(specR.error(), "spec %s", symbol)};
    return p;
  }
  wire::SymbolSpec sp = *specR;
  if (sp.TradeOff()) {
    out.Decision = skipWith(risk::MakeReason("reason.symbol_" + sp.TradeMode, sp.Symbol));
    p.done = Handled{settled(std::move(out)), OkStatus()};
    return p;
  }
  // 9. Price, with the positions and orders that steps 12 to 18 count.
  auto [tick, shown] = glance(ctx, symbol);
  if (!tick.ok()) {
    if (unknownSymbol(tick.error())) {
      out.Decision = skipWith(risk::MakeReason("reason.symbol_not_at_broker", symbol));
      p.done = Handled{settled(std::move(out)), OkStatus()};
      return p;
    }
    p.done = Handled{Outcome{}, Wrap(tick.error(), "tick %s", symbol)};
    return p;
  }
  wire::Tick prices = *tick;
  // The replay's prices are used only when its Bid is positive; otherwise the live tick stands.
  if (replay != nullptr && replay->Bid > 0) {
    prices.Bid = replay->Bid;
    prices.Ask = replay->Ask;
  }
  bool buy = internal::isBuy(sig.Side.Text());
  double price = buy ? prices.Ask : prices.Bid;
  // 10. Typos.
  risk::TypoReading typos = risk::ReadTypos(sig, price);
  signal::Signal s = std::move(typos.Signal);
  std::vector<risk::Reason> front = typos.Reasons;
  std::optional<signal::Signal> readAs;
  if (!front.empty()) readAs = s;
  p.src = std::move(src);
  p.settings = std::move(settings);
  p.msgKey = std::move(msgKey);
  p.straddleKey = std::move(straddleKey);
  p.symbol = std::move(symbol);
  p.account = *account;
  p.serverNow = serverNow;
  p.sp = std::move(sp);
  p.tick = prices;
  p.shown = std::move(shown);
  p.buy = buy;
  p.price = price;
  p.s = std::move(s);
  p.front = std::move(front);
  p.readAs = std::move(readAs);
  return p;
}

Handled Executor::handleLocked(const Context& ctx, const signal::Signal& sig, const Lift& lift,
                               const PlacedHook& hook) {
  Prepared p = prepareLocked(ctx, sig, true, nullptr);
  if (p.done) return std::move(*p.done);
  Outcome out;
  config::Source& src = p.src;
  config::Risk& settings = p.settings;
  auto settled = [&](Outcome o) {
    o.Settings = settings;
    o.Listener = src;
    return o;
  };
  const std::string& msgKey = p.msgKey;
  const std::string& straddleKey = p.straddleKey;
  const std::string& symbol = p.symbol;
  auto account = &p.account;
  TimePoint serverNow = p.serverNow;
  const wire::SymbolSpec& sp = p.sp;
  auto tick = &p.tick;
  bool buy = p.buy;
  double price = p.price;
  signal::Signal& s = p.s;
  std::vector<risk::Reason>& front = p.front;
  std::optional<signal::Signal>& readAs = p.readAs;
  // 11. Heads-up: a full signal completes the heads-up it follows. A heads-up taken here
  // whose waiting orders were not replaced goes back to the book on every way out.
  std::optional<HeadsUp> heads;
  std::vector<std::uint64_t> headsWaiting;
  // On every return from here, PutBack's destructor pushes the heads-up held in heads back into
  // headsUps_. heads.reset() after a successful replace is the one way to keep it out.
  struct PutBack {
    std::vector<HeadsUp>& book;
    std::optional<HeadsUp>& h;
    ~PutBack() {
      if (h) book.push_back(std::move(*h));
    }
  } putBack{headsUps_, heads};
  // A heads-up is looked for only when the lift carries no plan. If any of its orders has filled,
  // this signal completes the filled one and returns at once. If its orders are only waiting, the
  // signal takes the heads-up's single entry price, and those waiting orders are left out of the
  // open counts.
  if (lift.Plan.empty()) {
    if (auto found = headsUpForLocked(sp, s, src, serverNow)) {
      auto sorted = waitingAndFilled(ctx, *found);
      if (!sorted.ok()) return {Outcome{}, Wrap(sorted.error(), "positions")};
      auto& [waiting, filled] = *sorted;
      if (!filled.empty()) {
        risk::Decision done = completeFilledLocked(ctx, filled, *found, s, settings, sp);
        prepend(done.Reasons, front);
        out = settled(std::move(out));
        out.Symbol = symbol;
        out.ReadAs = readAs;
        out.Decision = std::move(done);
        return {std::move(out), OkStatus()};
      }
      if (!waiting.empty()) {
        s.Entry = found->entry;
        s.EntryLow.reset();
        s.EntryHigh.reset();
        headsWaiting = std::move(waiting);
        heads = std::move(*found);
      }
    }
  }
  // 12. Open state.
  auto open =
      openStateAt(p.shown, heads ? heads->group : "", src.id,
                  std::set<std::uint64_t>(headsWaiting.begin(), headsWaiting.end()), TimePoint{});
  if (!open.ok()) return {Outcome{}, Wrap(open.error(), "positions")};
  // 13. Opposite legs.
  auto opp = oppositeLocked(p.shown, src.id, symbol, s.Side.Text(), msgKey, TimePoint{});
  if (!opp.ok()) return {Outcome{}, Wrap(opp.error(), "positions")};
  // 14. Repeated alert.
  if (config::IsTradingView(src) && !config::RepeatsAlerts(src) && !heads) {
    std::string other = buy ? "sell" : "buy";
    auto same = oppositeLocked(p.shown, src.id, symbol, other, msgKey, TimePoint{});
    if (!same.ok()) return {Outcome{}, Wrap(same.error(), "positions")};
    if (same->size() > 0) {
      out.Decision = skipWith(risk::MakeReason("reason.alert_repeated",
                                               static_cast<std::int64_t>(same->size()), symbol));
      return {settled(std::move(out)), OkStatus()};
    }
  }
  // 15, 16. Day figures and the funded account.
  risk::DailyState day = dailyFor(src);
  // The high-water equity only rises. The start-of-day equity is taken once, while it is still 0.
  if (account->Equity > prop_.HighWaterEquity) prop_.HighWaterEquity = account->Equity;
  if (prop_.StartOfDayEquity == 0) prop_.StartOfDayEquity = account->Equity;
  // 17. Input.
  risk::Input in;
  in.Signal = s;
  in.Listener = src;
  in.Risk = settings;
  in.Account = *account;
  in.Spec = sp;
  in.Price = price;
  in.Spread = tick->Ask - tick->Bid;
  in.Open = open->figures;
  in.Daily = day;
  if (auto it = lastEntryBy_.find(src.id); it != lastEntryBy_.end())
    in.SourceLastEntry = it->second;
  in.Prop = prop_;
  in.ServerTime = serverNow;
  TimePoint localNow = clock_.Now();
  in.Now =
      risk::ZonedTime{localNow, localOffset_ ? localOffset_(localNow) : std::chrono::seconds(0)};
  in.LastEntry = lastEntry_;
  in.Concurrent = open->others;
  in.LiftConcurrent = lift.Concurrent;
  in.Opposite = static_cast<int>(opp->size());
  in.LiftOpposite = lift.Opposite;
  in.Anyway = lift.Sizing;
  in.Plan = lift.Plan;
  in.Netting = term_.Netting();
  in.Levels = term_.Levels();
  // A heads-up's full signal is forced to a limit entry. Its last-entry spacing is cleared when
  // the last entry was this heads-up's own group, so the heads-up does not block its own
  // completion.
  if (heads) {
    in.Listener.entry_mode = "limit";
    in.Listener.entry_from_message = false;
    if (lastEntrySignal_ == heads->group) {
      in.LastEntry = TimePoint{};
      in.SourceLastEntry = TimePoint{};
    }
  }

  // An open whose lots exceed lift.AtMost by more than 1e-9 becomes a skip. For example, AtMost
  // 0.05 with a plan of 0.06 skips; with 0.05 it stays open. AtMost 0 turns the check off.
  auto atMost = [&](risk::Decision& d) {
    if (lift.AtMost > 0 && d.Action == risk::kOpen && d.Lots() > lift.AtMost + 1e-9) {
      double lots = d.Lots();
      d = skipWith(risk::MakeReason("reason.anyway_moved", lots, lift.AtMost));
    }
  };
  std::string label = config::Label(src);
  int oppositeN = static_cast<int>(opp->size());
  std::optional<risk::Reason> reversed;
  risk::Decision d;
  bool decided = false;
  // 18. Opposite rule.
  const std::string& mode = settings.opposite_signals;
  // Reverse and close always act on opposites; ask acts only with lift.Opposite on a netting
  // account. Open figures are recomputed without the opposite legs, and nothing is closed unless
  // that evaluation would open.
  if (oppositeN > 0 &&
      (mode == "reverse" || mode == "close" || (mode == "ask" && lift.Opposite && in.Netting))) {
    std::set<std::uint64_t> leave(opp->positions.begin(), opp->positions.end());
    leave.insert(opp->orders.begin(), opp->orders.end());
    auto again = openStateAt(p.shown, "", src.id, leave, TimePoint{});
    if (!again.ok()) return {Outcome{}, Wrap(again.error(), "positions")};
    in.Open = again->figures;
    in.Concurrent = again->others;
    in.Opposite = 0;
    d = risk::Evaluate(in);
    atMost(d);
    if (d.Action != risk::kOpen) {
      prepend(d.Reasons, front);
      out = settled(std::move(out));
      out.Symbol = symbol;
      out.ReadAs = readAs;
      out.Anyway = anywayFor(in, d, lift);
      out.Decision = std::move(d);
      return {std::move(out), OkStatus()};
    }
    // Instructions are recorded before the closes are sent, so a close already reported during
    // closeOppositeLocked finds its instruction. If a close fails, the error returns, and legs
    // handled before it stay handled.
    Instructed(opp->positions, config::IsTradingView(src), label);
    if (auto st = closeOppositeLocked(ctx, *opp); !st.ok()) {
      out = settled(std::move(out));
      out.Symbol = symbol;
      return {std::move(out), st.error()};
    }
    // Close mode stops once the opposites are gone and opens nothing, so that step is reported as
    // a skip.
    if (mode == "close") {
      out.Decision = skipWith(risk::MakeReason("reason.opposite_closed", label,
                                               static_cast<std::int64_t>(oppositeN), symbol));
      out = settled(std::move(out));
      out.Symbol = symbol;
      return {std::move(out), OkStatus()};
    }
    reversed = risk::MakeReason("reason.opposite_reversed", label,
                                static_cast<std::int64_t>(oppositeN), symbol);
    decided = true;
  }
  // 19, 20. Decision and the at-most check.
  if (!decided) {
    d = risk::Evaluate(in);
    atMost(d);
  }
  // 21. Reasons.
  prepend(d.Reasons, front);
  // The reversal reason goes ahead of the typo reasons.
  if (d.Action == risk::kOpen && reversed) d.Reasons.insert(d.Reasons.begin(), *reversed);
  // 22. Completing a heads-up: its waiting orders make way for this signal.
  if (heads && d.Action == risk::kOpen) {
    for (auto t : headsWaiting) {
      auto st = term_.CancelOrder(internal::Limited(ctx, clock_).ctx, t);
      if (st.ok()) continue;
      logf(log::Level::kInfo,
           "a heads-up's waiting order could not be cancelled: its full signal is not placed "
           "beside it",
           {{"ticket", t}, {"error", st.error()}});
      d = skipWith(
          risk::MakeReason("reason.headsup_not_replaced", heads->entry, st.error().Text()));
      break;
    }
    if (d.Action == risk::kOpen) {
      d.Reasons.insert(d.Reasons.begin(),
                       risk::MakeReason("reason.headsup_completed", heads->entry));
      heads.reset();  // replaced: it is not kept again
    }
  }
  out = settled(std::move(out));
  out.Symbol = symbol;
  out.ReadAs = readAs;
  // 23. Not opening.
  if (d.Action != risk::kOpen) {
    out.Anyway = anywayFor(in, d, lift);
    out.Decision = std::move(d);
    return {std::move(out), OkStatus()};
  }
  // 24. Opening.
  std::string group = s.ID.empty() ? groupID(clock_) : s.ID;
  out.Group = group;
  out.Pip = wire::PipValue(sp);
  // 25. Orders.
  std::vector<LadderLeg> legs;
  bool retried = false;
  bool limitStopped = false;
  size_t n = d.Orders.size();
  // n is the order count passed to the hook; it changes only when a retry replaces the plan.
  // Setting i to the maximum size_t wraps to 0 at ++i, so the fresh plan is placed from its first
  // order.
  for (size_t i = 0; i < d.Orders.size(); ++i) {
    risk::Order o = d.Orders[i];
    auto request = [&](const risk::Order& ord) {
      bridge::OrderRequest req;
      req.Symbol = sp.Symbol;
      req.Side = s.Side.Text();
      req.Type = ord.Type;
      req.Lots = ord.Lots;
      req.Entry = ord.Entry;
      req.SL = ord.SL;
      req.TP = ord.TP;
      req.SlippagePoints = settings.max_slippage_points;
      if (ord.CapSlippage) {
        req.SlippagePoints = std::min<std::int64_t>(req.SlippagePoints, ord.SlippagePoints);
      }
      req.Comment = "kvn:" + group;
      return term_.OpenOrder(internal::Limited(ctx, clock_).ctx, req);
    };
    auto res = request(o);
    if (!res.ok() && o.Type == risk::kMarket && out.Placed.empty() && !retried &&
        tradeCode(res.error(), kInvalidStops)) {
      retried = true;
      auto fresh = term_.Tick(internal::Limited(ctx, clock_).ctx, symbol);
      if (fresh.ok()) {
        std::vector<risk::Reason> kept = front;
        if (reversed) kept.insert(kept.begin(), *reversed);
        in.Price = buy ? fresh->Ask : fresh->Bid;
        in.Spread = fresh->Ask - fresh->Bid;
        risk::Decision nd = risk::Evaluate(in);
        atMost(nd);
        prepend(nd.Reasons, kept);
        if (nd.Action != risk::kOpen) {
          out.Anyway = anywayFor(in, nd, lift);
          out.Decision = std::move(nd);
          return {std::move(out), OkStatus()};
        }
        d = std::move(nd);
        n = d.Orders.size();
        i = static_cast<size_t>(-1);  // place the fresh plan from its first order
        continue;
      }
    }
    // A limit refused for its price goes to limitAgain. If limitAgain allows a retry, the changed
    // order replaces the plan's order and is sent once more. If it gives a reason without a retry,
    // nothing placed yet means the whole signal is a skip; otherwise placing stops and what
    // already went in is kept. With no reason and no retry, the error is reported below.
    if (!res.ok() && o.Type == risk::kLimit && tradeCode(res.error(), kInvalidPrice)) {
      auto [changed, reason, again] = limitAgain(ctx, s, src, sp, o);
      if (!reason.Key.empty()) d.Reasons.push_back(reason);
      if (again) {
        d.Orders[i] = changed;
        o = changed;
        res = request(o);
      } else if (!reason.Key.empty()) {
        if (out.Placed.empty()) {
          d.Action = std::string(risk::kSkip);
          out.Decision = std::move(d);
          return {std::move(out), OkStatus()};
        }
        limitStopped = true;
        break;
      }
    }
    // The orders placed so far are booked before the error returns, so their legs stay tracked.
    if (!res.ok()) {
      out.Decision = d;
      bookPlacedLocked(group, d.TPs, s.Side.Text(), s, sp, serverNow, out.Placed, legs, settings);
      return {std::move(out),
              Errorf("order %s %s %.2f lots: %w", s.Side.Text(), symbol, o.Lots, res.error())};
    }
    // The filled price is used when the terminal reports one; otherwise the requested entry stands
    // in.
    Placement p{res->Ticket, o.Type, o.Lots, res->Price != 0 ? res->Price : o.Entry,
                o.SL,        o.TP,   o.Role, 0};
    out.Placed.push_back(p);
    if (hook) hook(p, static_cast<int>(n));
    legs.push_back(LadderLeg{p.Ticket, o.TP, o.SL, false, false});
    legSignal_[p.Ticket] = group;
    legSource_[p.Ticket] = src.id;
    if (s.MsgID != 0) legMessage_[p.Ticket] = msgKey;
    // Pending limit and stop entries are kept in limits_ with their server placing time and ttl.
    // Stop orders and waiting orders never escalate. A signal with an entry zone widens the
    // allowed deviation to that zone.
    if (o.Type == risk::kLimit || o.Type == risk::kStop) {
      PendingLimit l;
      l.ticket = p.Ticket;
      l.sourceID = src.id;
      l.symbol = symbol;
      l.side = s.Side.Text();
      l.lots = o.Lots;
      l.entry = o.Entry;
      l.sl = o.SL;
      l.tp = o.TP;
      l.placedAt = serverNow;
      l.ttl = internal::restFor(src);
      l.escalation = (o.Type == risk::kStop || o.Wait) ? "none" : src.limit_escalation;
      l.dev = risk::NewDeviation(sp, o.Entry, src);
      if (s.EntryLow && s.EntryHigh) l.dev = l.dev.Zone(*s.EntryLow, *s.EntryHigh);
      l.straddle = straddleKey;
      limits_[p.Ticket] = l;
    }
  }
  (void)limitStopped;  // the signal is finished with what went in, as when every order went
  // 26. Finishing.
  out.Decision = d;
  if (auto h = headsUpOf(out.Placed, group, sp.Symbol, s.Side.Text(), d, src, s.Entry, serverNow)) {
    keepHeadsUpLocked(serverNow, std::move(*h));
  }
  // The other side of a straddle is cancelled only after a market entry. The cancel runs as a
  // background task, so the terminal calls happen outside this lock.
  bool marketFirst = !out.Placed.empty() && out.Placed.front().Type == risk::kMarket;
  if (!straddleKey.empty() && marketFirst) {
    auto others = straddleEnteredLocked(straddleKey, s.Side.Text());
    if (!others.empty()) {
      tasks_.Go("straddle-other-side", [this, others] { cancelOtherSide(others); });
    }
  }
  // Exits after a market entry are placed at once against its ticket. A pending first order, or a
  // target refusal of "no such position" with no target placed, parks the exits in pendingExits_
  // under the first ticket. Any other target error books what went in and returns NewTargetsError.
  bool park = !d.Exits.empty() && !out.Placed.empty() && !marketFirst;
  if (!d.Exits.empty() && marketFirst) {
    Targets t = placeTargetsLocked(ctx, group, src.id, sp.Symbol, s.Side.Text(),
                                   out.Placed.front().Ticket, d.Exits, hook);
    out.Placed.insert(out.Placed.end(), t.placed.begin(), t.placed.end());
    legs.insert(legs.end(), t.legs.begin(), t.legs.end());
    if (t.err) {
      const auto* te = As<bridge::TradeError>(*t.err);
      if (t.placed.empty() && te != nullptr && te->Msg == "no such position") {
        park = true;
      } else {
        bookPlacedLocked(group, d.TPs, s.Side.Text(), s, sp, serverNow, out.Placed, legs, settings);
        return {std::move(out), NewTargetsError(*t.err)};
      }
    }
  }
  if (park) {
    pendingExits_[out.Placed.front().Ticket] =
        ExitPlan{group, src.id, sp.Symbol, s.Side.Text(), d.Exits};
    out.Waiting = d.Exits;
  }
  bookPlacedLocked(group, d.TPs, s.Side.Text(), s, sp, serverNow, out.Placed, legs, settings);
  return {std::move(out), OkStatus()};
}

// Does nothing when no order was placed. Otherwise it books the signal once, however many orders
// it has: entry times, position, ladder, alert management and trade counts. taken collects the
// legs' TPs and the TPs of parked exits. A non-exit leg without a TP makes a runner, and
// UntakenRungs works out from these which TP rungs no leg takes.
void Executor::bookPlacedLocked(const std::string& group, const std::vector<double>& tps,
                                const std::string& side, const signal::Signal& s,
                                const wire::SymbolSpec& sp, TimePoint server_time,
                                const std::vector<Placement>& placed,
                                const std::vector<LadderLeg>& legs, const config::Risk& settings) {
  if (placed.empty()) return;
  lastEntry_ = server_time;
  lastEntrySignal_ = group;
  noteEntryLocked(s.SourceID, server_time);
  double pip = wire::PipValue(sp);
  recordPosLocked(group, sp.Symbol, side, s.Entry, s.SL, pip, s.TPs, server_time);
  // The entry is the first placement's price, else the signal's entry, else 0.
  double entry = placed.front().Price != 0 ? placed.front().Price : s.Entry.value_or(0);
  std::vector<double> taken;
  bool runner = false;
  for (const auto& l : legs) {
    taken.push_back(l.tp);
    if (l.tp == 0 && !l.exit) runner = true;
  }
  size_t waiting = 0;
  if (auto it = pendingExits_.find(placed.front().Ticket); it != pendingExits_.end()) {
    waiting = it->second.exits.size();
    for (const auto& e : it->second.exits) taken.push_back(e.TP);
  }
  bool buy = internal::isBuy(side);
  std::vector<double> untaken = UntakenRungs(buy, tps, taken, runner);
  recordLadderLocked(group, buy, legs, waiting, settings.trail_stop_pips, entry, pip, untaken,
                     settings.trail_stop_mode, settings.trail_cushion_pips, settings.trail_from_tp);
  if (auto m = s.Manage()) alertManage_[group] = *m;
  daily_.Trades++;
  daily_.TradesPerSrc[s.SourceID]++;
}

// Returns the order to send, a reason, and whether to send again. A failed tick, a non-positive
// price or point leaves the order as it is with no reason. A limit already past the market, such
// as a buy limit above the ask, is kept for Wait orders. It is refused with a reason under the
// skip policy. Otherwise it becomes a market order if the deviation allows it.
std::tuple<risk::Order, risk::Reason, bool> Executor::limitAgain(const Context& ctx,
                                                                 const signal::Signal& s,
                                                                 const config::Source& src,
                                                                 const wire::SymbolSpec& sp,
                                                                 const risk::Order& o) {
  auto tick = term_.Tick(internal::Limited(ctx, clock_).ctx, sp.Symbol);
  if (!tick.ok() || tick->Bid <= 0 || tick->Ask <= 0 || sp.Point <= 0) return {o, {}, false};
  bool buy = s.Side.IsBuy();
  double c = buy ? tick->Ask : tick->Bid;
  double d = o.Asked > 0 ? o.Asked : o.Entry;
  bool better = buy ? o.Entry > tick->Ask : tick->Bid > o.Entry;
  if (better) {
    if (o.Wait) return {o, {}, false};
    if (src.limit_if_better == "skip") {
      return {o, risk::MakeReason("reason.better_skipped", c, d), false};
    }
    risk::Deviation dev = risk::NewDeviation(sp, d, src);
    if (s.EntryLow && s.EntryHigh) dev = dev.Zone(*s.EntryLow, *s.EntryHigh);
    if (auto r = dev.Exceeded(c)) return {o, *r, false};
    risk::Order m = o;
    m.Type = std::string(risk::kMarket);
    m.Entry = 0;
    m.Asked = d;
    m.CapSlippage = true;
    // Slippage is capped at the distance to the asked price. For example, asked 1995.00, ask
    // 1994.70 and point 0.01 give 30 points; the 1e-9 keeps a float shortfall from dropping a
    // point.
    m.SlippagePoints = static_cast<int>(std::min(std::fabs(d - c) / sp.Point + 1e-9, 1e9));
    return {m, risk::MakeReason("reason.better_market", c, d), true};
  }
  // A limit on the right side but closer than the largest of stops level, freeze level and spread
  // points is moved to ClearLimit. For example, a buy with ask 2000.00, entry 1999.95, point 0.01
  // and stops level 10 is 0.05 away, under 0.10, so it is moved.
  double spreadPts = std::ceil((tick->Ask - tick->Bid) / sp.Point - 1e-9);
  double m = std::max(
      {static_cast<double>(sp.StopsLevel), static_cast<double>(sp.FreezeLevel), spreadPts});
  double dist = buy ? c - o.Entry : o.Entry - c;
  if (dist >= 0 && dist < m * sp.Point - sp.Point / 1000) {
    risk::Order moved = o;
    moved.Entry = risk::ClearLimit(sp, buy, c, static_cast<int>(std::min(m, 1e6)));
    moved.Asked = d;
    return {
        moved,
        risk::MakeReason("reason.limit_moved", o.Entry, moved.Entry, static_cast<std::int64_t>(m)),
        true};
  }
  return {o, {}, false};
}

// Prunes stale straddle entries and records this side as entered. It returns the waiting limits of
// the same key on the other side.
std::vector<std::uint64_t> Executor::straddleEnteredLocked(const std::string& key,
                                                           const std::string& side) {
  TimePoint now = clock_.Now();
  std::erase_if(straddleIn_, [&](const auto& e) { return now - e.second.at > kStraddleMemory; });
  straddleIn_[key] = StraddleEntry{side, now};
  std::vector<std::uint64_t> out;
  for (const auto& [t, l] : limits_) {
    if (l.straddle == key && l.side != side) out.push_back(t);
  }
  return out;
}

// Runs without the caller's lock, under its own 15-second bound, and takes mu_ only around the
// bookkeeping. otherSideFilled_ is marked before each cancel and cleared if the cancel fails.
// OnExposed is called outside the lock, and only when exposeLocked reports this as the first
// exposure.
void Executor::cancelOtherSide(std::vector<std::uint64_t> tickets) {
  internal::Limited run(Context::Background(), clock_, kOtherSideLimit);
  for (auto t : tickets) {
    {
      std::lock_guard g(mu_);
      otherSideFilled_[t] = true;
    }
    if (auto st = term_.CancelOrder(run.ctx, t); st.ok()) {
      logf(log::Level::kInfo, "the other side of a straddle filled: cancelled", {{"ticket", t}});
    } else {
      std::string group, symbol;
      bool first = false;
      {
        std::lock_guard g(mu_);
        otherSideFilled_.erase(t);
        // The order must not stay waiting: every sweep tries again, and the first failure
        // is told.
        group = ownerLocked(t).first;
        if (auto l = limits_.find(t); l != limits_.end()) symbol = l->second.symbol;
        first = exposeLocked(t, group, kExposedOtherSide);
      }
      logf(log::Level::kInfo, "the other side of a straddle could not be cancelled",
           {{"ticket", t}, {"error", st.error()}});
      if (first && hooks_.OnExposed) {
        hooks_.OnExposed(group, kExposedOtherSide, t, symbol, st.error());
      }
    }
  }
}

// Lists positions and orders on the symbol from since onward. prices holds the open price of every
// position, whatever its symbol. A position's Placement carries its own ticket as position, while
// an order's carries 0.
Result<std::pair<std::vector<Placement>, std::map<std::uint64_t, double>>> Executor::OnTerminal(
    const Context& ctx, std::string_view symbol, TimePoint since) {
  KVN_ASSIGN_OR_RETURN(auto positions, term_.Positions(internal::Limited(ctx, clock_).ctx));
  KVN_ASSIGN_OR_RETURN(auto orders, term_.Orders(internal::Limited(ctx, clock_).ctx));
  std::optional<TimePoint> cutoff;
  if (auto a = term_.AccountNow(internal::Limited(ctx, clock_).ctx); a && a->ServerTime > 0) {
    // since is moved onto the server clock by the offset between the clocks. With a local clock at
    // 10:00 and server time 12:00, the cutoff is since plus two hours. Without a server time,
    // nothing is cut, and items with no time are always kept.
    cutoff = since + (serverTime(a->ServerTime) - clock_.Now());
  }
  std::vector<Placement> placed;
  std::map<std::uint64_t, double> prices;
  for (const auto& p : positions) {
    prices[p.Ticket] = p.OpenPrice;
    if (p.Symbol != symbol) continue;
    if (cutoff && p.Opened != TimePoint{} && p.Opened < *cutoff) continue;
    placed.push_back(Placement{p.Ticket, std::string(risk::kMarket), p.Lots, p.OpenPrice, p.SL,
                               p.TP, "", p.Ticket});
  }
  for (const auto& o : orders) {
    if (o.Symbol != symbol) continue;
    if (cutoff && o.Time > 0 && serverTime(o.Time) < *cutoff) continue;
    placed.push_back(Placement{o.Ticket, o.Kind == "stop" ? "stop" : "limit", o.Lots, o.Price, o.SL,
                               o.TP, "", 0});
  }
  return std::pair{std::move(placed), std::move(prices)};
}

}  // namespace kvn::executor
