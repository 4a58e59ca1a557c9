// Follow-ups: an instruction about trades an earlier signal opened (close them, close part,
// cancel the waiting order, move the stop or the target, move the stop to entry, trail),
// tied to the listener's recorded signals and applied through the executor, one activity
// record per result, one notice per message, and steps under "followup/" so that a
// handling taken up again after a restart applies nothing twice.
//
// Runs on the task that handles the message. mu_ is held only while the listener, the
// settings and the chat's readers are copied; store, executor and terminal calls run
// without it.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/routing.h"
#include "listen/pipeline.h"
#include "risk/reason.h"
#include "signal/text.h"
#include "store/store.h"

namespace kvn::listen {
namespace {

// The longest message text that the "follow-up" log line shows, in bytes.
constexpr std::size_t kLogTextBytes = 120;
// The largest count a "done" step is read back as.
constexpr std::int64_t kMaxDoneCount = 1'000'000;

bool sameFolded(std::string_view a, std::string_view b) {
  return signal::UnicodeLower(a) == signal::UnicodeLower(b);
}

bool inExits(std::string_view word) {
  return word == "sl" || word == "breakeven" || word == "trail" || word == "close" ||
         word == "cancel";
}
bool inManage(std::string_view word) {
  return word == "tp" || word == "close_partial";
}
bool closesOnInstruction(std::string_view word) {
  return word == "close" || word == "close_partial";
}

// "a: b" in both languages.
i18n::Line labelled(const i18n::Line& label, const i18n::Line& line) {
  const std::vector<i18n::Line> parts{label, line};
  return i18n::Join(": ", parts);
}

// The notice text `key` around `arg`, in the user's language and in English.
i18n::Line noticeLine(const i18n::T& t, std::string_view key, const i18n::Line& arg) {
  i18n::Line out;
  out.Text = t.S(key, arg.Text);
  if (t.Lang() != "en") {
    std::string en = i18n::English().S(key, arg.EN.empty() ? arg.Text : arg.EN);
    if (en != out.Text) out.EN = std::move(en);
  }
  return out;
}

// The line of a count applied: waiting orders cancelled for "cancel", trades otherwise.
i18n::Line followupCount(const i18n::T& t, std::string_view word, int count) {
  std::string key = word == "cancel" ? "followup.applied_orders" : "followup.applied_trades";
  if (count == 1) return t.Line(key + "_one");
  return t.Line(key, count);
}

i18n::Line trailSet(const i18n::T& t, int count, double pips) {
  if (count == 1) return t.Line("followup.trail_set_one", pips);
  return t.Line("followup.trail_set", pips, count);
}

// The line that skips an action by the listener's follow-up settings; empty when it is
// followed. A TradingView listener follows both groups and gives distances from the entry.
i18n::Line followupSkipped(const i18n::T& t, const config::Followups& modes, bool tv,
                           const parse::Followup& a) {
  const std::string exits = tv ? "follow" : modes.exits;
  const std::string manage = tv ? "follow" : modes.manage;
  if (inExits(a.Action) && exits == "ignore") return t.Line("followup.ignored_exits");
  if (inManage(a.Action) && manage != "follow") return t.Line("followup.ignored_manage");
  if ((a.Action == "sl" || a.Action == "tp") && !(a.Price > 0) && a.Pips > 0 && !tv) {
    return t.Line("followup.pips_ignored");
  }
  return {};
}

// One symbol that the answered message named.
struct answered {
  std::string name;    // as the message wrote it
  std::string symbol;  // the name the listener's signals for it are recorded under
  std::string side;    // may be empty

