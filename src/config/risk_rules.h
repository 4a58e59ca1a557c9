// The rules a profile's risk settings must satisfy before the profile may trade.
//
// riskProblems walks one table of rules (risk_rules.cpp), one row per rule, in a fixed
// order; the same row shape (Rule below) serves the edit-only checks of validate.cpp and
// the listener rules of listener_rules.cpp. Callers: problems() of a profile's settings
// (validate.h) on the profile's own risk settings, and the listener rules on the risk
// settings as a listener's override changes them.
//
// Everything here is a pure function of its arguments and constant tables: safe from any
// number of threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "config/config.h"
#include "config/problems.h"

namespace kvn::config {

// One rule of a rule table, checked on an input of type In (risk settings, a listener in
// its profile, …). A row describes its Problem: `path`, `kind`, `other` and `args` are
// copied into it as they stand, `text` is the format of its English Text.
//
// A plain row fails when `when` (nullptr: always) and `bad` both hold; `value`, when set,
// gives the one argument that fills `text` (the table's walker may put arguments of its
// own first, such as a listener's label). A row with `emit` makes its problems itself
// (rules that give one problem per list entry, or take an argument from a reader's error):
// the walker calls it in the row's place instead.
template <class In>
struct Rule {
  std::string_view path{};
  std::string_view kind{};
  std::string_view other{};
  std::vector<ProblemArg> args{};
  std::string_view text{};
  bool (*when)(const In&) = nullptr;
  bool (*bad)(const In&) = nullptr;
  FormatArg (*value)(const In&) = nullptr;
  void (*emit)(const In&, const Rule& row, std::vector<Problem>& out) = nullptr;

  // True when the plain row fails on `in`.
  bool Fails(const In& in) const { return (when == nullptr || when(in)) && bad(in); }
  // The row's Problem with the given English text.
  Problem Make(std::string text) const {
    return Problem{.Path = std::string(path),
                   .Kind = std::string(kind),
                   .Other = std::string(other),
                   .Args = args,
                   .Text = std::move(text)};
  }
};

// True when `v` is one of `set`.
template <class Set>
bool OneOf(std::string_view v, const Set& set) {
  for (std::string_view s : set) {
    if (s == v) return true;
  }
  return false;
}

// Every rule of the risk settings that `r` breaks, in the table's order; empty when all
// hold. Each Problem has Path, Kind and Text set, Other and Args where the rule names
// them, and Where and Profile empty (callers add those). Never stops early; changes
// nothing.
std::vector<Problem> riskProblems(const Risk& r);

// True when `v` is a trading-hours range: exactly HH:MM-HH:MM, each hour 00 to 23 and each
// minute 00 to 59 (the end may be before the start: a range over midnight).
bool TradingHoursValid(std::string_view v);

}  // namespace kvn::config
