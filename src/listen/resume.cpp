// Recording a judged signal with its step, parking for approval, and taking back a
// placement that a restart cut short.
#include <algorithm>

#include "listen/pipeline.h"
#include "risk/reason.h"
#include "store/store.h"

namespace kvn::listen {

bool Pipeline::recordSignal(const Job& job, const std::string& word,
                            const std::optional<Error>& err, const std::string& dupe_of, bool exact,
                            const signal::Signal& sig, const executor::Outcome& out) {
  if (emitSignal(word, err, dupe_of, exact, sig, out)) {
    step(job, "recorded", "");
    return true;
  }
  // Not written down: the arrival stays open, so that the next take-up records it (from
  // its steps, without placing again), and the user is told now.
  std::string id = !sig.ID.empty() ? sig.ID : out.Group;
  std::string symbol = !out.Symbol.empty() ? out.Symbol : sig.Symbol;
  auto t = emitters().t;
  inboxFor(sig.SourceID).Urgent(id, t->Say([&](const i18n::T& r) {
    return r.S("notice.record_failed", symbol, upperText(sig.Side.Text()));
  }));
  keepOpen(job);
  return false;
}

approve::Pending Pipeline::park(const Job& job, signal::Signal& sig, parkStep p) {
  if (p.ID.empty()) {
    p.ID = store::NewID();
    step(job, "parking", EncodePark(p));
  }
  sig.ID = p.ID;
  std::optional<approve::Pending> found;
  for (auto& q : queue_.List()) {
    if (q.Signal.ID == p.ID) {
      found = std::move(q);
      break;
    }
  }
  if (!found) found = queue_.Add(sig, p.DupeOf, p.Exact, p.Late);
  executor::Outcome out;
  if (!p.Why.empty()) {
    risk::Reason r{p.Why, {}};
    if (p.Late > 0) r.Args.emplace_back(p.Late);
    out.Decision.Reasons = {std::move(r)};
  }
  recordSignal(job, "awaiting_approval", std::nullopt, p.DupeOf, p.Exact, sig, out);
  return *found;
}

void Pipeline::reclaim(const Job& job, const std::string& L, signal::Signal& sig, const i18n::T& t,
                       std::int64_t late, const std::string& id, TimePoint at) {
  log::Logger& lg = logger();
  const Context& ctx = job.ctx;
  sig.ID = id;

  // What the journal knows went out.
  std::vector<executor::Placement> placed;
  std::set<std::uint64_t> noted;
  std::int64_t of = 0;
  for (const auto& [name, value] : stepsUnder(job, "leg/")) {
    auto leg = DecodeLeg(value);
    if (!leg) continue;
    if (leg->Placement.Ticket != 0 && !noted.insert(leg->Placement.Ticket).second) continue;
    if (leg->Placement.Type != "exit") of = std::max(of, leg->Of);
    placed.push_back(leg->Placement);
  }

  bool live = waitLive(ctx);
  if (!live && ending(ctx)) {
    cutShort(job);
    return;
  }
  // The placement slot: while this asks the terminal and records, no other placement is
  // in flight, so what the terminal lists is this signal's or recorded by its owner.
  bool slot = false;
  if (live) {
    slot = takePlacing(ctx);
    if (!slot && ending(ctx)) {
      cutShort(job);
      return;
    }
  }
  bool asked = false;
  std::string symbol = sig.Symbol;
  std::map<std::uint64_t, double> prices;
  if (live && slot && exec_ != nullptr) {
    symbol = exec_->LedgerSymbol(ctx, sig.Symbol, L);
    auto got = exec_->OnTerminal(ctx, symbol, at - std::chrono::seconds(5));
    if (!got.ok()) {
      lg.Log(log::Level::kWarn, "cannot ask MetaTrader what a placement cut short got out",
             {{"source", L}, {"msg_id", sig.MsgID}, {"error", got.error().Text()}});
    } else {
      asked = true;
      prices = std::move(got->second);
      auto sigs = emitters().sigs;
      for (auto& p : got->first) {
        if (noted.contains(p.Ticket)) continue;
        // Only an order that no other recorded signal owns can be this signal's. Its own
        // record may already hold it: an earlier take-up recorded it and was cut short
        // before its step "recorded".
        if (sigs) {
          std::string owner = sigs->SignalForPosition(Context::Background(), p.Ticket).first;
          if (!owner.empty() && owner != id) continue;
        }
        noted.insert(p.Ticket);
        placed.push_back(std::move(p));
      }
    }
  }

  if (placed.empty() && asked) {
    lg.Log(
        log::Level::kInfo,
        "a signal was being placed when the app ended and nothing went out: it waits for approval",
        {{"source", L}, {"msg_id", sig.MsgID}, {"symbol", sig.Symbol}});
    park(job, sig,
         parkStep{id, "", false, std::max<std::int64_t>(late, 1), "reason.picked_up_late", false});
    if (slot) givePlacing();
    return;
  }
  if (placed.empty()) {
    // MetaTrader cannot say what went out (unreachable, or the question failed). The
    // arrival stays open and the next take-up asks again; nothing is placed meanwhile.
    if (slot) givePlacing();
    lg.Log(log::Level::kWarn,
           "a signal was being placed when the app ended and MetaTrader cannot say what went out",
           {{"source", L}, {"msg_id", sig.MsgID}, {"symbol", sig.Symbol}});
    std::string name;
    {
      std::lock_guard lk(mu_);
      if (auto it = sources_.find(L); it != sources_.end()) name = it->second.name;
    }
    std::string posted = clockText(sig.Posted, sig.Posted);
    inbox().Warn(t.Say([&](const i18n::T& r) { return r.S("arrival.cut_off", name, posted); }));
    keepOpen(job);
    return;
  }

  std::int64_t n = std::count_if(placed.begin(), placed.end(),
                                 [](const executor::Placement& p) { return p.Type != "exit"; });
  executor::Outcome out;
  out.Decision.Action = "open";
  out.Decision.Reasons = {risk::MakeReason("reason.placed_before_restart", n, std::max(of, n))};
  out.Placed = placed;
  out.Group = id;
  out.Symbol = symbol;
  bool recorded = recordSignal(job, "open", std::nullopt, "", false, sig, out);
  if (slot) givePlacing();
  if (!recorded) return;
  if (auto sigs = emitters().sigs) {
    for (const auto& p : placed) {
      auto it = prices.find(p.Ticket);
      if (p.Ticket != 0 && it != prices.end()) {
        sigs->MarkFilled(Context::Background(), id, p.Ticket, p.Ticket, it->second);
      }
    }
  }
  std::function<void(const std::string&)> told;
  {
    std::lock_guard lk(mu_);
    told = reclaimed_;
  }
  if (told) told(id);
  lg.Log(log::Level::kInfo,
         "a signal's orders went out before the app ended: recorded and taken back",
         {{"source", L},
          {"msg_id", sig.MsgID},
          {"symbol", symbol},
          {"orders", static_cast<std::int64_t>(placed.size())},
          {"id", id}});
}

}  // namespace kvn::listen
