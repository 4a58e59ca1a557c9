/*
 * Checks a profile's listeners and their risk overrides, producing Problem values. sourceProblems
 * goes through the sources in list order. For each one it builds a Listener view and runs the
 * listenerRules table over it. A row with an emit function appends its own problems; every other
 * row reports one problem when its when/bad test fails. The ownSettings row calls capProblems,
 * which holds each own limit in kCapRows against the profile's and then runs ownRules. It also
 * reruns riskProblems on the profile's risk with the override laid over it, and drops any text the
 * profile already has. The identity row writes to a seen set shared by all listeners, so list
 * order decides which holder of a repeated id is reported.
 */
#include "config/listener_rules.h"

#include <charconv>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/risk_rules.h"
#include "config/routing.h"

namespace kvn::config {

namespace {

// ---------------------------------------------------------------------------------------
// Listener rules

// One listener in its profile, as its rules see it.
struct Listener {
  const Source& s;
  std::string label;  // "source[i] (id)"
  std::string name;   // display name: name, or id when the name is empty
  // The profile's risk settings. They are the base that the override is laid over, and the source
  // of the limits compared by capProblems.
  const Risk& profile;
  const std::set<std::string>& base;  // texts of the profile's own risk problems
  // This is a reference to one set that lives for a whole sourceProblems call, and identity is the
  // only rule that adds to it.
  std::set<std::string>& seen;        // ids of the listeners before this one
};

using L = Listener;
using ListenerRule = Rule<Listener>;

// A problem of the listener: `text` filled with the label first.
Problem listenerProblem(const ListenerRule& row, const L& l, std::string text) {
  // Where is set after Make, so every problem built here is filed under the listener's display
  // name.
  Problem p = row.Make(std::move(text));
  p.Where = l.name;
  return p;
}

// True when the listener can wait for its price, which is exactly when a positive
// limit_ttl_minutes is required: a limit entry, an entry taken from the message, stop orders, or
// passed_tp "wait".
bool waitsAtEntry(const Source& s) {
  return s.entry_mode == "limit" || s.entry_from_message || s.stop_orders || s.passed_tp == "wait";
}

// An empty id is reported as required and never as a duplicate, because that branch comes first. A
// non-empty id is reported only for each holder after the first. The id is inserted in every case,
// so ids "a", "a", "a" give two duplicate problems.
void identity(const L& l, const ListenerRule& row, std::vector<Problem>& out) {
  const std::string& id = l.s.id;
  if (id.empty()) {
    out.push_back(listenerProblem(row, l, Format("%s: id is required", l.label)));
  } else if (l.seen.contains(id)) {
    out.push_back(listenerProblem(row, l, Format("%s: duplicate id", l.label)));
  }
  l.seen.insert(id);
}

// Each topic whose id is 0 or below, or whose id has already appeared, gets its own problem. The
// insert comes after the check, so three copies of id 5 give two problems.
void topics(const L& l, const ListenerRule& row, std::vector<Problem>& out) {
  std::set<std::int64_t> listed;
  for (const Topic& t : l.s.topics) {
    if (t.id <= 0 || listed.contains(t.id)) {
      out.push_back(listenerProblem(row, l, Format(row.text, l.label, t.id)));
    }
    listed.insert(t.id);
  }
}

// Without an override this row adds nothing. Cap problems are passed on as they are, with no Where
// and no label prefix.
void ownSettings(const L& l, const ListenerRule& row, std::vector<Problem>& out) {
  if (!l.s.override) return;
  const RiskOverride& o = *l.s.override;
  for (Problem& p : capProblems(l.name, o, l.profile)) out.push_back(std::move(p));
  // The profile's risk with the override laid over it must pass the profile's own risk rules. A
  // problem whose whole text matches one of the profile's own problems is skipped, so a fault of
  // the profile is not repeated for each listener. A problem whose text changes because of an own
  // value (risk_percent 200 instead of 0) is reported again.
  for (Problem& p : riskProblems(l.profile.With(o))) {
    if (l.base.contains(p.Text)) continue;
    p.Where = l.name;
    p.Text = Format("%s: with its own settings, %s", l.label, p.Text);
    out.push_back(std::move(p));
  }
  // An own runner unit that is non-empty and differs from the profile's unit needs both its own
  // start and its own trail. For example, unit "pips" with start 30 but no trail fails.
  if (o.runner && o.runner->unit && !o.runner->unit->empty() &&
      *o.runner->unit != l.profile.runner.unit && (!o.runner->start || !o.runner->trail)) {
    out.push_back(listenerProblem(row, l, Format(row.text, l.label)));
  }
}

// The table of listener rules, in the order they are reported for each listener.
const std::vector<ListenerRule>& listenerRules() {
  // Built once on first call; C++ makes this function-local static initialisation thread-safe.
  // Rows with path and kind give problems that carry them, while text-only rows are shown by their
  // English text. For emit rows, the text reaches the emit function as row.text. The two deviation
  // rows exclude each other through their when tests, so an unknown unit skips both and only the
  // unit row fires.
  static const std::vector<ListenerRule> rules = {
      {.emit = identity},
      {.path = "chat",
       .kind = "required",
       .text = "%s: chat is required",
       .when = [](const L& l) { return l.s.platform == "telegram"; },
       .bad = [](const L& l) { return l.s.chat.empty(); }},
      {.text = "%s: platform %q not supported (telegram, tradingview)",
       .bad = [](const L& l) { return !OneOf(l.s.platform, kPlatforms); },
       .value = [](const L& l) -> FormatArg { return l.s.platform; }},
      {.text = "%s: topic %d is not a topic id, or is listed twice", .emit = topics},
      {.text = "%s: mode %q invalid (auto|manual|watch)",
       .bad = [](const L& l) { return !OneOf(l.s.mode, kSourceModes); },
       .value = [](const L& l) -> FormatArg { return l.s.mode; }},
      {.path = "risk_multiplier",
       .kind = "above_zero_to",
       .args = {10.0},
       .text = "%s: risk_multiplier must be in (0, 10]",
       .bad = [](const L& l) { return !(l.s.risk_multiplier > 0 && l.s.risk_multiplier <= 10); }},
      {.text = "%s: entry_mode %q invalid",
       .bad = [](const L& l) { return !OneOf(l.s.entry_mode, kEntryModes); },
       .value = [](const L& l) -> FormatArg { return l.s.entry_mode; }},
      {.path = "analysis_mode",
       .kind = "invalid",
       .text = "%s: analysis_mode %q invalid (auto|manual)",
       .when = [](const L& l) { return !l.s.analysis_mode.empty(); },
       .bad = [](const L& l) { return !OneOf(l.s.analysis_mode, kAnalysisModes); },
       .value = [](const L& l) -> FormatArg { return l.s.analysis_mode; }},
      {.path = "symbols_mode",
       .kind = "invalid",
       .text = "%s: symbols_mode %q invalid (allow|ban)",
       .when = [](const L& l) { return !l.s.symbols_mode.empty(); },
       .bad = [](const L& l) { return !OneOf(l.s.symbols_mode, kSymbolsModes); },
       .value = [](const L& l) -> FormatArg { return l.s.symbols_mode; }},
      {.path = "max_entry_deviation",
       .kind = "range",
       .args = {0.0, 5000.0},
       .text = "%s: max_entry_deviation must be in [0, 5000] pips",
       .when = [](const L& l) { return l.s.max_entry_deviation_unit == "pips"; },
       .bad =
           [](const L& l) {
             // The range is negated rather than compared directly, so a NaN deviation also fails.
             return !(l.s.max_entry_deviation >= 0 && l.s.max_entry_deviation <= 5000);
           }},
      {.path = "max_entry_deviation",
       .kind = "range",
       .args = {0.0, 10.0},
       .text = "%s: max_entry_deviation must be in [0, 10] percent",
       .when = [](const L& l) { return l.s.max_entry_deviation_unit == "percent"; },
       .bad =
           [](const L& l) {
             // Negated for the same reason as the pips row: NaN fails.
             return !(l.s.max_entry_deviation >= 0 && l.s.max_entry_deviation <= 10);
           }},
      {.text = "%s: max_entry_deviation_unit %q invalid (pips|percent)",
       .bad = [](const L& l) { return !OneOf(l.s.max_entry_deviation_unit, kDeviationUnits); },
       .value = [](const L& l) -> FormatArg { return l.s.max_entry_deviation_unit; }},
      {.path = "limit_ttl_minutes",
       .kind = "positive",
       .text = "%s: limit_ttl_minutes must be > 0 for limit mode, stop orders and waiting at the "
               "entry",
       .when = [](const L& l) { return waitsAtEntry(l.s); },
       .bad = [](const L& l) { return l.s.limit_ttl_minutes <= 0; }},
      {.path = "limit_ttl_minutes",
       .kind = "range",
       .args = {std::string("1"), std::string("5256000")},
       .text = "%s: limit_ttl_minutes must be between 1 and 5256000 (ten years)",
       .bad = [](const L& l) { return l.s.limit_ttl_minutes > 5256000; }},
      {.text = "%s: limit_escalation %q invalid",
       .when = [](const L& l) { return !l.s.limit_escalation.empty(); },
       .bad = [](const L& l) { return !OneOf(l.s.limit_escalation, kLimitEscalations); },
       .value = [](const L& l) -> FormatArg { return l.s.limit_escalation; }},
      {.text = "%s: a runner unit of its own needs its own runner start and trail",
       .emit = ownSettings},
      {.text = "%s: limit_if_better %q invalid (market|skip)",
       .bad = [](const L& l) { return !OneOf(l.s.limit_if_better, kLimitIfBetter); },
       .value = [](const L& l) -> FormatArg { return l.s.limit_if_better; }},
      {.text = "%s: passed_tp %q invalid (skip|ahead|wait)",
       .when = [](const L& l) { return !l.s.passed_tp.empty(); },
       .bad = [](const L& l) { return !OneOf(l.s.passed_tp, kPassedTPs); },
       .value = [](const L& l) -> FormatArg { return l.s.passed_tp; }},
      {.text = "%s: prefilter %q invalid (default|off)",
       .when = [](const L& l) { return !l.s.prefilter.empty(); },
       .bad = [](const L& l) { return !OneOf(l.s.prefilter, kPrefilters); },
       .value = [](const L& l) -> FormatArg { return l.s.prefilter; }},
  };
  // The table is returned by reference, and its rows run in this order for each listener.
  return rules;
}

// ---------------------------------------------------------------------------------------
// Listener limits

template <class T>
std::optional<double> real(const std::optional<T>& v) {
  // An absent own limit stays absent so capProblems skips it. A present one is widened to double
  // so that integer and fractional limits share one comparison.
  if (!v) return std::nullopt;
  return static_cast<double>(*v);
}

// When an own limit is held against the profile's limit of the same name.
enum class Compare {
  kWhenProfileAbove0,  // only while the profile's limit is on (above 0)
  // Compared even while the profile's limit is 0. For example, an own open-positions limit of 3
  // against a profile's 0 is reported as over.
  kAlways,
  // Only the above-zero check applies, as for the cooldown.
  kNever,
};

// One own limit: where it lives in the profile's risk, how the texts name it, how to read it from
// an override and from the profile, and when the two are compared. The accessors are plain
// function pointers, filled from captureless lambdas, which lets kCapRows be constexpr.
struct CapRow {
  // Used as the Problem's Path and as the key that LimitLabel looks up.
  std::string_view path;
  std::string_view label;  // the limit's English label in the texts
  std::optional<double> (*own)(const RiskOverride&);
  double (*mine)(const Risk&);
  Compare compare;
};

using O = RiskOverride;

// The own limits, in the order they are reported. The cooldown is never compared with the
// profile's: a listener may pause longer or shorter than the profile.
constexpr CapRow kCapRows[] = {
    {"risk.max_daily_trades", "Max traded signals per day",
     [](const O& o) { return real(o.max_daily_trades); },
     [](const Risk& r) { return static_cast<double>(r.max_daily_trades); },
     Compare::kWhenProfileAbove0},
    {"risk.max_daily_loss", "Max daily loss", [](const O& o) { return real(o.max_daily_loss); },
     [](const Risk& r) { return r.max_daily_loss; }, Compare::kWhenProfileAbove0},
    {"risk.daily_profit_target", "Daily profit target",
     [](const O& o) { return real(o.daily_profit_target); },
     [](const Risk& r) { return r.daily_profit_target; }, Compare::kWhenProfileAbove0},
    {"risk.max_open_positions", "Max open positions",
     [](const O& o) { return real(o.max_open_positions); },
     [](const Risk& r) { return static_cast<double>(r.max_open_positions); }, Compare::kAlways},
    {"risk.max_positions_per_symbol", "Max per symbol",
     [](const O& o) { return real(o.max_positions_per_symbol); },
     [](const Risk& r) { return static_cast<double>(r.max_positions_per_symbol); },
     Compare::kAlways},
    {"risk.max_concurrent_signals", "Max concurrent signals",
     [](const O& o) { return real(o.max_concurrent_signals); },
     [](const Risk& r) { return static_cast<double>(r.max_concurrent_signals); },
     Compare::kWhenProfileAbove0},
    {"risk.max_total_lots", "Max total lots", [](const O& o) { return real(o.max_total_lots); },
     [](const Risk& r) { return r.max_total_lots; }, Compare::kWhenProfileAbove0},
    {"risk.max_lots_per_symbol", "Max lots per symbol",
     [](const O& o) { return real(o.max_lots_per_symbol); },
     [](const Risk& r) { return r.max_lots_per_symbol; }, Compare::kWhenProfileAbove0},
    {"risk.cooldown_seconds", "Cooldown (seconds)",
     [](const O& o) { return real(o.cooldown_seconds); },
     [](const Risk& r) { return static_cast<double>(r.cooldown_seconds); }, Compare::kNever},
};

// One override in its profile, as the own-value rules after the limits see it.
struct Own {
  const RiskOverride& o;
  const Risk& profile;
};

using OwnRule = Rule<Own>;

const std::vector<OwnRule>& ownRules() {
  // Each when test checks has_value first, so the bad test may dereference the optional. The
  // percent rows look only at the profile's unit and not at whether its line is on. An own profit
  // target of 101 is therefore refused even while the profile's target is 0.
  static const std::vector<OwnRule> rules = {
      {.path = "risk.max_daily_loss",
       .kind = "own_percent",
       .text = "%s: its own Max daily loss is a percent, like the profile's, so it must be at "
               "most 100",
       .when =
           [](const Own& w) {
             return w.o.max_daily_loss.has_value() && w.profile.max_daily_loss_unit == "percent";
           },
       .bad = [](const Own& w) { return *w.o.max_daily_loss > 100; }},
      {.path = "risk.max_daily_loss_counts",
       .kind = "invalid",
       .text = "%s: its own max_daily_loss_counts %q invalid (net or losses)",
       .when = [](const Own& w) { return w.o.max_daily_loss_counts.has_value(); },
       .bad = [](const Own& w) { return !OneOf(*w.o.max_daily_loss_counts, kLossCounts); },
       .value = [](const Own& w) -> FormatArg { return *w.o.max_daily_loss_counts; }},
      {.path = "risk.daily_profit_target",
       .kind = "own_percent",
       .text = "%s: its own Daily profit target is a percent, like the profile's, so it must be at "
               "most 100",
       .when =
           [](const Own& w) {
             return w.o.daily_profit_target.has_value() &&
                    w.profile.daily_profit_target_unit == "percent";
           },
       .bad = [](const Own& w) { return *w.o.daily_profit_target > 100; }},
  };
  return rules;
}

}  // namespace

// A linear search over kCapRows. The views returned point into string literals and stay valid for
// the life of the program, and no match gives an empty view.
std::string_view LimitLabel(std::string_view path) {
  for (const CapRow& row : kCapRows) {
    if (row.path == path) return row.label;
  }
  return {};
}

// to_chars in fixed format without a precision writes the shortest fixed digits that read back to
// the same double: 0.1 gives "0.1" and 1e6 gives "1000000". The 512-byte buffer holds the fixed
// form of any finite double, which has at most about 310 digits. FormatNumber is used only if
// to_chars reports an error.
std::string PlainNumber(double v) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return FormatNumber(v);
  return std::string(buf, end);
}

