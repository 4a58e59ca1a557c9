/*
 * Runs Keeper against a fake vendor service on the ApiTest fixture's fake transport and clock,
 * with the token file in the fixture's directory. It covers bans, expired sessions, the
 * profile-404 retry, GET versus POST status checks, first-retry timing on the fake clock, the
 * merging of rings, and reclaim with and without a device key the service knows.
 */
#include "api/keeper.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "api/api_fixture_test.h"
#include "api/device.h"
#include "testing/fake_vendor/service.h"

namespace kvn::api {
namespace {

using fake_vendor::Reply;

class KeeperTest : public ApiTest {
 protected:
  std::unique_ptr<Keeper> NewKeeper(std::shared_ptr<Client> c) {
    return std::make_unique<Keeper>(c, clock_, platform::DefaultFS(), dir_.path);
  }
  // The token file is looked for as session.token in the fixture's directory, which is also the
  // data_dir given to the keeper.
  bool TokenFile() { return platform::Exists(platform::DefaultFS(), dir_.path / "session.token"); }
  fake_vendor::FakeService service_;
};

TEST_F(KeeperTest, ABannedStatusKeepsTheAnswerAndRemovesTheToken) {
  service_.Install(fake_);
  service_.AddToken("tok");
  // The ban comes as a good answer with status "banned", so CheckNow succeeds and OnLicense still
  // runs once.
  service_.SetLicense(R"({"account_id":9,"status":"banned","ban_reason":"chargebacks"})");
  auto c = NewClient();
  c->SetToken("tok");
  ASSERT_TRUE(SaveToken(platform::DefaultFS(), dir_.path, "tok").ok());
  auto k = NewKeeper(c);
  int licenses = 0;
  k->OnLicense = [&](const License& l) {
    ++licenses;
    EXPECT_EQ(l.status, "banned");
  };
  ASSERT_TRUE(k->CheckNow(Context::Background()).ok());
  EXPECT_EQ(k->Banned(), std::make_pair(true, std::string("chargebacks")));
  ASSERT_TRUE(k->Current());
  EXPECT_EQ(k->Current()->account_id, 9);
  EXPECT_EQ(licenses, 1);
  EXPECT_FALSE(TokenFile());
  EXPECT_EQ(c->Token(), "");
}

// The service knows no token here, so "stale" gets the expired-session error. The second check
// must send no request and must not fire OnSignedOut again.
TEST_F(KeeperTest, ASessionThatExpiredSignsOutAndTheNextCheckSendsNothing) {
  service_.Install(fake_);
  auto c = NewClient();
  c->SetToken("stale");
  ASSERT_TRUE(SaveToken(platform::DefaultFS(), dir_.path, "stale").ok());
  auto k = NewKeeper(c);
  int signed_out = 0;
  k->OnSignedOut = [&] { ++signed_out; };
  Status s = k->CheckNow(Context::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrSessionExpired));
  EXPECT_TRUE(k->SignedOut());
  EXPECT_FALSE(TokenFile());
  EXPECT_EQ(signed_out, 1);
  std::size_t sent = fake_.Count();
  s = k->CheckNow(Context::Background());
  EXPECT_TRUE(Is(s.error(), ErrSessionExpired));
  EXPECT_EQ(fake_.Count(), sent);
  EXPECT_EQ(signed_out, 1);
  c->SetToken("new");  // a sign-in
  EXPECT_FALSE(k->SignedOut());
}

TEST_F(KeeperTest, A404ForTheWebsiteProfileIsAskedOnceMoreWithoutIt) {
  service_.Install(fake_);
  service_.AddToken("tok");
  service_.SetLicense(R"({"account_id":3})");
  auto c = NewClient();
  c->SetToken("tok");
  // Profile 77 makes the service answer 404. The keeper must then resend without the profile
  // header and leave the client at profile 0.
  c->SetProfile(77);  // not one of the account's
  auto k = NewKeeper(c);
  ASSERT_TRUE(k->CheckNow(Context::Background()).ok());
  auto got = fake_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Header("X-KVN-Profile"), "77");
  EXPECT_FALSE(got[1].Header("X-KVN-Profile"));
  EXPECT_EQ(c->Profile(), 0);
  EXPECT_TRUE(TokenFile());  // kept once the first good answer came
}

TEST_F(KeeperTest, AStatusListMakesThePostAndAnEmptyOneTheGet) {
  service_.Install(fake_);
  service_.AddToken("tok");
  auto c = NewClient();
  c->SetToken("tok");
  auto k = NewKeeper(c);
  std::vector<ProfileStatus> list;
  k->Report = [&] { return list; };
  // The first check has an empty list, so it must be a GET. The second has one profile, so it must
  // be a POST whose body carries mt5_op as null and leaves out funds.
  ASSERT_TRUE(k->CheckNow(Context::Background()).ok());
  list.push_back(ProfileStatus{5, {}});
  list[0].payload.mt5_connected = true;
  ASSERT_TRUE(k->CheckNow(Context::Background()).ok());
  auto got = fake_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[1].method, "POST");
  auto body = nlohmann::json::parse(got[1].body);
  ASSERT_EQ(body["profiles"].size(), 1u);
  EXPECT_EQ(body["profiles"][0]["id"], 5);
  EXPECT_EQ(body["profiles"][0]["mt5_connected"], true);
  EXPECT_TRUE(body["profiles"][0]["mt5_op"].is_null());
  EXPECT_FALSE(body["profiles"][0].contains("funds"));
}

