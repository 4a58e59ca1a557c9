/*
 * Turns daily loss and profit settings into amounts, and into the actions taken at each line, for
 * a profile and for a listener. A listener takes its values from its own caps, its units from the
 * profile, and its switches from the rules its override lays over the profile.
 */
#include "config/daily_lines.h"

#include "config/overrides.h"

namespace kvn::config {

namespace {

// A value of 0 or less gives 0 (no line). For "percent", 3 of a base of 10000 gives 300, and a
// base of 0 or less gives 0. Any other unit, "Percent" included, is money.
double lineAmount(double value, const std::string& unit, double base) {
  if (value <= 0) return 0;
  if (unit == "percent") return base <= 0 ? 0 : value / 100 * base;
  return value;
}

}  // namespace

double DailyLossLine(const Risk& r, double base) {
  return lineAmount(r.max_daily_loss, r.max_daily_loss_unit, base);
}

double DailyProfitLine(const Risk& r, double base) {
  return lineAmount(r.daily_profit_target, r.daily_profit_target_unit, base);
}

AtDayLine AtDailyLoss(const Risk& r) {
  return AtDayLine{
      .Floating = r.max_daily_loss_floating,
      .Pending = r.max_daily_loss_delete_pending,
      .Losers = r.max_daily_loss_close_losers,
      .Winners = r.max_daily_loss_close_winners,
      .Losses = r.max_daily_loss_counts == "losses",
  };
}

// The profit line has no loss counting, so Losses is fixed false.
AtDayLine AtDailyProfit(const Risk& r) {
  return AtDayLine{
      .Floating = r.daily_profit_target_floating,
      .Pending = r.daily_profit_target_delete_pending,
      .Losers = r.daily_profit_target_close_losers,
      .Winners = r.daily_profit_target_close_winners,
      .Losses = false,
  };
}

double DailyLossLine(const Source& s, const Risk& profile, double base) {
  // A cap of 0 or less gives no line here, even when the profile has its own line.
  return lineAmount(s.Caps().DailyLoss, profile.max_daily_loss_unit, base);
}

double DailyProfitLine(const Source& s, const Risk& profile, double base) {
  return lineAmount(s.Caps().DailyProfit, profile.daily_profit_target_unit, base);
}

AtDayLine AtDailyLoss(const Source& s, const Risk& profile) {
  // The four switches come from the merged rules. Losses is then set again, because Rules does not
  // carry the override's loss counting.
  AtDayLine at = AtDailyLoss(s.Rules(profile));
  // The override's own loss counting is not laid over by Rules; read it here.
  if (s.override && s.override->max_daily_loss_counts) {
    // An override that sets the counting wins even when it is empty text, which is not "losses".
    at.Losses = *s.override->max_daily_loss_counts == "losses";
  } else {
    at.Losses = profile.max_daily_loss_counts == "losses";
  }
  return at;
}

double Line(const Prop& p, double value, double base) {
  // Unlike lineAmount, there is no clamp: 5 percent of 100000 gives 5000, and a negative value or
  // base passes straight through.
  return p.unit == "percent" ? value / 100 * base : value;
}

bool ClosesAtLine(const Prop& p) {
  // Only exactly "stop" keeps trades open; empty text or "Stop" also closes.
  return p.at_line != "stop";
}

}  // namespace kvn::config