  bool is(const store::SignalView& v) const {
    return sameFolded(v.Signal.Symbol, symbol) && (side.empty() || sameFolded(v.Signal.Side, side));
  }
};

using Resolver = std::function<std::string(const std::string&)>;

// The symbols of the answered message when it was not traded: its records' symbols with
// their sides, or, for a message read without a signal, the symbols it named.
std::vector<answered> untraded(store::SignalStore& sigs, const std::string& listener,
                               std::int64_t reply_to, const std::vector<store::SignalView>& records,
                               const Resolver& resolve) {
  std::vector<answered> out;
  if (!records.empty()) {
    for (const auto& r : records) {
      if (r.Signal.Action == "open") return {};
    }
    for (const auto& r : records) {
      const std::string& name = r.Signal.Asked.empty() ? r.Signal.Symbol : r.Signal.Asked;
      if (!name.empty()) out.push_back({name, resolve(name), r.Signal.Side});
    }
    return out;
  }
  if (auto note = sigs.MessageNote(Context::Background(), listener, reply_to)) {
    for (const std::string& name : note->Named) out.push_back({name, resolve(name), ""});
  }
  return out;
}

std::string answeredText(const std::vector<answered>& list) {
  std::vector<std::string> seen;
  std::string out;
  for (const auto& a : list) {
    std::string text = a.side.empty() ? a.name : a.name + " " + signal::UnicodeUpper(a.side);
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
    if (!out.empty()) out += ", ";
    out += text;
    seen.push_back(std::move(text));
  }
  return out;
}

// The positions and waiting orders of a record that an instruction can reach: closed legs,
// exits and levels left out.
executor::FollowupTarget targetOf(const store::SignalView& v) {
  executor::FollowupTarget t;
  t.SignalID = v.Signal.ID;
  t.Buy = sameFolded(v.Signal.Side, "buy");
  for (const auto& leg : v.Signal.Legs) {
    if (leg.Closed || leg.Type == "exit" || leg.Type == "level") continue;
    if (leg.Position != 0) {
      t.Positions.push_back(leg.Position);
    } else if (leg.Type == "market" && leg.Ticket != 0) {
      t.Positions.push_back(leg.Ticket);
    } else if (leg.Ticket != 0) {
      t.Orders.push_back(leg.Ticket);
    }
  }
  return t;
}

struct Resolved {
  std::vector<executor::FollowupTarget> targets;
  i18n::Line refusal;  // empty text: not refused
};

Resolved refused(i18n::Line l) {
  return Resolved{{}, std::move(l)};
}

// The signals an instruction is about: the answered message's records when it was traded,
// else the listener's live signals narrowed by the wanted symbol (and, for a TradingView
// listener, side), by the answered message's symbols, or by there being only one.
Resolved resolveFollowup(store::SignalStore& sigs, const i18n::T& t, const std::string& listener,
                         const std::string& symbol, const std::string& side,
                         const Resolver& resolve, bool tv, const MessageRef& ref) {
  const Context bg = Context::Background();
  std::vector<store::SignalView> records = sigs.SignalsByMessage(bg, listener, ref.ReplyTo);
  std::vector<answered> answers = untraded(sigs, listener, ref.ReplyTo, records, resolve);
  Resolved out;
  if (!records.empty() && answers.empty()) {
    for (const auto& r : records) out.targets.push_back(targetOf(r));
    return out;
  }
  std::vector<store::SignalView> live = sigs.LiveSignals(bg, listener);
  if (live.empty()) return refused(t.Line("followup.nothing_live"));

  std::vector<const store::SignalView*> matches;
  auto take = [&](const std::vector<const store::SignalView*>& list) {
    for (const auto* v : list) out.targets.push_back(targetOf(*v));
    return out;
  };
  if (!symbol.empty()) {
    for (const auto& v : live) {
      if (!sameFolded(v.Signal.Symbol, symbol)) continue;
      if (tv && !side.empty() && !sameFolded(v.Signal.Side, side)) continue;
      matches.push_back(&v);
    }
    if (matches.empty()) {
      if (tv && !side.empty()) return refused(t.Line("followup.no_match_side", side, symbol));
      return refused(t.Line("followup.no_match", symbol));
    }
    if (matches.size() == 1 || tv) return take(matches);
    return refused(t.Line("followup.ambiguous", static_cast<int>(matches.size()), symbol));
  }
  if (!answers.empty()) {
    for (const auto& v : live) {
      for (const auto& a : answers) {
        if (a.is(v)) {
          matches.push_back(&v);
          break;
        }
      }
    }
    if (matches.size() == 1) return take(matches);
    if (matches.size() > 1) {
      return refused(
          t.Line("followup.ambiguous", static_cast<int>(matches.size()), answers.front().name));
    }
    return refused(t.Line("followup.answers_untraded", answeredText(answers)));
  }
  if (tv) {
    std::vector<std::string> symbols;
    for (const auto& v : live) {
      if (!side.empty() && !sameFolded(v.Signal.Side, side)) continue;
      matches.push_back(&v);
      bool known = false;
      for (const auto& s : symbols) known = known || sameFolded(s, v.Signal.Symbol);
      if (!known) symbols.push_back(v.Signal.Symbol);
    }
    if (matches.empty()) return refused(t.Line("followup.nothing_live"));
    if (symbols.size() <= 1) return take(matches);
    std::string joined;
    for (const auto& s : symbols) joined += (joined.empty() ? "" : ", ") + s;
    return refused(t.Line("followup.which_symbol", joined));
  }
  if (live.size() == 1) {
    out.targets.push_back(targetOf(live.front()));
    return out;
  }
  return refused(t.Line("followup.ambiguous_any", static_cast<int>(live.size())));
}

// A "done" step's count; a value that does not read as one counts as 0.
int doneCount(std::string_view value) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < 0) return 0;
  return static_cast<int>(std::min(n, kMaxDoneCount));
}

}  // namespace

