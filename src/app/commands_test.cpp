#include "app/commands.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kvn::app {
namespace {

TEST(Commands, VersionPrintsNameAndVersionOnOneLine) {
  std::ostringstream out, err;
  EXPECT_EQ(app::Run({"version"}, out, err), 0);
  EXPECT_EQ(out.str(), "korvane " + std::string(Version()) + "\n");
  EXPECT_EQ(err.str(), "");
}

TEST(Commands, UnknownCommandFails) {
  std::ostringstream out, err;
  EXPECT_EQ(app::Run({"frobnicate"}, out, err), 2);
  EXPECT_NE(err.str().find("unknown command \"frobnicate\""), std::string::npos);
}

}  // namespace
}  // namespace kvn::app
