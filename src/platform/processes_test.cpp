/*
 * Checks that SplitCommandLine follows Windows quoting, and that StartElevated starts a program
 * whose exit code WaitEnded reports while its /proc entry remains, until WaitExit reaps it.
 */
#include "platform/processes.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kvn::platform {
namespace {

TEST(CommandLine, SplitsAsAWindowsProgramDoes) {
  struct Case {
    std::string text;
    std::vector<std::string> args;
  };
  // In `"x\\" y` two backslashes before the quote give one backslash and the quote closes the
  // group.
  const Case cases[] = {
      {R"(/auto /path:"C:\Users\me\AppData\Local\Korvane\metatrader")",
       {"/auto", R"(/path:C:\Users\me\AppData\Local\Korvane\metatrader)"}},
      {"  a\t b  ", {"a", "b"}},
      {R"("two words" "")", {"two words", ""}},
      {R"(a\\b c\"d)", {R"(a\\b)", R"(c"d)"}},
      {R"("x\\" y)", {R"(x\)", "y"}},
      {R"("say ""hi""")", {R"(say "hi")"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.text), c.args) << c.text;
}

TEST(ElevatedStart, StartsDetachedWithTheSplitTextAndItsIdStaysUntilReleased) {
  auto pid = StartElevated("/bin/sh", R"(-c "exit 3")");
  ASSERT_TRUE(pid.ok()) << pid.error().Text();
  // The script exits with 3, which WaitEnded reports without reaping the child.
  EXPECT_EQ(WaitEnded(*pid), 3);
  const std::filesystem::path proc = "/proc/" + std::to_string(*pid);
  EXPECT_TRUE(std::filesystem::exists(proc)) << "ended but not released: the id is still its own";
  EXPECT_EQ(WaitExit(*pid), 3);
  EXPECT_FALSE(std::filesystem::exists(proc));
  // Once reaped the id is no child of ours, so the wait fails and gives -1.
  EXPECT_EQ(WaitEnded(*pid), -1) << "no longer a child of ours";

  auto missing = StartElevated("/nonexistent/setup", "/auto");
  ASSERT_FALSE(missing.ok());
  // The spawn error names the program in its "start <program>" text.
  EXPECT_NE(missing.error().Text().find("start /nonexistent/setup"), std::string::npos);
}

}  // namespace
}  // namespace kvn::platform
