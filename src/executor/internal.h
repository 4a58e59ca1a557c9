// Helpers shared by the executor's source files; not part of its interface.
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/context.h"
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

}  // namespace kvn::executor::internal
