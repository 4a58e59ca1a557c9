// Local time through localtime_r and mktime, which follow TZ and the system's zone files.
#include <time.h>

#include "platform/local_time.h"

namespace kvn::platform {

// Reads tm_gmtoff, the offset east of UTC in force at t; for example, +3600 for a zone one hour
// ahead. Returns 0 when localtime_r fails.
std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (::localtime_r(&tt, &tm) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

LocalTime LocalAt(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  long rem = static_cast<long>(ms % 1000);
  // Integer division truncates toward zero, so before 1970 the remainder is negative. For example,
  // -1500 ms first gives -1 s and -500 ms, which is corrected to -2 s and 500 ms.
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,           tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     static_cast<int>(rem)};
}

std::chrono::system_clock::time_point LocalMoment(const LocalTime& lt) {
  struct tm tm {};
  tm.tm_year = lt.year - 1900;
  tm.tm_mon = lt.month - 1;
  tm.tm_mday = lt.day;
  tm.tm_hour = lt.hour;
  tm.tm_min = lt.minute;
  tm.tm_sec = lt.second;
  // -1 lets mktime decide from the zone rules whether daylight time applies to this wall time.
  tm.tm_isdst = -1;
  const time_t secs = mktime(&tm);
  // struct tm holds whole seconds only, so the milliseconds are added after the conversion.
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(lt.millisecond);
}

}  // namespace kvn::platform
