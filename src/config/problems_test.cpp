/*
 * Checks that MakeValidationError keeps every problem and its text in order and gives nothing for
 * an empty list, and that EnglishText fills the catalog formats and the listener and profile
 * wrappers as expected.
 */
#include "config/problems.h"

#include <gtest/gtest.h>

namespace kvn::config {
namespace {

TEST(Problems, ErrorCarriesEveryProblemInOrder) {
  Problem a{.Path = "risk.risk_percent",
            .Kind = "range",
            .Args = {0.01, 100.0},
            .Text = "Risk percent must be between 0.01 and 100."};
  Problem b{.Path = "chat",
            .Kind = "required",
            .Where = "Gold VIP",
            .Text = "Listener Gold VIP: Chat cannot be empty."};
  auto err = MakeValidationError({a, b});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(),
            "config invalid:\n  - Risk percent must be between 0.01 and 100.\n  - Listener Gold "
            "VIP: Chat cannot be empty.");
  // As gives a pointer to the typed detail, or null when the error carries another kind of detail.
  const ValidationError* ve = As<ValidationError>(*err);
  ASSERT_NE(ve, nullptr);
  EXPECT_EQ(ve->Items, (std::vector<Problem>{a, b}));
  EXPECT_EQ(ve->Problems, (std::vector<std::string>{a.Text, b.Text}));
  EXPECT_FALSE(MakeValidationError({}).has_value()) << "no problem, no error";
}

TEST(Problems, EnglishWordingTable) {
  struct Case {
    Problem p;
    std::string path_label, other_label, want;
  };
  // own_zero gets the listener name as %[2] from Args because Other is empty. Since Where is also
  // set, the wrapper adds the name a second time. The last case has no Kind, so its Text comes
  // back unchanged.
  const Case cases[] = {
      {{.Kind = "range", .Args = {0.01, 100.0}},
       "Risk percent",
       "",
       "Risk percent must be between 0.01 and 100."},
      {{.Kind = "smaller_than", .Other = "risk.runner.start"},
       "Trail distance",
       "Runner start",
       "Trail distance must be smaller than Runner start, or the first move would give the trade "
       "back."},
      {{.Kind = "own_zero", .Args = {std::string("Gold VIP")}, .Where = "Gold VIP"},
       "Max trades",
       "",
       "Listener Gold VIP: Listener \u201cGold VIP\u201d: its own \u201cMax trades\u201d must be "
       "above 0. Remove it to "
       "have no limit of its own."},
      {{.Kind = "required", .Profile = "Scalper"},
       "Login",
       "",
       "Profile Scalper: Login cannot be empty."},
      {{.Text = "two profiles share bridge port 5555"},
       "",
       "",
       "two profiles share bridge port 5555"},
  };
  for (const auto& c : cases) EXPECT_EQ(EnglishText(c.p, c.path_label, c.other_label), c.want);
  EXPECT_EQ(ProblemKindText("nope"), nullptr);
}

}  // namespace
}  // namespace kvn::config
