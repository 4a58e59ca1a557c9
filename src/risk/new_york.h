// New York time, carried inside the program: the weekend exit of runners closes them before
// Friday 17:00 in New York, daylight saving included, on any machine and without a time-zone
// database. The rule is the United States one in force since 2007: daylight time (UTC-4)
// from the second Sunday of March at 02:00 standard time to the first Sunday of November at
// 02:00 daylight time, standard time (UTC-5) otherwise.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace kvn::risk {

// A wall-clock reading: calendar date, time of day and weekday (0 = Sunday ... 6 = Saturday).
struct CivilTime {
  int Year = 1970;
  int Month = 1;  // 1..12
  int Day = 1;    // 1..31
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Weekday = 4;  // 1970-01-01 was a Thursday
};

// The wall clock of `t` shifted by `offset` (UTC + offset).
CivilTime CivilAt(TimePoint t, std::chrono::seconds offset);

// The instant at which the wall clock of a zone with this `offset` reads the given date and
// time of day.
TimePoint FromCivil(int year, int month, int day, int hour, int minute, int second,
                    std::chrono::seconds offset);

// New York's offset from UTC at the instant `t`: -4 h in daylight time, -5 h otherwise.
std::chrono::seconds NewYorkOffset(TimePoint t);

// New York's wall clock at `t`.
CivilTime NewYorkTime(TimePoint t);

// The instant at which New York's wall clock reads the given local time. Local times that do
// not exist (the hour skipped in March) and those that happen twice (the hour repeated in
// November) resolve to the reading in the offset in force just before the change.
TimePoint FromNewYork(int year, int month, int day, int hour, int minute, int second);

}  // namespace kvn::risk
