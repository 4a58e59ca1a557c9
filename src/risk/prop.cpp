/*
 * Computes a funded account's two equity floors and the daily window around the news hour, then
 * combines them into one entry refusal. checkProp picks its clock, checks the news window first,
 * and only then compares equity with the floors from PropFloors. NewsWindow reads the configured
 * "HH:MM" through hourMinute and places windows on local calendar days, so a window that crosses
 * midnight is still found.
 */
#include "risk/prop.h"

#include "base/format.h"
#include "config/daily_lines.h"
#include "risk/new_york.h"

namespace kvn::risk {
namespace {

namespace chr = std::chrono;

// Reads "HH:MM" (an hour of one or two digits, two-digit minutes) as hour and minute.
std::optional<std::pair<int, int>> hourMinute(std::string_view text) {
  const size_t colon = text.find(':');
  // The colon must sit at index 1 or 2 with exactly two characters after it: "9:30" gives colon 1
  // and size 4, so it passes, while "930", ":30" and "9:3" are refused.
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() != colon + 3)
    return std::nullopt;
  int h = 0;
  for (size_t i = 0; i < colon; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    h = h * 10 + (text[i] - '0');
  }
  const char m1 = text[colon + 1];
  const char m2 = text[colon + 2];
  if (m1 < '0' || m1 > '9' || m2 < '0' || m2 > '9') return std::nullopt;
  const int m = (m1 - '0') * 10 + (m2 - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return std::pair{h, m};
}

std::string clockText(const ZonedTime& t) {
  const CivilTime c = CivilAt(t.At, t.Offset);
  return Format("%02d:%02d", c.Hour, c.Minute);
}

}  // namespace

Floors PropFloors(const PropState& state, double balance, const config::Prop& prop) {
  if (!prop.enabled) return {};
  const double base = prop.start_balance > 0 ? prop.start_balance : balance;
  Floors f;
  const double daily = config::Line(prop, prop.max_daily_loss, base);
  if (daily > 0 && state.StartOfDayEquity > 0) f.Daily = state.StartOfDayEquity - daily;
  const double total = config::Line(prop, prop.max_total_loss, base);
  if (total > 0 && base > 0) f.Total = base - total;
  return f;
}

NewsSpan NewsWindow(ZonedTime t, const config::Prop& prop) {
  if (prop.news_time.empty() || prop.news_window_min <= 0) return {};
  const auto hm = hourMinute(prop.news_time);
  if (!hm) return {};
  // At is shifted by Offset before flooring, so the day starts at local midnight rather than UTC
  // midnight.
  const auto localDay = chr::floor<chr::days>(t.At + t.Offset);
  const Duration half = SpanOf<chr::minutes>(prop.news_window_min);
  auto windowOn = [&](int dayOffset) {
    // Local midnight plus the news hour, less Offset, gives the centre in UTC. For "14:30" at
    // offset +2h, the centre is 12:30 UTC on that local day.
    const TimePoint centre = TimePoint(localDay + chr::days(dayOffset)) + chr::hours(hm->first) +
                             chr::minutes(hm->second) - t.Offset;
    return NewsSpan{{centre - half, t.Offset}, {centre + half, t.Offset}, false};
  };
  // The neighbouring days catch windows that wrap midnight. With news at 23:50 and 20 minutes, a
  // time of 00:05 lies only inside the previous day's window.
  for (int day : {-1, 0, 1}) {
    NewsSpan w = windowOn(day);
    if (t.At >= w.Start.At && t.At <= w.End.At) {
      w.Inside = true;
      return w;
    }
  }
  return windowOn(0);
}

std::optional<Reason> checkProp(const Input& in) {
  const config::Prop& prop = in.Risk.prop;
  if (!prop.enabled) return std::nullopt;
  // When Now is zero, server time at offset 0 is used, so the window and its clock text follow the
  // server clock.
  const ZonedTime t = in.Now.IsZero() ? ZonedTime{in.ServerTime, chr::seconds(0)} : in.Now;
  if (const NewsSpan w = NewsWindow(t, prop); w.Inside)
    return MakeReason("reason.prop_news", clockText(w.Start), clockText(w.End));
  const Floors f = PropFloors(in.Prop, in.Account.Balance, prop);
  const double equity = in.Account.Equity;
  if (equity > 0) {
    // The daily floor is tested first, so only "reason.prop_daily" is given when both floors are
    // reached. A floor of 0 means none.
    if (f.Daily > 0 && f.Daily >= equity) return MakeReason("reason.prop_daily", equity, f.Daily);
    if (f.Total > 0 && f.Total >= equity) return MakeReason("reason.prop_total", equity, f.Total);
  }
  return std::nullopt;
}

}  // namespace kvn::risk
