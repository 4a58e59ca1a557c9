// Signal judgement and placement: skipped, watched, parked for approval or placed through
// the executor between the steps "placing" and "recorded"; placing on the user's request
// and the settling of approvals.
#include "listen/pipeline.h"
#include "risk/reason.h"
#include "store/store.h"

namespace kvn::listen {

namespace {

// A skip outcome carrying one reason key and no arguments. It is used for the refusals made before
// the executor and for settled approvals.
executor::Outcome skipWith(const std::string& key) {
  executor::Outcome out;
  out.Decision.Action = "skip";
  out.Decision.Reasons = {risk::Reason{key, {}}};
  return out;
}

// What a held signal waits on: the cap's size, whether it is the listener's own cap, and whether
// it is an opposite-signal question.
struct Held {
  std::int64_t max = 0;
  bool listener = false;
  bool opposite = false;
};

// The outcome was refused only because of a concurrency cap or an opposite-signal question.
std::optional<Held> heldAtCap(const Status& err, const executor::Outcome& out) {
  // Only a successful skip with exactly one reason counts. {max_concurrent, something else} gives
  // nullopt, and the signal is recorded as a plain skip.
  const auto& d = out.Decision;
  if (!err.ok() || d.Action != "skip" || d.Reasons.size() != 1) return std::nullopt;
  const std::string& key = d.Reasons.front().Key;
  if (key == "reason.source_max_concurrent") {
    // The cap comes from the listener's limits or from the profile settings, and is 0 when that
    // part of the outcome is missing. An opposite question always carries 0.
    return Held{out.Listener ? out.Listener->Caps().ConcurrentSignals : 0, true, false};
  }
  if (key == "reason.max_concurrent") {
    return Held{out.Settings ? out.Settings->max_concurrent_signals : 0, false, false};
  }
  if (key == "reason.opposite_ask") return Held{0, false, true};
  return std::nullopt;
}

}  // namespace

bool Pipeline::waitLive(const Context& ctx) {
  // The terminal is polled every 250 ms. Once the next step would pass `until`, it sleeps to
  // `until` exactly and looks one last time. A canceled context or a failed sleep gives false.
  const TimePoint until = clock_.Now() + liveWait_;
  for (;;) {
    if (term_ != nullptr && term_->Live()) return true;
    if (ctx.Done()) return false;
    TimePoint next = clock_.Now() + std::chrono::milliseconds(250);
    if (next > until) {
      // The last look at the end of the wait.
      if (!clock_.SleepUntil(ctx, until).ok()) return false;
      return term_ != nullptr && term_->Live();
    }
    if (!clock_.SleepUntil(ctx, next).ok()) return false;
  }
}

bool Pipeline::takePlacing(const Context& ctx) {
  std::unique_lock lk(place_mu_);
  // No deadline of its own: it waits until no placement is under way or the context ends. A true
  // return must be matched by `givePlacing`.
  auto got = clock_.Wait(ctx, lk, place_cv_, std::nullopt, [&] { return !placing_; });
  if (!got.ok() || !*got) return false;
  placing_ = true;
  return true;
}

void Pipeline::givePlacing() {
  {
    // The flag is cleared under the lock, then every waiter is woken once the lock is let go.
    std::lock_guard lk(place_mu_);
    placing_ = false;
  }
  place_cv_.notify_all();
}

void Pipeline::tellMissed(const std::string& listener, const std::string& cause) {
  std::function<void(const std::string&, const std::string&)> fn;
  {
    // The callback is copied under `mu_` and called outside it, so it never runs while the
    // pipeline's lock is held.
    std::lock_guard lk(mu_);
    fn = missed_;
  }
  if (fn) fn(listener, cause);
}

void Pipeline::handleSignal(const Job& job, const std::string& L, signal::Signal& sig,
                            const i18n::T& t, bool trading, std::int64_t late,
                            const config::Source& src, bool anyway) {
  log::Logger& lg = logger();
  const Context& ctx = job.ctx;
  // Resumption first.
  if (stepDone(job, "recorded")) return;
  // A parking step that cannot be decoded falls through to the placing check and then to fresh
  // decisions.
  if (auto v = stepDone(job, "parking")) {
    if (auto p = DecodePark(*v)) {
      sig.ID = p->ID;
      park(job, sig, *p);
      return;
    }
  }
  if (auto v = stepDone(job, "placing")) {
    if (auto p = DecodePlacing(*v)) {
      // A readable placing step is reclaimed under its own ID and time, and nothing is placed
      // again.
      reclaim(job, L, sig, t, late, p->ID, p->At);
      return;
    }
    // Unreadable: what went out cannot be told, and placing again could double it.
    lg.Log(log::Level::kWarn,
           "a signal was being placed when the app ended and MetaTrader cannot say what went out",
           {{"source", L}, {"msg_id", sig.MsgID}, {"symbol", sig.Symbol}});
    step(job, "recorded", "unknown");
    return;
  }

  // The decisions, in this order.
  if (!trading) {
    lg.Log(log::Level::kWarn, t.S("license.signal_paused"),
           {{"source", L}, {"msg_id", sig.MsgID}, {"symbol", sig.Symbol}});
    recordSignal(job, "skip", std::nullopt, "", false, sig, skipWith("license.signal_paused"));
    return;
  }
  if (std::string hold = AccountHold(); !hold.empty()) {
    lg.Log(log::Level::kWarn, t.S(hold),
           {{"source", L}, {"msg_id", sig.MsgID}, {"symbol", sig.Symbol}});
    recordSignal(job, "skip", std::nullopt, "", false, sig, skipWith(hold));
    return;
  }
  if (sig.Analysis && !src.follow_analysis) {
    lg.Log(log::Level::kInfo, "analysis post — this listener does not follow analysis",
           {{"source", L}, {"msg_id", sig.MsgID}, {"symbol", sig.Symbol}});
    recordSignal(job, "skip", std::nullopt, "", false, sig, skipWith("reason.analysis_off"));
    return;
  }
  std::string dupe;
  bool exact = false;
  // No duplicate lookup for tradingview listeners or without an executor. `dupe` then stays empty
  // and `exact` false.
  if (src.platform != "tradingview" && exec_ != nullptr) {
    std::tie(dupe, exact) = exec_->NearDupe(ctx, sig);
  }
  if (src.mode == "watch") {
    lg.Log(log::Level::kInfo, "watch mode — signal recorded, not traded",
           {{"source", L}, {"msg_id", sig.MsgID}, {"symbol", sig.Symbol}, {"dupe", !dupe.empty()}});
    executor::Outcome out = watchVerdict(ctx, sig);
    recordSignal(job, "watched", std::nullopt, dupe, exact, sig, out);
    return;
  }
  if (late > 0) {
    auto p = park(job, sig,
                  parkStep{"", dupe, exact, late,
                           anyway ? "reason.read_on_request" : "reason.picked_up_late", false});
    lg.Log(log::Level::kInfo, "picked up after time away — signal awaiting approval",
           {{"source", L},
            {"msg_id", sig.MsgID},
            {"symbol", sig.Symbol},
            {"minutes", late},
            {"id", p.ID}});
    return;
  }
  if (sig.Analysis && src.mode == "auto" && src.analysis_mode != "auto") {
    auto p = park(job, sig, parkStep{"", dupe, exact, 0, "reason.analysis_waits", false});
    lg.Log(log::Level::kInfo, "analysis post — awaiting approval",
           {{"source", L}, {"msg_id", sig.MsgID}, {"symbol", sig.Symbol}, {"id", p.ID}});
    return;
  }
  if (src.mode == "manual") {
    auto p = park(job, sig, parkStep{"", dupe, exact, 0, "", false});
    lg.Log(log::Level::kInfo, "manual mode — signal awaiting approval",
           {{"source", L},
            {"msg_id", sig.MsgID},
            {"symbol", sig.Symbol},
            {"dupe", !dupe.empty()},
            {"id", p.ID}});
    return;
  }
  if (!dupe.empty()) {
    auto p = park(job, sig, parkStep{"", dupe, exact, 0, "", false});
    lg.Log(log::Level::kInfo, "duplicate signal — awaiting review",
           {{"source", L},
            {"msg_id", sig.MsgID},
            {"symbol", sig.Symbol},
            {"of", dupe},
            {"exact", exact},
            {"id", p.ID}});
    return;
  }

  // The terminal, then the placing.
  bool live = waitLive(ctx) && takePlacing(ctx);
  if (!live) {
    // When the app is ending, the job is cut short and nothing is recorded. Otherwise the key
    // tells a connected terminal without login apart from no terminal at all.
    if (ending(ctx)) {
      cutShort(job);
      return;
    }
    bool linked = term_ != nullptr && term_->Connected();
    std::string key = linked ? "bridge.signal_skipped_no_login" : "bridge.signal_skipped";
    lg.Log(log::Level::kWarn, t.S(key),
           {{"source", L}, {"msg_id", sig.MsgID}, {"symbol", sig.Symbol}});
    recordSignal(job, "skip", std::nullopt, "", false, sig, skipWith(key));
    tellMissed(L, linked ? "no_login" : "no_terminal");
    return;
  }
  if (exec_ == nullptr) {
    // The claimed placement is given back before this return, or every later placement would wait
    // on it.
    givePlacing();
    lg.Log(log::Level::kError, "signal not placed: the profile has no trade executor",
           {{"source", L}, {"msg_id", sig.MsgID}, {"symbol", sig.Symbol}});
    return;
  }
  // An ID set earlier is kept, and a new one is made only when none is set.
  if (sig.ID.empty()) sig.ID = store::NewID();
  // The placing step is written before any order goes out, so a restart from here reclaims and
  // does not place again.
  step(job, "placing", EncodePlacing(placingStep{sig.ID, clock_.Now()}));
  executor::PlacedHook hook = [job](const executor::Placement& p, int of) {
    // Each placement writes a leg step keyed by its ticket, along with the number of placements
    // expected.
    step(job, "leg/" + std::to_string(p.Ticket), EncodeLeg(legStep{p, of}));
  };
  // Placing is not cut off by the app ending, only by its own limit.
  auto [pctx, release] = WithTimeout(Context::Background(), clock_, placeLimit_);
  executor::Handled h = exec_->HandleLifting(pctx, sig, executor::Lift{}, hook);
  const executor::Outcome& out = h.Outcome;
  if (auto held = heldAtCap(h.Err, out)) {
    // The parked signal gets a new ID, and its parking step follows the placing step. Resumption
    // checks parking first, so a restart parks it again and does not reclaim.
    sig.ID = store::NewID();
    step(job, "parking", EncodePark(parkStep{sig.ID, "", false, 0, "", true}));
    auto p = queue_.Hold(sig, approve::Cap{held->max, held->listener, held->opposite});
    lg.Log(log::Level::kInfo, "signal awaiting approval",
           {{"why", out.Decision.Reasons.front().Key},
            {"source", L},
            {"msg_id", sig.MsgID},
            {"symbol", sig.Symbol},
            {"max", held->max},
            {"id", p.ID}});
    recordSignal(job, "awaiting_approval", std::nullopt, "", false, sig, out);
  } else {
    std::optional<Error> err;
    if (!h.Err.ok()) err = h.Err.error();
    recordSignal(job, out.Decision.Action, err, "", false, sig, out);
    if (err) {
      lg.Log(log::Level::kError, t.S("trade.failed", TradeErrorMsg(t, *err)),
             {{"source", L},
              {"msg_id", sig.MsgID},
              {"symbol", sig.Symbol},
              {"placed", static_cast<std::int64_t>(out.Placed.size())},
              {"error", err->Text()}});
    } else if (out.Decision.Action == "open") {
      std::string own_stop;
      // If any reason is an SL override, the whole reason list is joined into the log's own_stop
      // field.
      for (const auto& r : out.Decision.Reasons) {
        if (r.Key == "reason.sl_override" || r.Key == "reason.sl_override_none") {
          own_stop = risk::Join(&t, out.Decision.Reasons);
          break;
        }
      }
      std::string msg = t.S("trade.placed", upperText(sig.Side.Text()), sig.Symbol,
                            static_cast<int>(out.Placed.size()));
      if (own_stop.empty()) {
        lg.Log(log::Level::kInfo, msg, {{"source", L}, {"msg_id", sig.MsgID}});
      } else {
        lg.Log(log::Level::kInfo, msg,
               {{"source", L}, {"msg_id", sig.MsgID}, {"own_stop", own_stop}});
      }
    } else {
      lg.Log(log::Level::kInfo, t.S("trade.skipped", risk::Join(&t, out.Decision.Reasons)),
             {{"source", L}, {"msg_id", sig.MsgID}, {"symbol", sig.Symbol}});
    }
  }
  // Reached on every path after the placing step, both the held path and the recorded one. It
  // frees the next placement and the timeout context.
  givePlacing();
  release();
}

executor::Outcome Pipeline::watchVerdict(const Context& ctx, const signal::Signal& sig) {
  executor::Outcome out;
  // This verdict stands when there is no live terminal or no executor, or when the dry run fails.
  out.Decision.Reasons = {risk::Reason{"reason.watch_no_terminal", {}}};
  if (term_ == nullptr || !term_->Live() || exec_ == nullptr) return out;
  executor::Handled h = exec_->DryRun(ctx, sig, executor::ReplayAt{});
  if (!h.Err.ok()) {
    logger().Log(
        log::Level::kWarn, "watch mode: the signal could not be judged",
        {{"source", sig.SourceID}, {"symbol", sig.Symbol}, {"error", h.Err.error().Text()}});
    return out;
  }
  out = h.Outcome;
  auto& d = out.Decision;
  std::vector<risk::Reason> reasons;
  // A would-trade verdict gets one line per exit and then one per order. The first branch that
  // fits wins: exits and levels, runners (TP 0) as limit or plain, then limit, stop, and the rest.
  if (d.Action == "open") {
    reasons.push_back(risk::Reason{"reason.watch_would_trade", {}});
    auto line = [&](const risk::Order& o) {
      std::string role = upperText(o.Role);
      if (o.Type == "exit" || o.Type == risk::kLevel) {
        reasons.push_back(risk::MakeReason("reason.watch_order_exit", role, o.Lots, o.TP));
      } else if (o.TP == 0 && o.Type == "limit") {
        reasons.push_back(
            risk::MakeReason("reason.watch_order_runner_limit", o.Lots, o.Entry, o.SL));
      } else if (o.TP == 0) {
        reasons.push_back(risk::MakeReason("reason.watch_order_runner", o.Lots, o.SL));
      } else if (o.Type == "limit") {
        reasons.push_back(
            risk::MakeReason("reason.watch_order_limit", role, o.Lots, o.Entry, o.SL, o.TP));
      } else if (o.Type == "stop") {
        reasons.push_back(
            risk::MakeReason("reason.watch_order_stop", role, o.Lots, o.Entry, o.SL, o.TP));
      } else {
        reasons.push_back(risk::MakeReason("reason.watch_order", role, o.Lots, o.SL, o.TP));
      }
    };
    for (const auto& o : d.Exits) line(o);
    for (const auto& o : d.Orders) line(o);
  } else {
    reasons.push_back(risk::Reason{"reason.watch_would_skip", {}});
  }
  // The decision's own reasons follow the watch lines, so nothing it gave is lost.
  reasons.insert(reasons.end(), d.Reasons.begin(), d.Reasons.end());
  d.Reasons = std::move(reasons);
  return out;
}

Status Pipeline::door() {
  bool trading;
  std::string hold;
  std::shared_ptr<const i18n::T> t;
  {
    // The state is copied under the lock and the refusal chosen outside it. The order is trading,
    // then hold, then live terminal, then connected terminal, then no terminal.
    std::lock_guard lk(mu_);
    trading = tradingEnabled_;
    hold = accountHold_;
    t = t_;
  }
  if (!trading) return Error(t->S("refused.trading_off"));
  if (!hold.empty()) return Error(t->S(hold));
  if (term_ != nullptr && term_->Live()) return {};
  if (term_ != nullptr && term_->Connected()) return Error(t->S("refused.mt5_no_login"));
  return Error(t->S("refused.mt5_off"));
}

std::pair<executor::Outcome, Status> Pipeline::Execute(const Context& ctx, signal::Signal sig,
                                                       const executor::Lift& lift) {
  if (Status st = door(); !st.ok()) return {executor::Outcome{}, st};
  if (exec_ == nullptr) return {executor::Outcome{}, Error("the profile has no trade executor")};
  // One placement at a time, so that a resumption never takes these orders for its own.
  if (!takePlacing(ctx)) return {executor::Outcome{}, ctx.Err().value_or(ErrCanceled)};
  auto [pctx, release] = WithTimeout(Context::Background(), clock_, placeLimit_);
  executor::Handled h = exec_->HandleLifting(pctx, sig, lift);
  // A sized lift that failed before anything was placed keeps its plan in Anyway.
  if (lift.Sizing && !h.Err.ok() && h.Outcome.Placed.empty()) h.Outcome.Anyway = {lift.Plan};
  std::optional<Error> err;
  if (!h.Err.ok()) err = h.Err.error();
  // The result goes out through emitSignal, not the step-based recordSignal used for chat
  // arrivals.
  emitSignal(h.Outcome.Decision.Action, err, "", false, sig, h.Outcome);
  givePlacing();
  release();
  return {std::move(h.Outcome), std::move(h.Err)};
}

void Pipeline::ExpireApprovals() {
  // Without a signal emitter, the approval queue is not touched and nothing expires.
  if (!emitters().sigs) return;
  for (const auto& p : queue_.Expire()) {
    logger().Log(
        log::Level::kInfo, "approval expired",
        {{"source", p.Signal.SourceID}, {"symbol", p.Signal.Symbol}, {"duplicate_of", p.DupeOf}});
    settleApproval("expired", "reason.approval_expired", p);
  }
}

void Pipeline::Decline(const approve::Pending& p) {
  settleApproval("rejected", "reason.approval_declined", p);
}

void Pipeline::settleApproval(const std::string& word, const std::string& reason_key,
                              const approve::Pending& p) {
  // The settlement keeps the duplicate details and records the word with a skip reason under that
  // key.
  emitSignal(word, std::nullopt, p.DupeOf, p.DupeExact, p.Signal, skipWith(reason_key));
}

}  // namespace kvn::listen
