// Funded-account rules: the two equity floors of a funded account's owner (a daily loss
// limit and a maximum loss overall) and the window around the news hour without new trades.
//
// Callers: entryGuards (checkProp), the executor's funded-account guard on open trades
// (PropFloors) and the window, which shows whether the news window is open (NewsWindow).
// Pure functions; safe from any thread.
#pragma once

#include <optional>

#include "risk/records.h"

namespace kvn::risk {

// The daily and the total floor of equity; 0 = no floor. Both 0 unless the rules are
// enabled. The base is the starting balance when above 0, else `balance`; with unit
// "percent" the loss limits are percentages of the base. The daily floor is the start-of-day
// equity less the daily amount (none until that equity is known); the total floor is the
// base less the total amount and does not trail the highest equity.
struct Floors {
  double Daily = 0;
  double Total = 0;
};
Floors PropFloors(const PropState& state, double balance, const config::Prop& prop);

// The window of NewsWindowMin minutes either side of the news hour, both ends included, read
// in t's own zone. The windows of the day before, the day of and the day after t are tried
// in turn; the first that holds t is returned with Inside set, else the window of t's own
// day. No window (zero times, not inside) when the news time is empty or not "HH:MM", or the
// minutes are not above 0.
struct NewsSpan {
  ZonedTime Start;
  ZonedTime End;
  bool Inside = false;
};
NewsSpan NewsWindow(ZonedTime t, const config::Prop& prop);

// The funded-account refusal of a new signal, when the rules are enabled: inside the news
// window on the local clock ("reason.prop_news"), then equity at or below the daily floor
// ("reason.prop_daily") or the total floor ("reason.prop_total"). An equity not above 0 (not
// yet reported) skips the floors.
std::optional<Reason> checkProp(const Input& in);

}  // namespace kvn::risk