// Own limits are checked in kCapRows order, and then the ownRules run, so one limit can give two
// problems. An own daily loss of 150 against a percent line of 3 gives "own_over" and then
// "own_percent".
std::vector<Problem> capProblems(std::string_view name, const RiskOverride& o,
                                 const Risk& profile) {
  std::vector<Problem> out;
  // %q quotes the name, so "Gold" becomes listener "Gold" in every text.
  const std::string listener = Format("listener %q", name);
  for (const CapRow& row : kCapRows) {
    const std::optional<double> own = row.own(o);
    if (!own) continue;
    // Args begin with the name, and Where is left empty because the name travels as the first
    // argument.
    Problem p{.Path = std::string(row.path), .Args = {std::string(name)}};
    const double mine = row.mine(profile);
    // For example, with the profile's max_daily_trades at 0 the row is not compared, so an own
    // value of 50 passes.
    const bool compares =
        row.compare == Compare::kAlways || (row.compare == Compare::kWhenProfileAbove0 && mine > 0);
    // Negated so that a NaN own value also counts as not above 0. An own value of -1 or 0 is
    // reported as own_zero.
    if (!(*own > 0)) {
      p.Kind = "own_zero";
      p.Text = Format("%s: its own %s must be above 0 \u2014 remove it to have none", listener,
                      row.label);
    } else if (compares && *own > mine) {
      p.Kind = "own_over";
      p.Args.emplace_back(PlainNumber(*own));
      p.Args.emplace_back(PlainNumber(mine));
      p.Text = Format(
          "%s: its own %s (%s) is more than the profile's (%s). A listener's limit counts only its "
          "own trades and can never be above the profile's: lower it or remove it, or raise the "
          "profile's first",
          listener, row.label, PlainNumber(*own), PlainNumber(mine));
    } else {
      continue;
    }
    out.push_back(std::move(p));
  }
  const Own w{o, profile};
  for (const OwnRule& row : ownRules()) {
    if (!row.Fails(w)) continue;
    Problem p = row.Make(row.value != nullptr ? Format(row.text, listener, row.value(w))
                                              : Format(row.text, listener));
    // The name goes before whatever arguments Make placed, so these problems also begin their Args
    // with the name.
    p.Args.insert(p.Args.begin(), std::string(name));
    out.push_back(std::move(p));
  }
  return out;
}

// The profile's own problem texts are gathered once, up front, so ownSettings can skip repeats for
// every listener. The seen set is fresh for each call.
std::vector<Problem> sourceProblems(const Shared& s, const Risk& profile) {
  std::set<std::string> base;
  for (const Problem& p : riskProblems(profile)) base.insert(p.Text);
  std::set<std::string> seen;
  std::vector<Problem> out;
  for (std::size_t i = 0; i < s.sources.size(); ++i) {
    const Source& src = s.sources[i];
    // The label uses the list index and the id, so an empty id gives "source[0] ()". The display
    // name comes from Label(src).
    const Listener l{src, Format("source[%d] (%s)", i, src.id), Label(src), profile, base, seen};
    for (const ListenerRule& row : listenerRules()) {
      // Emit rows bypass when and bad and write their problems directly.
      if (row.emit != nullptr) {
        row.emit(l, row, out);
      } else if (row.Fails(l)) {
        // Rows with a value accessor pass it as the second format argument after the label, which
        // fills the %q or %d in their text.
        out.push_back(listenerProblem(row, l,
                                      row.value != nullptr ? Format(row.text, l.label, row.value(l))
                                                           : Format(row.text, l.label)));
      }
    }
  }
  return out;
}

}  // namespace kvn::config
