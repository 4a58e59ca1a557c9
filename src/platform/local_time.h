// The computer's local time zone: how far its wall clock is ahead of UTC at a moment
// (daylight saving included), as the system's zone settings say. Thread-safe.
#pragma once

#include <chrono>

namespace kvn::platform {

// Local time minus UTC at `t`, in whole seconds (for instance +3600 in Paris in winter,
// -18000 in New York); zero when the zone cannot be read.
std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point t);

}  // namespace kvn::platform
