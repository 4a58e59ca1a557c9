// The records of other modules that the risk engine reads, in one place.
//
// Runner settings and the message's stop management are not yet exported by the
// configuration and signal modules; until they are, these mirror `config::Runner`
// (the risk.runner table) and `signal::Manage` field by field.
#pragma once

#include <string>

namespace kvn::risk {

// Mirrors config::Runner (risk.runner).
struct Runner {
  bool Protect = true;
  std::string Unit = "r";  // "r" or "pips"
  double Start = 2;
  double Trail = 1;
  bool WeekendExit = true;
  int WeekendMinutes = 30;
  int MaxHours = 0;  // 0 = no limit
};

// Mirrors signal::Manage; distances in pips.
struct Manage {
  double BETrigger = 0;
  double BEOffset = 0;
  double TrailStart = 0;
  double TrailDistance = 0;
  double TrailStep = 0;
  double PipPoints = 0;
};

}  // namespace kvn::risk
