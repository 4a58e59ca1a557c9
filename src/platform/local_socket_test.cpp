#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace kvn::platform {
namespace {

// A wait limit outside what poll's int of milliseconds holds is held within it, never cut:
// a negative one only looks (it would wait for ever), a huge one still returns a set event.
TEST(WakeEvent, LimitsBeyondIntAreHeldNotCut) {
  auto ev = CreateWakeEvent("kvn-wake-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(ev.ok()) << ev.error().Text();
  auto quiet = (*ev)->Wait(std::chrono::milliseconds(-1));
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(*quiet);
  (*ev)->Set();
  auto set = (*ev)->Wait(std::chrono::milliseconds(std::int64_t{1} << 33));
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE(*set);
}

}  // namespace
}  // namespace kvn::platform
