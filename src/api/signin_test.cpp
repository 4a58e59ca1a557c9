/*
 * Tests password sign-in and its related calls against FakeService, with one account's license set
 * in SetUp. They cover the second factor, refusals, the move flag, an answer without a token,
 * sign-out with and without a network, turning two-factor on and off, and a browser start whose
 * answer lacks an id. Most tests check both the client's result and the body it sent, which
 * LastBody reads back from the fake's recorded requests. The token is checked after each step to
 * show which calls change it.
 */
#include "api/signin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/api_fixture_test.h"
#include "api/device.h"
#include "testing/fake_vendor/service.h"

namespace kvn::api {
namespace {

using fake_vendor::Reply;
using nlohmann::json;

class SignInTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    service_.Install(fake_);
    service_.SetLicense(R"({"account_id":7,"email":"ana@example.com"})");
  }
  // The body of the last request to `path`.
  json LastBody(const std::string& path) {
    json out;
    for (const auto& r : fake_.Requests()) {
      if (r.path == path) out = json::parse(r.body);
    }
    return out;
  }
  const APIError* Refusal(const Result<License>& r) {
    // nullptr on success; otherwise the error viewed as an APIError.
    return r.ok() ? nullptr : As<APIError>(r.error());
  }
  fake_vendor::FakeService service_;
};

TEST_F(SignInTest, PasswordWithASecondFactor) {
  // The third argument gives this account a second factor with that code.
  service_.AddAccount("ana@example.com", "pw", "246810");
  auto c = NewClient();
  const Context ctx = Context::Background();

  // Asked for the second factor: no token is taken, and the body has no code and no move.
  auto asked = c->Login(ctx, "ana@example.com", "pw", "");
  ASSERT_FALSE(asked.ok());
  EXPECT_TRUE(Is(asked.error(), ErrTwoFactor));
  EXPECT_EQ(c->Token(), "");
  json body = LastBody("/api/app/login");
  EXPECT_FALSE(body.contains("code"));
  EXPECT_FALSE(body.contains("move"));
  // Computed from the same data directory the client uses, so it must equal the key the client
  // sent.
  auto key = DeviceKey(platform::DefaultFS(), dir_.path);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(body["device_key"], *key);
  EXPECT_EQ(body["device_name"], DeviceName());

  // A wrong code is the service's refusal.
  auto wrong = c->Login(ctx, "ana@example.com", "pw", "111111");
  ASSERT_NE(Refusal(wrong), nullptr);
  EXPECT_EQ(Refusal(wrong)->Status, 422);
  EXPECT_EQ(wrong.error().Text(), "the two-factor code is not right");
  EXPECT_EQ(c->Token(), "");

  auto in = c->Login(ctx, "ana@example.com", "pw", "246810");
  ASSERT_TRUE(in.ok()) << in.error().Text();
  EXPECT_EQ(in->account_id, 7);
  EXPECT_EQ(LastBody("/api/app/login")["code"], "246810");
  EXPECT_FALSE(c->Token().empty());
  EXPECT_TRUE(service_.TokenValid(c->Token()));
}

// A 401 on a wrong password must stay a refusal carrying the service's text, not be taken for
// ErrSessionExpired.
TEST_F(SignInTest, AWrongPasswordIsARefusalNotAnExpiredSession) {
  service_.AddAccount("ana@example.com", "pw");
  auto c = NewClient();
  auto r = c->Login(Context::Background(), "ana@example.com", "nope", "");
  ASSERT_NE(Refusal(r), nullptr);
  EXPECT_FALSE(Is(r.error(), ErrSessionExpired));
  EXPECT_EQ(Refusal(r)->Status, 401);
  EXPECT_EQ(r.error().Text(), "wrong email or password");
}

TEST_F(SignInTest, TheMoveFlagIsSentOnlyWhenTrue) {
  service_.AddAccount("ana@example.com", "pw");
  auto c = NewClient();
  struct Case {
    std::optional<bool> move;
    bool sent;
  };
  // nullopt and false must both leave `move` out; only true sends `move: true`.
  for (const Case& k : {Case{std::nullopt, false}, Case{false, false}, Case{true, true}}) {
    auto r = c->Login(Context::Background(), "ana@example.com", "pw", "", k.move);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    json body = LastBody("/api/app/login");
    EXPECT_EQ(body.contains("move"), k.sent);
    if (k.sent) {
      EXPECT_EQ(body["move"], true);
    }
  }
}

