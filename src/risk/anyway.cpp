#include "risk/anyway.h"

#include <algorithm>

#include "config/routing.h"
#include "risk/evaluate.h"
#include "risk/guards.h"
#include "risk/legs.h"

namespace kvn::risk {
namespace {

constexpr std::string_view kOwnLimits[] = {
    "reason.daily_cap",
    "reason.max_open",
    "reason.max_per_symbol",
    "reason.max_concurrent",
    "reason.source_daily_cap",
    "reason.source_max_open",
    "reason.source_max_per_symbol",
    "reason.source_max_concurrent",
    "reason.no_sl",
};
constexpr std::string_view kLotsLimits[] = {
    "reason.margin",
    "reason.total_lots",
    "reason.symbol_lots",
    "reason.source_total_lots",
    "reason.source_symbol_lots",
};
constexpr std::string_view kFullSignal[] = {"reason.partial_refused", "reason.tp_typo_full"};
constexpr std::string_view kEntryKind[] = {
    "reason.tp_passed_all",
    "reason.better_skipped",
    "reason.tp_passed_full",
    "reason.tp_passed_skip",
};

template <size_t N>
bool in(const std::string_view (&set)[N], std::string_view key) {
  return std::find(std::begin(set), std::end(set), key) != std::end(set);
}

bool opens(const Decision& d) {
  return d.Action == kOpen;
}

// The plans among "market" and "limit" under which `in` opens.
std::vector<Plan> marketOrLimit(Input& in) {
  std::vector<Plan> plans;
  for (std::string_view plan : {kMarket, kLimit}) {
    in.Plan = Plan(plan);
    if (opens(Evaluate(in))) plans.emplace_back(plan);
  }
  return plans;
}

}  // namespace

bool IsOwnLimit(std::string_view key) {
  return in(kOwnLimits, key);
}
bool IsLotsLimit(std::string_view key) {
  return in(kLotsLimits, key);
}
bool IsFullSignalRefusal(std::string_view key) {
  return in(kFullSignal, key);
}
bool IsEntryKindRefusal(std::string_view key) {
  return in(kEntryKind, key) || key.starts_with("reason.deviation_");
}

bool Liftable(std::span<const Reason> reasons) {
  if (reasons.empty()) return false;
  const std::string_view first = reasons.front().Key;
  if (IsOwnLimit(first) || IsLotsLimit(first) || IsFullSignalRefusal(first) ||
      IsEntryKindRefusal(first))
    return true;
  if (first == "reason.anyway_moved") return true;
  if (reasons.back().Key == "reason.zero_lots") {
    return std::any_of(reasons.begin(), reasons.end(),
                       [](const Reason& r) { return r.Key == "reason.below_min_lot"; });
  }
  return false;
}

std::vector<Plan> AnywayPlans(const Input& input, const Decision& skipped) {
  if (skipped.Action != kSkip || !Liftable(skipped.Reasons)) return {};
  Input in = input;
  in.Anyway = true;
  if (IsEntryKindRefusal(skipped.Reasons.front().Key)) return marketOrLimit(in);
  in.Plan.clear();
  const Decision asSaid = Evaluate(in);
  if (opens(asSaid)) return {Plan()};
  if (!asSaid.Reasons.empty() && IsEntryKindRefusal(asSaid.Reasons.front().Key))
    return marketOrLimit(in);
  return {};
}

std::optional<Reason> Escalate(double lots, const Input& in) {
  if (in.Listener.mode == "watch")
    return MakeReason("reason.source_watch", config::Label(in.Listener));
  if (auto r = entryGuards(false, in)) return r;
  if (auto r = internal::spreadRefusal(in)) return r;
  return volumeRefusal(1, lots, in);
}

}  // namespace kvn::risk