void Pipeline::handleFollowup(const Job& job, const std::string& listener, std::string_view text,
                              const parse::Followup& f, const MessageRef& ref) {
  Emitters em = emitters();
  if (!em.sigs) {
    logger().Log(log::Level::kWarn, "follow-up not applied: the signal store is not open yet",
                 {{"source", listener}, {"msg_id", ref.ID}});
    return;
  }
  const i18n::T& t = em.t ? *em.t : i18n::English();
  store::SignalStore& sigs = *em.sigs;

  std::optional<config::Source> src;
  config::Followups modes;
  bool shared = false;
  {
    std::lock_guard lk(mu_);
    auto it = sources_.find(listener);
    if (it != sources_.end()) {
      src = it->second;
      modes = it->second.Rules(risk_).followups;
      shared = config::ReadersOf(order_, ref.Topic, it->second).size() > 1;
    }
  }
  if (!src || exec_ == nullptr) {
    logger().Log(log::Level::kWarn, "follow-up not applied: its listener is gone",
                 {{"source", listener}, {"msg_id", ref.ID}});
    return;
  }
  const bool tv = config::IsTradingView(*src);
  const std::vector<parse::Followup> actions = f.Actions();

  // One activity record, and its log line with the text cut at a character boundary.
  auto noteFollowup = [&](const parse::Followup& a, const std::string& signal_id,
                          const i18n::Line& line, std::vector<std::uint64_t> reached) {
    store::SignalLog l;
    l.Level = "info";
    l.Kind = "followup";
    l.Time = clock_.Now();
    l.Signal = signal_id;
    l.Source = listener;
    l.Message = a.Action;
    l.Reasons = {line.Text};
    if (!line.EN.empty()) l.ReasonsEN = {line.EN};
    l.Symbol = a.Symbol;
    l.Price = a.Price;
    l.Fraction = a.Fraction;
    l.Pips = a.Pips;
    l.Text = std::string(text);
    l.MsgID = ref.ID;
    l.ReplyTo = ref.ReplyTo;
    l.ParseID = f.ParseID;
    l.Reached = std::move(reached);
    if (Status st = sigs.Log(Context::Background(), std::move(l)); !st.ok()) {
      logger().Log(log::Level::kError, "cannot write down a follow-up",
                   {{"source", listener}, {"msg_id", ref.ID}, {"error", st.error()}});
    }
    std::string shown = cutBytes(text, kLogTextBytes);
    logger().Log(log::Level::kInfo, "follow-up",
                 {{"source", listener},
                  {"action", a.Action},
                  {"signal", signal_id},
                  {"detail", line.Text},
                  {"text", shown}});
  };
  // An action noted without being applied, once across restarts.
  auto noteAction = [&](std::size_t i, const i18n::Line& line) {
    const std::string noted = "followup/" + std::to_string(i) + "/noted";
    if (stepDone(job, noted)) return;
    noteFollowup(actions[i], "", line, {});
    step(job, noted, "");
  };
  auto noteAll = [&](const i18n::Line& line) {
    for (std::size_t i = 0; i < actions.size(); ++i) noteAction(i, line);
  };
  const std::string noticeKey = tv ? "notice.followups_tv" : "notice.followups";

  if (shared) return noteAll(t.Line("followup.shared_chat"));
  if (src->mode == "watch") return noteAll(t.Line("followup.watch_only"));
  if (std::string hold = AccountHold(); !hold.empty()) return noteAll(t.Line(hold));

  if (!waitLive(job.ctx)) {
    if (ending(job.ctx)) return cutShort(job);
    const bool linked = term_ != nullptr && term_->Connected();
    const i18n::Line why = t.Line(linked ? "followup.no_terminal_login" : "followup.no_terminal");
    noteAll(why);
    notify::Poster poster = inboxFor(listener);
    if (poster && !stepDone(job, "followup/noticed")) {
      poster.Warn(noticeLine(t, noticeKey, why));
      step(job, "followup/noticed", "");
    }
    return;
  }

  std::string symbol;
  std::string side;
  for (const auto& a : actions) {
    if (a.Symbol.empty()) continue;
    symbol = a.Symbol;
    side = a.Side;
    break;
  }
  const Resolver resolve = [&](const std::string& s) {
    return exec_->LedgerSymbol(job.ctx, s, listener);
  };
  if (!symbol.empty()) symbol = resolve(symbol);
  Resolved found = resolveFollowup(sigs, t, listener, symbol, side, resolve, tv, ref);
  if (ending(job.ctx)) return cutShort(job);

  const double share = modes.partial_share;
  int total = 0;
  std::vector<i18n::Line> actionLines;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const parse::Followup& a = actions[i];
    const i18n::Line kind = t.Line("followup.kind." + a.Action);
    i18n::Line stop = found.refusal.Text.empty() ? followupSkipped(t, modes, tv, a) : found.refusal;
    if (!stop.Text.empty()) {
      noteAction(i, stop);
      actionLines.push_back(labelled(kind, stop));
      continue;
    }
    int sum = 0;
    std::vector<i18n::Line> targetLines;
    for (const executor::FollowupTarget& target : found.targets) {
      if (!a.Side.empty() && target.Buy != sameFolded(a.Side, "buy")) continue;
      const std::string part = "followup/" + std::to_string(i) + "/" + target.SignalID + "/";
      if (auto done = stepDone(job, part + "done")) {
        sum += doneCount(*done);
        continue;
      }
      if (stepDone(job, part + "sending") && a.Action == "close_partial") {
        // The earlier handling stopped while this partial close was on its way: sending it
        // again could close more than the message asked.
        i18n::Line cut = t.Line("followup.cut_partial");
        noteFollowup(a, target.SignalID, cut, {});
        step(job, part + "done", "0");
        targetLines.push_back(cut);
        continue;
      }
      step(job, part + "sending", "");

      executor::FollowupAction act;
      act.Kind = a.Action;
      act.Price = a.Price;
      act.Fraction = a.Fraction;
      act.Lots = a.Lots;
      act.Pips = a.Pips;
      act.PipPoints = a.PipPoints;
      act.FromEntry = tv;
      act.Widen = false;
      const bool byDefault = a.Action == "close_partial" && !tv && !(a.Fraction > 0) &&
                             !(a.Lots > 0) && share > 0 && share < 100;
      if (byDefault) act.Fraction = share / 100;
      if (closesOnInstruction(a.Action))
        exec_->Instructed(target.Positions, tv, config::Label(*src));

      executor::FollowupResult res = exec_->ApplyFollowup(job.ctx, target, act);
      if (byDefault) {
        res.Reasons.insert(res.Reasons.begin(),
                           risk::Reason{"followup.partial_default_share", {share}});
      }
      if (ending(job.ctx)) return cutShort(job);

      i18n::Line line =
          i18n::Say(&t, [&](const i18n::T& tt) { return risk::Join(&tt, res.Reasons); });
      if (res.Applied > 0 && a.Action == "trail") {
        if (!sigs.SetGroupTrail(Context::Background(), target.SignalID, a.Pips)) {
          logger().Log(log::Level::kError, "cannot write down a signal's trailing stop",
                       {{"source", listener}, {"msg_id", ref.ID}, {"signal", target.SignalID}});
        }
        line = trailSet(t, res.Applied, a.Pips);
      } else if (res.Applied > 0 && line.Text.empty()) {
        line = followupCount(t, a.Action, res.Applied);
      }
      noteFollowup(a, target.SignalID, line, res.Reached);
      step(job, part + "done", std::to_string(res.Applied));
      targetLines.push_back(line);
      sum += res.Applied;
    }
    if (sum > 0) {
      actionLines.push_back(labelled(kind, followupCount(t, a.Action, sum)));
    } else {
      actionLines.push_back(labelled(kind, i18n::Join("; ", targetLines)));
    }
    total += sum;
  }

  if (stepDone(job, "followup/noticed")) return;
  if (notify::Poster poster = inboxFor(listener)) {
    const i18n::Line notice = noticeLine(t, noticeKey, i18n::Join(" · ", actionLines));
    if (total > 0) {
      poster.Info(notice);
    } else {
      poster.Warn(notice);
    }
  }
  step(job, "followup/noticed", "");
}

}  // namespace kvn::listen
