// Helpers shared by the executor's source files; not part of its interface.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "config/routing.h"
#include "executor/executor.h"

namespace kvn::executor::internal {

// A child context that ends at the step's limit, cancelled when the object goes. Every
// terminal request made under the executor's lock takes its context from one of these:
//   term_.Spec(Limited(ctx, clock_).ctx, symbol)
class Limited {
 public:
  Limited(const Context& parent, const Clock& clock, Duration limit = kCallLimit)
      : Limited(WithTimeout(parent, clock, limit)) {}
  Limited(const Limited&) = delete;
  Limited& operator=(const Limited&) = delete;
  ~Limited() { cancel_(); }
  Context ctx;

 private:
  explicit Limited(std::pair<Context, std::function<void()>> p)
      : ctx(std::move(p.first)), cancel_(std::move(p.second)) {}
  std::function<void()> cancel_;
};

// Whether a side counts as a buy (anything but "sell").
inline bool isBuy(std::string_view side) {
  return side != "sell";
}

// Unix seconds of a time point.
inline std::int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Waiting-limit sweep, reconciliation and restoring the books.

// The date of a moment on its own clock: "2026-01-05".
inline std::string dateOf(TimePoint t) {
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  return Format("%04d-%02d-%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
}

// The ladder leg key of a position's take-profit level: bit 62, the position ticket shifted
// left by 8 bits, the level's index in the low 8 bits.
inline std::uint64_t levelKey(std::uint64_t position, size_t index) {
  return (std::uint64_t{1} << 62) | (position << 8) | (index & 0xff);
}

// How long a listener's waiting orders rest (limit_ttl_minutes, 30 below 1), bounded to a
// year so that no sum of times overflows.
inline Duration restFor(const config::Source& s) {
  return std::chrono::minutes(std::clamp<std::int64_t>(config::RestMinutes(s), 1, 366 * 24 * 60));
}

}  // namespace kvn::executor::internal
