// Local time: how far the computer's wall clock is ahead of UTC at a moment (daylight
// saving included), and the calendar date and time of day of a moment in the computer's
// own zone, and back. MetaTrader names its daily journals by the local date and stamps
// each line with the local time of day; the bridge writes account times with the offset.
//
// Safe from any thread (the zone is read by the C library, which caches it).
#pragma once

#include <chrono>

namespace kvn::platform {

// Local time minus UTC at `t`, in whole seconds (for instance +3600 in Paris in winter,
// -18000 in New York); zero when the zone cannot be read.
std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point t);

struct LocalTime {
  int year = 0, month = 0, day = 0;  // month 1..12, day 1..31
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

LocalTime LocalAt(std::chrono::system_clock::time_point t);

// The moment of a local date and time; fields out of range are carried over (day 0 is the
// last day of the month before). A time that the zone skips or repeats is taken as the
// system takes it.
std::chrono::system_clock::time_point LocalMoment(const LocalTime& lt);

}  // namespace kvn::platform
