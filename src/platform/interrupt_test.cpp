/*
 * Raises SIGINT in the test process and checks that the context ends with ErrCanceled, the process
 * lives on, and later calls return that same context.
 */
#include "platform/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace kvn::platform {
namespace {

TEST(InterruptContext, EndsOnSIGINTWithoutEndingTheProcess) {
  Context ctx = InterruptContext();
  EXPECT_FALSE(ctx.Done());
  ASSERT_EQ(::raise(SIGINT), 0);
  // Polls at most 2000 times 5 ms, about ten seconds, for the watcher thread to cancel.
  for (int i = 0; i < 2000 && !ctx.Done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));
  EXPECT_TRUE(InterruptContext().Done());  // the same context
}

}  // namespace
}  // namespace kvn::platform