// Until the first answer the loop retries after 5, 10, 20 and then every 30 seconds, and
// tells the error hook of the 1st failure (and then the 21st …) only.
TEST_F(KeeperTest, TheFirstRetriesFollowTheirStepsOnTheClock) {
  std::mutex mu;
  std::vector<TimePoint> asked;
  // Every status request fails with 503, so the loop never gets a first answer and keeps to the
  // retry schedule.
  fake_.Handle("GET", "/api/app/license", [&](const fake_vendor::Received&) {
    std::lock_guard lk(mu);
    asked.push_back(clock_.Now());
    return Reply{503, R"({"message":"busy"})"};
  });
  auto c = NewClient();
  c->SetToken("tok");
  auto k = NewKeeper(c);
  std::atomic<int> errors{0};
  auto [ctx, cancel] = WithCancel(Context::Background());
  TimePoint start = clock_.Now();
  std::jthread loop(
      [&, c2 = ctx] { k->Run(c2, std::chrono::minutes(10), [&](const Error&) { ++errors; }); });
  auto count = [&] {
    std::lock_guard lk(mu);
    return asked.size();
  };
  // The clock moves in 500 ms steps, and only once the loop sleeps on it. That is why each gap is
  // at least its delay and under the delay plus 2 s.
  for (int i = 0; i < 100000 && count() < 6; ++i) {
    // AwaitWaiters(1) makes sure the loop is asleep before time moves, so no step passes unseen.
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(std::chrono::milliseconds(500));
    for (int n = 0; n < 5000 && clock_.Waiters() > 0; ++n) std::this_thread::yield();
  }
  cancel();
  loop.join();
  std::lock_guard lk(mu);
  ASSERT_GE(asked.size(), 6u);
  // 5+10+20+30+30+30 is 125 s, well under the 10-minute period, so every request counted here is a
  // retry. Of these six failures only the first goes to the hook, hence errors == 1.
  const int want[] = {5, 10, 20, 30, 30, 30};
  TimePoint prev = start;
  for (std::size_t i = 0; i < 6; ++i) {
    Duration gap = asked[i] - prev;
    EXPECT_GE(gap, std::chrono::seconds(want[i])) << i;
    EXPECT_LT(gap, std::chrono::seconds(want[i] + 2)) << i;
    prev = asked[i];
  }
  EXPECT_EQ(errors.load(), 1);
}

TEST_F(KeeperTest, ThreeRingsDuringOneCheckMakeOneMoreCheck) {
  std::atomic<int> checks{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  fake_.Handle("GET", "/api/app/license", [&](const fake_vendor::Received&) {
    // The first request blocks in the handler until release, which keeps the first Rung inside its
    // check while the three other rings arrive.
    if (++checks == 1) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    }
    return Reply{200, "{}"};
  });
  auto c = NewClient();
  c->SetToken("tok");
  auto k = NewKeeper(c);
  std::jthread first([&] { k->Rung(Context::Background()); });
  ASSERT_TRUE(fake_.AwaitRequests(1));
  for (int i = 0; i < 3; ++i) k->Rung(Context::Background());  // each returns at once
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(checks.load(), 2);
}

TEST_F(KeeperTest, ReclaimNeedsAKnownDeviceKey) {
  service_.Install(fake_);
  auto c = NewClient();
  auto k = NewKeeper(c);
  auto r = k->reclaim(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrUnknownComputer));
  EXPECT_EQ(fake_.Count(), 0u);  // no key, nothing sent
  // DeviceKey leaves a stored key behind. The next reclaim therefore sends a request, and the
  // service, not knowing the key yet, answers 404.
  std::string key = *DeviceKey(platform::DefaultFS(), dir_.path);
  r = k->reclaim(Context::Background());
  EXPECT_TRUE(Is(r.error(), ErrUnknownComputer));  // the service answers 404
  // An empty token from the service means "known but not signed back in": signed_in stays false
  // and asked is false.
  service_.KnowDevice(key, "");
  r = k->reclaim(Context::Background());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->signed_in);
  EXPECT_EQ(r->asked, false);
  service_.KnowDevice(key, "tok-back");
  r = k->reclaim(Context::Background());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->signed_in);
  EXPECT_EQ(c->Token(), "tok-back");
}

}  // namespace
}  // namespace kvn::api
