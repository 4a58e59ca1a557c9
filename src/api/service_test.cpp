/*
 * Tests for the support and progression helpers. They cover the proof-of-work search at and just
 * past its bounds, the contact form that solves its challenge before posting and posts nothing
 * when it cannot, and the rewrite of empty lists to null. They also check how query strings are
 * built and escaped, and what a progress answer without a summary gives. Tests that need HTTP run
 * on ApiTest's fake server, answering with fixed replies or through FakeService, and then read
 * back the requests it recorded.
 */
#include "api/service.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "api/api_fixture_test.h"
#include "base/ids.h"
#include "testing/fake_vendor/service.h"

namespace kvn::api {
namespace {

using fake_vendor::Reply;

// Builds a challenge the way SolveCaptcha checks one: the SHA-256 digest of the text as hex, so a
// challenge made from "salt" plus n is found exactly at n.
std::string Hex256(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), d, &len, EVP_sha256(), nullptr);
  return HexEncode(std::span<const std::uint8_t>(d, len));
}

// Each bound of kFirstProof..kLastProof (1000 and 100000) must be found, and 999 and 100001 just
// outside must not, so an off-by-one at either end fails; 54321 checks a middle value. For n =
// 1000 the hashed text is "salt1000".
TEST(ProofOfWork, FindsItsAnswersAtTheBoundsAndNoneBeyond) {
  struct Case {
    std::int64_t n;
    bool found;
  } cases[] = {{1000, true}, {100000, true}, {999, false}, {100001, false}, {54321, true}};
  for (const auto& c : cases) {
    Captcha cap{"salt", Hex256("salt" + std::to_string(c.n)), "sig"};
    std::optional<std::int64_t> got = SolveCaptcha(cap);
    EXPECT_EQ(got.has_value(), c.found) << c.n;
    if (c.found) EXPECT_EQ(*got, c.n);
  }
  // A challenge that is not a 64-digit hex digest can equal no digest, so the whole range is
  // searched and nothing comes back.
  EXPECT_FALSE(SolveCaptcha(Captcha{"salt", "ABC", ""}));
}

class Service : public ApiTest {};

TEST_F(Service, TheContactFormSolvesTheChallengeOrFailsWithoutSending) {
  fake_vendor::FakeService svc;
  svc.Install(fake_);
  auto c = NewClient();
  GuestMessage m;
  m.email = "a@b.c";
  m.message = "hello";
  // The fake sets its challenge so that only n = 100000, the last value searched, answers it.
  svc.CaptchaAnswer(100000);
  auto got = c->GuestContact(Context::Background(), m);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "thanks, we will write back");
  ASSERT_EQ(svc.Contacts().size(), 1u);
  auto body = nlohmann::json::parse(svc.Contacts()[0]);
  EXPECT_EQ(body["email"], "a@b.c");
  // `kind` was left empty, so it is left out of the posted body.
  EXPECT_FALSE(body.contains("kind"));

  // 100001 is past kLastProof, so the search finds nothing and GuestContact fails before posting;
  // the count of received contacts stays at one.
  svc.CaptchaAnswer(100001);
  got = c->GuestContact(Context::Background(), m);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "the server's proof of work has no answer");
  EXPECT_EQ(svc.Contacts().size(), 1u);
}

TEST(EmptyLists, BecomeNullAtEveryDepth) {
  auto j = [](std::string_view t) { return nlohmann::json::parse(EmptyListsAsNull(t)); };
  // "d":[[]] becomes [null]: the inner list is nulled, and the outer list then holds one element,
  // so it stays a list.
  EXPECT_EQ(j(R"({"a":[],"b":{"c":[]},"d":[[]]})"),
            nlohmann::json::parse(R"({"a":null,"b":{"c":null},"d":[null]})"));
  EXPECT_EQ(EmptyListsAsNull("[]"), "null");
  // Text that does not read as JSON comes back as it was, not as an error.
  EXPECT_EQ(EmptyListsAsNull("not json"), "not json");
}

TEST_F(Service, QueriesAreWrittenAsTheServiceReadsThem) {
  auto c = NewClient();
  c->SetToken("tok");
  fake_.Answer("GET", "/api/app/events",
               Reply{200, R"({"data":[{"payload":{"x":[]}}],"meta":{"last_page":4}})"});
  fake_.Answer("GET", "/api/app/support", Reply{200, R"({"data":[],"unread":2,"email":"s@v"})"});
  auto page = c->Events(Context::Background(), EventsQuery{});
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_EQ(page->last_page, 4);
  ASSERT_EQ(page->payloads.size(), 1u);
  EXPECT_EQ(page->payloads[0], R"({"x":null})");
  EventsQuery q;
  q.Signal = "s 1&x=2";
  q.Page = 2;
  q.MinLevel = "warn";
  ASSERT_TRUE(c->Events(Context::Background(), q).ok());
  ASSERT_TRUE(c->Tickets(Context::Background(), "feedback").ok());
  ASSERT_TRUE(c->Tickets(Context::Background(), "x&admin=1").ok());
  auto got = fake_.Requests();
  ASSERT_EQ(got.size(), 4u);
  // The default query sends no parameters, so a zero Page and PerPage and an empty text leave
  // their keys out.
  EXPECT_EQ(got[0].query, "");
  // Keys come out in sorted order (level, page, signal), and the values are form-escaped: the
  // space becomes '+', '&' becomes %26 and '=' becomes %3D. PerPage is 0, so it is left out.
  EXPECT_EQ(got[1].query, "level=warn&page=2&signal=s+1%26x%3D2");
  EXPECT_EQ(got[2].query, "kind=feedback");
  EXPECT_EQ(got[3].query, "kind=x%26admin%3D1");  // the value cannot add a key
}

TEST_F(Service, ProgressWithoutASummaryIsABadAnswerThatStillGivesTheText) {
  auto c = NewClient();
  c->SetToken("tok");
  fake_.Answer("GET", "/api/app/progress", Reply{200, R"({"other":1})"});
  std::string raw;
  // Progress writes the answer text to `raw` even when the summary is missing, so the caller still
  // has the text.
  auto p = c->Progress(Context::Background(), &raw);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(), "GET /api/app/progress: unexpected answer: no summary");
  EXPECT_EQ(raw, R"({"other":1})");
  auto s = ProgressSummary(R"({"summary":{"level":3,"season":"s7"}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->level, 3);
  // A bare season key "s7" gives a view with that key, no names and tier 0.
  EXPECT_EQ(s->View(), (SeasonView{"s7", {}, 0}));
}

}  // namespace
}  // namespace kvn::api
