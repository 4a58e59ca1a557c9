// Local time offset through localtime_r, which follows TZ and the system's zone files.
#include <time.h>

#include "platform/local_time.h"

namespace kvn::platform {

std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (::localtime_r(&tt, &tm) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

}  // namespace kvn::platform
