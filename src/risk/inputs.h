// The runner settings as the risk engine reads them. They mirror the configuration's
// `risk.runner` table member by member (config::Runner), so that the runner plans and the
// bar replay can be built and tested before that record is exported.
#pragma once

#include <cstdint>
#include <string>

namespace kvn::risk {

// Mirrors config::Runner (risk.runner).
struct Runner {
  bool protect = false;
  std::string unit;  // "r" or "pips"
  double start = 0;
  double trail = 0;
  bool weekend_exit = false;
  std::int64_t weekend_minutes = 0;
  std::int64_t max_hours = 0;  // 0 = no limit
};

}  // namespace kvn::risk
