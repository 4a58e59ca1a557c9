/*
 * Tests the Wine probe. A Probe calls its callback once even when four threads ask at once, and it
 * keeps a true answer as well as a false one. The free Detected matches platform::ProbeWine on a
 * native run. Nested ScopedOverride values take effect and give back the outer value when they
 * leave scope.
 */
#include "wine/wine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/wine.h"

namespace kvn::wine {
namespace {

TEST(WineProbe, AsksOnceAndKeepsEitherAnswer) {
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    std::atomic<int> asked{0};
    // The counter shows how often the callback runs, whatever the four threads and the later check
    // ask.
    Probe probe([&] {
      ++asked;
      return answer;
    });
    std::vector<std::thread> threads;
    std::atomic<int> agreed{0};
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (probe.Detected() == answer) ++agreed;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(probe.Detected(), answer);
    EXPECT_EQ(agreed.load(), 4);
    EXPECT_EQ(asked.load(), 1);
  }
}

TEST(WineProbe, NativeLinuxIsNotWine) {
  EXPECT_FALSE(platform::ProbeWine());
  EXPECT_FALSE(Detected());
}

TEST(WineProbe, OverrideTakesBothBranchesAndRestores) {
  {
    ScopedOverride wine(true);
    EXPECT_TRUE(Detected());
    {
      ScopedOverride native(false);
      EXPECT_FALSE(Detected());
    }
    EXPECT_TRUE(Detected());
  }
  // Once both overrides have ended, Detected must again give the real probe's answer.
  EXPECT_EQ(Detected(), platform::ProbeWine());
}

}  // namespace
}  // namespace kvn::wine
