/*
 * Checks configuration records and gathers every problem found into one validation Status made by
 * MakeValidationError, instead of stopping at the first problem. Validate of Shared runs the risk,
 * listener and symbol checks. Validate of Config first settles bridge.link. It then adds the
 * profile-set problems, the app rules, the top-level copies when trading is on, and each other
 * trading profile's problems labelled with its name. EditProblems runs the trail-stop, jump and
 * opposite-signal checks used by the settings save. The rule tables are function-local statics,
 * built on first call.
 */
#include "config/validate.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/numbers.h"
#include "base/unicode.h"
#include "config/listener_rules.h"
#include "config/profiles.h"
#include "config/risk_rules.h"

namespace kvn::config {

namespace {

// When MakeValidationError yields an error, that error is the Status; otherwise the result is OK.
Status asStatus(std::vector<Problem> found) {
  if (auto err = MakeValidationError(std::move(found))) return *err;
  return OkStatus();
}

// Sets only the text, for checks that carry no field path or kind.
Problem textOnly(std::string text) {
  return Problem{.Text = std::move(text)};
}

// Example: {"en", "ro"} with "|" gives "en|ro"; no items give an empty string.
std::string joined(std::span<const std::string_view> items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The application-wide settings checked by Validate of Config, after the profile set.
const std::vector<Rule<Config>>& appRules() {
  using C = Config;
  // Rows with bad and value are checked by Validate through Fails and formatted with their one
  // value. The language row uses emit instead, because its text takes two arguments: the value and
  // the supported languages joined by "|".
  static const std::vector<Rule<C>> rules = {
      {.text = "bridge.listen %q is not host:port",
       .bad = [](const C& c) { return !PortValid(c.bridge.Port()); },
       .value = [](const C& c) -> FormatArg { return c.bridge.listen; }},
      {.text = "app.log_level %q invalid (debug|info|warn|error)",
       .bad = [](const C& c) { return !OneOf(c.app.log_level, kLogLevels); },
       .value = [](const C& c) -> FormatArg { return c.app.log_level; }},
      {.text = "app.language %q invalid (%s)",
       .emit =
           [](const C& c, const Rule<C>& row, std::vector<Problem>& out) {
             if (OneOf(c.app.language, kSupportedLanguages)) return;
             out.push_back(
                 textOnly(Format(row.text, c.app.language, joined(kSupportedLanguages, "|"))));
           }},
      {.text = "server.parse_mode %q invalid (server|mock)",
       .bad = [](const C& c) { return !OneOf(c.server.parse_mode, kParseModes); },
       .value = [](const C& c) -> FormatArg { return c.server.parse_mode; }},
  };
  return rules;
}

// The trailing-stop rules that only the settings page's save checks.
const std::vector<Rule<Risk>>& editRules() {
  using R = Risk;
  // Only trail_stop_pips refuses zero; the three not_negative rows accept 0. The when guards skip
  // an empty trail_stop_mode and check trail_stop_pips only under tp_minus_pips.
  static const std::vector<Rule<R>> rules = {
      {.path = "risk.trail_stop_mode",
       .kind = "invalid",
       .text = "risk.trail_stop_mode %q invalid",
       .when = [](const R& r) { return !r.trail_stop_mode.empty(); },
       .bad = [](const R& r) { return !OneOf(r.trail_stop_mode, kTrailStopModes); },
       .value = [](const R& r) -> FormatArg { return r.trail_stop_mode; }},
      {.path = "risk.trail_stop_pips",
       .kind = "positive",
       .text = "risk.trail_stop_pips must be > 0 with TP minus pips",
       .when = [](const R& r) { return r.trail_stop_mode == "tp_minus_pips"; },
       .bad = [](const R& r) { return r.trail_stop_pips <= 0; }},
      {.path = "risk.trail_cushion_pips",
       .kind = "not_negative",
       .text = "risk.trail_cushion_pips cannot be below 0",
       .bad = [](const R& r) { return r.trail_cushion_pips < 0; }},
      {.path = "risk.trail_from_tp",
       .kind = "not_negative",
       .text = "risk.trail_from_tp cannot be below 0",
       .bad = [](const R& r) { return r.trail_from_tp < 0; }},
      {.path = "risk.max_legs_per_signal",
       .kind = "not_negative",
       .text = "risk.max_legs_per_signal cannot be below 0",
       .bad = [](const R& r) { return r.max_legs_per_signal < 0; }},
  };
  return rules;
}

// The symbol list's mode and aliases.
void symbolProblems(const Symbols& sym, std::vector<Problem>& out) {
  // An empty mode is not checked.
  if (!sym.mode.empty() && !OneOf(sym.mode, kSymbolsModes)) {
    out.push_back({.Path = "symbols.mode",
                   .Kind = "invalid",
                   .Text = Format("symbols.mode %q invalid (allow|ban)", sym.mode)});
  }
  for (const auto& [alias, symbol] : sym.map) {
    // A pair that is blank after Unicode space trimming gets one problem and skips the format
    // check below, so a pair gives at most one problem.
    if (TrimUnicodeSpace(alias).empty() || TrimUnicodeSpace(symbol).empty()) {
      out.push_back(
          {.Path = "symbols.map", .Text = "symbols.map contains an empty alias or symbol"});
      continue;
    }
    // Checking alias + symbol once finds a space, tab, comma, semicolon or equals sign in either
    // part. Lengths are counted in bytes, so a 25-byte alias fails.
    const std::string both = alias + symbol;
    if (both.find_first_of(" \t,;=") != std::string::npos || alias.size() > 24 ||
        symbol.size() > 32) {
      out.push_back(
          {.Path = "symbols.map",
           .Text = Format("symbols.map: %q -> %q is not a word and a symbol", alias, symbol)});
    }
  }
}

}  // namespace

// The prefix goes before both path and text, so "risk." gives risk.tp_max_jump. An empty opposite
// mode passes and a jump of 0 passes, so an override's unset values, read as "" and 0, add
// nothing.
std::vector<Problem> jumpAndOppositeProblems(std::string_view prefix, std::string_view opposite,
                                             double jump) {
  std::vector<Problem> out;
  const std::string p(prefix);
  if (jump < 0) {
    out.push_back({.Path = p + "tp_max_jump",
                   .Kind = "not_negative",
                   .Text = p + "tp_max_jump cannot be below 0"});
  }
  if (!opposite.empty() && !OneOf(opposite, kOppositeModes)) {
    out.push_back({.Path = p + "opposite_signals",
                   .Kind = "invalid",
                   .Text = Format("%sopposite_signals %q invalid", p, opposite)});
  }
  return out;
}

std::vector<Problem> problems(const Shared& s) {
  // Problems come in a fixed order: risk first, then sources checked against the same risk, then
  // symbols.
  std::vector<Problem> out = riskProblems(s.risk);
  for (Problem& p : sourceProblems(s, s.risk)) out.push_back(std::move(p));
  symbolProblems(s.symbols, out);
  return out;
}

Status Validate(const Shared& s) {
  return asStatus(problems(s));
}

Status Validate(const Profile& p) {
  return Validate(p.settings);
}

Status EditProblems(const Shared& s) {
  std::vector<Problem> out;
  for (const Rule<Risk>& row : editRules()) {
    if (!row.Fails(s.risk)) continue;
    // A row with a value formats its text with that value; a row without one, like
    // trail_stop_pips, uses its text as is.
    out.push_back(row.Make(row.value != nullptr ? Format(row.text, row.value(s.risk))
                                                : std::string(row.text)));
  }
  for (Problem& p : jumpAndOppositeProblems("risk.", s.risk.opposite_signals, s.risk.tp_max_jump)) {
    out.push_back(std::move(p));
  }
  // Each listener override is checked under its index: i = 1 gives paths such as
  // sources.1.override.tp_max_jump. Listeners without an override are skipped.
  for (std::size_t i = 0; i < s.sources.size(); ++i) {
    const auto& o = s.sources[i].override;
    if (!o) continue;
    for (Problem& p :
         jumpAndOppositeProblems(Format("sources.%d.override.", i),
                                 o->opposite_signals.value_or(""), o->tp_max_jump.value_or(0))) {
      out.push_back(std::move(p));
    }
  }
  return asStatus(std::move(out));
}

Status EditProblems(const Profile& p) {
  return EditProblems(p.settings);
}

Status Validate(Config& cfg) {
  // An empty link becomes pipe before the check, so this Validate changes cfg. A link outside
  // kBridgeLinks returns one error at once, and no other check runs.
  if (cfg.bridge.link.empty()) cfg.bridge.link = "pipe";
  if (!OneOf(cfg.bridge.link, kBridgeLinks)) {
    return Errorf("bridge.link: %q is not pipe or socket", cfg.bridge.link);
  }
  std::vector<Problem> out;
  // Profile-set problems keep only their text; their path and kind are dropped.
  for (const Problem& p : validateProfiles(cfg)) out.push_back(textOnly(p.Text));
  for (const Rule<Config>& row : appRules()) {
    // Rows with emit push their own problems and are never passed through Fails.
    if (row.emit != nullptr) {
      row.emit(cfg, row, out);
    } else if (row.Fails(cfg)) {
      out.push_back(textOnly(Format(row.text, row.value(cfg))));
    }
  }
  // The top-level risk, symbols and sources are copied into a Shared and checked only when
  // top-level trading is on.
  if (cfg.trading_enabled) {
    Shared top;
    top.trading_enabled = cfg.trading_enabled;
    top.risk = cfg.risk;
    top.symbols = cfg.symbols;
    top.sources = cfg.sources;
    for (Problem& p : problems(top)) out.push_back(std::move(p));
  }
  const std::size_t active = activeIndex(cfg);
  for (std::size_t i = 0; i < cfg.profiles.size(); ++i) {
    const Profile& prof = cfg.profiles[i];
    // The active profile and profiles with trading off are skipped. Each remaining profile's
    // problems carry its name in Profile and at the front of the text.
    if (i == active || !prof.settings.trading_enabled) continue;
    for (Problem& p : problems(prof.settings)) {
      p.Profile = prof.name;
      p.Text = Format("profile %q: %s", prof.name, p.Text);
      out.push_back(std::move(p));
    }
  }
  return asStatus(std::move(out));
}

std::string EnglishLabel(std::string_view path) {
  // Falls back to the raw path when LimitLabel gives no label for it.
  const std::string_view label = LimitLabel(path);
  return std::string(label.empty() ? path : label);
}

std::string EnglishWording(const Problem& p) {
  return EnglishText(p, EnglishLabel(p.Path), EnglishLabel(p.Other));
}

}  // namespace kvn::config
