#include "risk/new_york.h"

namespace kvn::risk {
namespace {

namespace chr = std::chrono;

constexpr chr::seconds kStandard = chr::hours(-5);
constexpr chr::seconds kDaylight = chr::hours(-4);

// The UTC instants at which daylight time begins and ends in the given year.
struct DaylightSpan {
  TimePoint Begin;  // second Sunday of March, 02:00 standard time = 07:00 UTC
  TimePoint End;    // first Sunday of November, 02:00 daylight time = 06:00 UTC
};

DaylightSpan daylightOf(int year) {
  const chr::year y{year};
  const chr::sys_days begin{y / chr::March / chr::Sunday[2]};
  const chr::sys_days end{y / chr::November / chr::Sunday[1]};
  return {TimePoint(begin) + chr::hours(2) - kStandard, TimePoint(end) + chr::hours(2) - kDaylight};
}

}  // namespace

CivilTime CivilAt(TimePoint t, chr::seconds offset) {
  const auto local = chr::floor<chr::seconds>(t) + offset;
  const auto day = chr::floor<chr::days>(local);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{local - day};
  CivilTime c;
  c.Year = static_cast<int>(ymd.year());
  c.Month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.Day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.Hour = static_cast<int>(hms.hours().count());
  c.Minute = static_cast<int>(hms.minutes().count());
  c.Second = static_cast<int>(hms.seconds().count());
  c.Weekday = static_cast<int>(chr::weekday{day}.c_encoding());
  return c;
}

TimePoint FromCivil(int year, int month, int day, int hour, int minute, int second,
                    chr::seconds offset) {
  const chr::sys_days d{chr::year{year} / chr::month{static_cast<unsigned>(month)} /
                        chr::day{static_cast<unsigned>(day)}};
  return TimePoint(d) + chr::hours(hour) + chr::minutes(minute) + chr::seconds(second) - offset;
}

chr::seconds NewYorkOffset(TimePoint t) {
  // The year of the instant in New York; near New Year the standard offset decides it, and
  // daylight time is never in force then.
  const int year = CivilAt(t, kStandard).Year;
  const DaylightSpan span = daylightOf(year);
  return (t >= span.Begin && t < span.End) ? kDaylight : kStandard;
}

CivilTime NewYorkTime(TimePoint t) {
  return CivilAt(t, NewYorkOffset(t));
}

TimePoint FromNewYork(int year, int month, int day, int hour, int minute, int second) {
  // Read the wall time in standard time first: when daylight time is in force at that
  // instant, the same wall time in daylight time is one hour earlier.
  const TimePoint asStandard = FromCivil(year, month, day, hour, minute, second, kStandard);
  const TimePoint asDaylight = FromCivil(year, month, day, hour, minute, second, kDaylight);
  if (NewYorkOffset(asDaylight) == kDaylight) return asDaylight;
  return asStandard;
}

}  // namespace kvn::risk