TEST_F(SignInTest, AnAnswerWithoutATokenSignsNobodyIn) {
  // The answer has an empty token and asks for no second factor, so Login must fail with
  // ErrNoSignIn.
  fake_.Handle("POST", "/api/app/login", [](const fake_vendor::Received&) {
    return Reply{200, R"({"token":""})"};
  });
  auto c = NewClient();
  c->SetToken("earlier");
  auto r = c->Login(Context::Background(), "ana@example.com", "pw", "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNoSignIn));
  // A failed sign-in leaves the token set before it in place.
  EXPECT_EQ(c->Token(), "earlier");
}

TEST_F(SignInTest, SignOutRevokesTheToken) {
  service_.AddAccount("ana@example.com", "pw");
  auto c = NewClient();
  ASSERT_TRUE(c->Login(Context::Background(), "ana@example.com", "pw", "").ok());
  std::string token = c->Token();
  ASSERT_TRUE(c->Logout(Context::Background()).ok());
  EXPECT_EQ(c->Token(), "");
  // The sign-out body is an empty JSON object.
  EXPECT_EQ(LastBody("/api/app/logout"), json::object());
  EXPECT_FALSE(service_.TokenValid(token));
  // The old token no longer opens anything.
  c->SetToken(token);
  auto lic = c->LicenseNow(Context::Background());
  ASSERT_FALSE(lic.ok());
  EXPECT_TRUE(Is(lic.error(), ErrSessionExpired));
}

TEST_F(SignInTest, SignOutWithoutANetworkStillForgetsTheToken) {
  auto c = NewClient();
  c->SetToken("tok");
  fake_.Stop();
  Status s = c->Logout(Context::Background());
  ASSERT_FALSE(s.ok());
  // With the fake stopped, the error is prefixed with the method and path and counts as
  // unreachable, yet the token is still cleared.
  EXPECT_TRUE(s.error().Text().starts_with("POST /api/app/logout: ")) << s.error().Text();
  EXPECT_TRUE(Unreachable(s.error()));
  EXPECT_EQ(c->Token(), "");
}

TEST_F(SignInTest, TwoFactorOnAndOff) {
  service_.AddAccount("ana@example.com", "pw");
  service_.SetTwoFactorCode("ana@example.com", "135790");
  auto c = NewClient();
  const Context ctx = Context::Background();

  // Without a session nothing is sent.
  std::size_t before = fake_.Count();
  auto none = c->TwoFactorStatus(ctx);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), ErrSessionExpired));
  EXPECT_EQ(fake_.Count(), before);

  ASSERT_TRUE(c->Login(ctx, "ana@example.com", "pw", "").ok());
  auto st = c->TwoFactorStatus(ctx);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_FALSE(st->enabled);
  EXPECT_FALSE(st->pending);

  auto setup = c->TwoFactorEnable(ctx);
  ASSERT_TRUE(setup.ok()) << setup.error().Text();
  EXPECT_TRUE(setup->qr_svg.starts_with("<svg"));
  EXPECT_EQ(setup->key, "JBSWY3DPEHPK3PXP");
  EXPECT_EQ(setup->recovery_codes, (std::vector<std::string>{"rc-one", "rc-two"}));
  EXPECT_EQ(LastBody("/api/app/2fa/enable"), json::object());
  // Enabling only sets the second factor pending; it is not on until a code is confirmed.
  EXPECT_TRUE(c->TwoFactorStatus(ctx)->pending);

  // A wrong code is refused with 422; only the code set for the account turns the second factor
  // on.
  Status wrong = c->TwoFactorConfirm(ctx, "000001");
  ASSERT_FALSE(wrong.ok());
  ASSERT_NE(As<APIError>(wrong.error()), nullptr);
  EXPECT_EQ(As<APIError>(wrong.error())->Status, 422);
  ASSERT_TRUE(c->TwoFactorConfirm(ctx, "135790").ok());
  EXPECT_EQ(LastBody("/api/app/2fa/confirm"), (json{{"code", "135790"}}));
  EXPECT_TRUE(c->TwoFactorStatus(ctx)->enabled);
  EXPECT_TRUE(service_.TwoFactorOn("ana@example.com"));

  // Now a sign-in asks for the code.
  auto again = c->Login(ctx, "ana@example.com", "pw", "");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), ErrTwoFactor));

  // A wrong password is refused with the service's text even when the code is right.
  Status bad_password = c->TwoFactorDisable(ctx, "nope", "135790");
  ASSERT_FALSE(bad_password.ok());
  EXPECT_EQ(bad_password.error().Text(), "the password is not right");
  ASSERT_TRUE(c->TwoFactorDisable(ctx, "pw", "135790").ok());
  EXPECT_EQ(LastBody("/api/app/2fa/disable"), (json{{"code", "135790"}, {"password", "pw"}}));
  EXPECT_FALSE(service_.TwoFactorOn("ana@example.com"));
}

TEST_F(SignInTest, ABrowserStartWithoutAnIdIsABadAnswer) {
  fake_.Handle("POST", "/api/app/browser-login", [](const fake_vendor::Received&) {
    return Reply{200, R"({"url":"https://example.com/x"})"};
  });
  auto c = NewClient();
  // A 43-character challenge and port 5000; the answer carries a url but no id, so the start must
  // fail as a BadAnswer with the method, path and reason in its text.
  auto r = c->BrowserLoginStart(Context::Background(), std::string(43, 'a'), 5000);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(As<BadAnswer>(r.error()), nullptr);
  EXPECT_EQ(r.error().Text(), "POST /api/app/browser-login: unexpected answer: no attempt id");
}

}  // namespace
}  // namespace kvn::api
