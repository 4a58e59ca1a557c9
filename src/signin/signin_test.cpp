/*
 * Tests the sign-in flows against a fake vendor service, a fake hub and a manual clock: the
 * browser sign-in's loopback page and its single token exchange, the loopback page's text, the
 * normalising and label checks of the computer-code proof, pairing and its asking note, one
 * reclaim check, and the wait for the website's answer. Each FlowsTest starts the fake vendor with
 * the fake service's handlers installed, builds a client on a temporary data folder with its hook
 * tasks in hooks_, and gives Flows that client, a keeper on the same folder and the test label.
 * Tests read the outcome from the fake's recorded requests and the service's own records of
 * attempts, exchanges and tokens.
 */
#include "signin/signin.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "api/api_fixture_test.h"
#include "api/device.h"
#include "base/ids.h"
#include "testing/fake_hub/fake_hub.h"
#include "testing/fake_vendor/fake_vendor.h"
#include "testing/fake_vendor/service.h"

namespace kvn::signin {
namespace {

using namespace std::chrono_literals;
using fake_vendor::Received;
using fake_vendor::Reply;
using nlohmann::json;

// Has the required shape (29 characters, the last a colon), so CodeProof accepts it; the malformed
// labels further down each break one part of that shape.
constexpr std::string_view kLabel = "test-label-for-the-proofs-01:";  // 29 characters

// Computes the proof with OpenSSL's one-shot digest instead of CodeProof, so the tests compare
// against code that shares nothing with it. `code` must already be in its 12-character form, since
// nothing is normalised here.
std::string expectedProof(std::string_view label, std::string_view code) {
  std::string in = std::string(label) + std::string(code);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), d, &len, EVP_sha256(), nullptr);
  return HexEncode(std::span<const std::uint8_t>(d, len));
}

// What the browser got from the loopback page.
struct Visit {
  // Stays 0 when the connection failed, which the tests use after BrowserLogin returns to show the
  // listener is closed.
  int status = 0;  // 0: nothing answered
  std::string type;
  std::string body;
};

// Plays the browser: one request to the loopback port, GET unless `method` is "POST". The 5 and 10
// second timeouts are real time, not the manual clock; a failed request gives an empty Visit.
Visit visit(int port, const std::string& target, const std::string& method = "GET") {
  httplib::Client browser("127.0.0.1", port);
  browser.set_connection_timeout(5s);
  browser.set_read_timeout(10s);
  httplib::Result r = method == "POST" ? browser.Post(target.c_str()) : browser.Get(target.c_str());
  if (!r) return {};
  return {r->status, r->get_header_value("Content-Type"), r->body};
}

class FlowsTest : public ::testing::Test {
 protected:
  // A fatal assertion here ends SetUp and the test body is skipped, so no test runs without a
  // started fake and a client.
  void SetUp() override {
    ASSERT_TRUE(fake_.Start().ok());
    service_.Install(fake_);
    // The license every successful sign-in in these tests returns; the tests check its account_id
    // of 7.
    service_.SetLicense(R"({"account_id":7,"email":"ana@example.com"})");
    api::ClientOptions o;
    o.clock = &clock_;
    o.tasks = &hooks_;
    o.data_dir = dir_.path;
    auto c = api::Client::New(fake_.BaseURL(), "1.2.3", o);
    ASSERT_TRUE(c.ok());
    client_ = *c;
    // The keeper and the Flows use the same client and folder, so the device key DeviceKey() reads
    // is the one the requests carry.
    keeper_ = std::make_unique<api::Keeper>(client_, clock_, platform::DefaultFS(), dir_.path);
    flows_ = std::make_unique<Flows>(client_, *keeper_, clock_, platform::DefaultFS(), dir_.path,
                                     Settings{std::string(kLabel)});
    // Routes the test logger to the memory sink so AwaitAnswer's logged failures can be found with
    // sink_->Has.
    log_.SetSinks({sink_});
  }
  void TearDown() override {
    // The Flows goes first: its destructor joins the loopback servers' tasks before the client's
    // hook tasks are joined.
    flows_.reset();
    hooks_.Join();
  }

  std::filesystem::path Note() const { return dir_.path / "asking"; }
  // A missing note fails the test and gives an empty json rather than throwing.
  json NoteJSON() {
    auto text = platform::DefaultFS().ReadFile(Note());
    EXPECT_TRUE(text.ok());
    return text.ok() ? json::parse(*text) : json();
  }
  std::string DeviceKey() {
    auto k = api::DeviceKey(platform::DefaultFS(), dir_.path);
    EXPECT_TRUE(k.ok());
    return k.ok() ? *k : "";
  }
  // Counts every recorded request whose path matches exactly, whatever its method or answer.
  std::size_t Sent(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : fake_.Requests()) n += r.path == path;
    return n;
  }
  // Waits (real time) until n requests to `path` arrived.
  bool AwaitSent(const std::string& path, std::size_t n) {
    // 2000 polls of 5 ms give about ten seconds of real time; on timeout it returns false so the
    // caller's assertion fails instead of hanging.
    for (int i = 0; i < 2000; ++i) {
      if (Sent(path) >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Later matches overwrite earlier ones, so this is the most recent body; a path never requested
  // gives a null json.
  json LastBody(const std::string& path) {
    json out;
    for (const auto& r : fake_.Requests()) {
      if (r.path == path) out = json::parse(r.body);
    }
    return out;
  }
  // The attempt the program started last.
  fake_vendor::FakeService::BrowserAttempt Attempt() {
    // An empty list fails the test and gives a default attempt, so callers then use an empty id
    // and a zero port.
    auto all = service_.BrowserAttempts();
    EXPECT_FALSE(all.empty());
    return all.empty() ? fake_vendor::FakeService::BrowserAttempt{} : all.back();
  }

  // Declared first so it is destroyed last, after the client, keeper and Flows that hold
  // references to it.
  ManualClock clock_;
  TaskGroup hooks_;
  api::TempFolder dir_;
  fake_vendor::FakeVendor fake_;
  fake_vendor::FakeService service_;
  std::shared_ptr<api::Client> client_;
  std::unique_ptr<api::Keeper> keeper_;
  std::unique_ptr<Flows> flows_;
  log::Logger log_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
};

// --- browser sign-in ---

TEST_F(FlowsTest, BrowserSignInExchangesOnceAndThenNothingListens) {
  int port = 0;
  std::string opened, token_after_first;
  std::vector<Visit> visits;
  // BrowserLogin calls the opener while its listener is up, so the whole browser side runs inside
  // it: the website signs in, then the loopback page is visited four times.
  auto browser = [&](std::string_view url) -> Status {
    opened = url;
    auto at = Attempt();
    port = static_cast<int>(at.port);
    // The website signs the user in and sends the browser back with a code.
    std::string code = service_.BrowserSignedIn(at.id, "ana@example.com");
    // A wrong id and, next, a wrong path both get the 404 page and leave the code unexchanged.
    visits.push_back(visit(port, "/done?id=wrong&code=" + code));
    visits.push_back(visit(port, "/elsewhere?id=" + at.id + "&code=" + code));
    visits.push_back(visit(port, "/done?id=" + at.id + "&code=" + code));
    // Read right after the first good visit returned, so a non-empty value shows the token was set
    // before that page was served.
    token_after_first = client_->Token();
    // The same page again, by another method: the code is not exchanged a second time.
    visits.push_back(visit(port, "/done?id=" + at.id + "&code=" + code, "POST"));
    return OkStatus();
  };
  // The success page sends the browser to the service's base address followed by "/guide", as
  // checked below.
  auto r = flows_->BrowserLogin(Context::Background(), browser, "/guide");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->account_id, 7);

  auto at = Attempt();
  EXPECT_EQ(opened, fake_.BaseURL() + "/sign-in/browser?attempt=" + at.id);
  json start = LastBody("/api/app/browser-login");
  // A PKCE S256 challenge is an unpadded base64url SHA-256 digest, hence its 43 characters.
  EXPECT_EQ(start["challenge"], at.challenge);
  EXPECT_EQ(start["challenge"].get<std::string>().size(), 43u);
  // The port the service was told equals the one the attempt listens on, which the visits above
  // used.
  EXPECT_EQ(start["port"], port);
  EXPECT_EQ(start["device_key"], DeviceKey());

  ASSERT_EQ(visits.size(), 4u);
  for (int i : {0, 1}) {
    EXPECT_EQ(visits[i].status, 404) << i;
    EXPECT_EQ(visits[i].body, "404 page not found") << i;
  }
  for (int i : {2, 3}) {
    EXPECT_EQ(visits[i].status, 200) << i;
    EXPECT_EQ(visits[i].type, "text/html; charset=utf-8") << i;
    EXPECT_EQ(visits[i].body, browserPage(true, fake_.BaseURL() + "/guide")) << i;
  }
  // One exchange (its verifier matched the challenge), and the token it gave stays.
  EXPECT_EQ(Sent("/api/app/browser-login/token"), 1u);
  EXPECT_EQ(service_.Exchanges(), 1);
  json exchange = LastBody("/api/app/browser-login/token");
  EXPECT_EQ(exchange["verifier"].get<std::string>().size(), 43u);
  EXPECT_FALSE(token_after_first.empty());
  EXPECT_EQ(client_->Token(), token_after_first);
  EXPECT_TRUE(service_.TokenValid(client_->Token()));
  // The listener is closed.
  EXPECT_EQ(visit(port, "/done?id=" + at.id).status, 0);
}

TEST_F(FlowsTest, AVisitDuringTheExchangeWaitsForItAndExchangesNothing) {
  // Holds the fake's answer to the first exchange until the second visit is known to be waiting;
  // the shared future lets the handler's copy wait on it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake_.Handle("POST", "/api/app/browser-login/token", [released](const Received&) {
    released.wait();  // the service is slow to answer the first exchange
    return Reply{200, R"({"token":"tok-slow","license":{"account_id":7}})"};
  });
  std::vector<Visit> visits(2);
  auto browser = [&](std::string_view) -> Status {
    auto at = Attempt();
    std::string done = "/done?id=" + at.id + "&code=c";
    std::thread first([&] { visits[0] = visit(static_cast<int>(at.port), done); });
    // Waiting until the exchange reached the fake ensures the first visit has claimed it before
    // the second visit starts.
    EXPECT_TRUE(AwaitSent("/api/app/browser-login/token", 1));
    std::thread second([&] { visits[1] = visit(static_cast<int>(at.port), done); });
    EXPECT_TRUE(clock_.AwaitWaiters(1));  // the second visit waits for the first's outcome
    // Both visits finish before the opener returns, so both pages are served before BrowserLogin
    // can end.
    release.set_value();
    first.join();
    second.join();
    return OkStatus();
  };
  auto r = flows_->BrowserLogin(Context::Background(), browser, "");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Sent("/api/app/browser-login/token"), 1u);
  // The token comes from the slow reply, the only exchange sent.
  EXPECT_EQ(client_->Token(), "tok-slow");
  for (const Visit& v : visits) {
    EXPECT_EQ(v.status, 200);
    // With an empty next, the success page has no refresh to follow.
    EXPECT_EQ(v.body, browserPage(true, ""));
  }
}

TEST_F(FlowsTest, ARefusedExchangeShowsTheFailurePage) {
  int port = 0;
  Visit got;
  auto browser = [&](std::string_view) -> Status {
    auto at = Attempt();
    port = static_cast<int>(at.port);
    // The code was never issued by the website, so the service refuses the exchange.
    got = visit(port, "/done?id=" + at.id + "&code=made-up");  // nobody signed in
    return OkStatus();
  };
  auto r = flows_->BrowserLogin(Context::Background(), browser, "/guide");
  ASSERT_FALSE(r.ok());
  ASSERT_NE(As<api::APIError>(r.error()), nullptr);
  EXPECT_EQ(r.error().Text(), "the sign-in code is not valid");
  EXPECT_EQ(got.status, 400);
  // The failure page carries no next even though "/guide" was passed: only a success moves the
  // browser on.
  EXPECT_EQ(got.body, browserPage(false, ""));
  // A refused exchange leaves the client without a token, and the listener is closed as on
  // success.
  EXPECT_EQ(client_->Token(), "");
  EXPECT_EQ(visit(port, "/").status, 0);
}

TEST_F(FlowsTest, AnExchangeWithoutATokenIsNoSignIn) {
  // A 200 answer with an empty token stands for a sign-in that did not happen; BrowserLogin turns
  // it into api::ErrNoSignIn and serves the failure page.
  fake_.Handle("POST", "/api/app/browser-login/token", [](const Received&) {
    return Reply{200, R"({"token":"","license":{}})"};
  });
  Visit got;
  auto browser = [&](std::string_view) -> Status {
    auto at = Attempt();
    got = visit(static_cast<int>(at.port), "/done?id=" + at.id + "&code=c");
    return OkStatus();
  };
  auto r = flows_->BrowserLogin(Context::Background(), browser, "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), api::ErrNoSignIn));
  EXPECT_EQ(r.error().Text(), "the server gave no sign-in");
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, browserPage(false, ""));
}

TEST_F(FlowsTest, BrowserSignInEndsWithItsContextOrItsOpener) {
  // The user never comes back: the attempt ends with its context.
  int port = 0;
  // The deadline is on the manual clock, so the test ends it by advancing time instead of
  // sleeping.
  auto [ctx, cancel] = WithTimeout(Context::Background(), clock_, 10min);
  // Waits until something waits on the manual clock, then moves time past the deadline while
  // BrowserLogin is still waiting for the browser.
  std::thread user([&] {
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(10min);
  });
  auto r = flows_->BrowserLogin(
      ctx,
      [&](std::string_view) {
        port = static_cast<int>(Attempt().port);
        return OkStatus();
      },
      "");
  user.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  // After the deadline ended the attempt, its listener answers nothing.
  EXPECT_EQ(visit(port, "/done?id=" + Attempt().id).status, 0);

  // The browser cannot be opened: its error, and the listener is closed.
  auto failed = flows_->BrowserLogin(
      Context::Background(),
      [&](std::string_view) {
        port = static_cast<int>(Attempt().port);
        // The opener's error comes back as it is, and the attempt ends without waiting for a
        // visit.
        return Status(Error("no browser here"));
      },
      "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "no browser here");
  EXPECT_EQ(visit(port, "/").status, 0);
  // Neither attempt here reached the website, so no exchange was ever sent.
  EXPECT_EQ(Sent("/api/app/browser-login/token"), 0u);
}

TEST(BrowserPage, TextsColoursAndTheGuide) {
  std::string ok = browserPage(true, "");
  EXPECT_TRUE(ok.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(ok.find("<title>Korvane</title>"), std::string::npos);
  EXPECT_NE(ok.find("width=device-width"), std::string::npos);
  EXPECT_NE(ok.find("#0f7a3d"), std::string::npos);
  EXPECT_NE(ok.find("max-width:420px"), std::string::npos);
  EXPECT_NE(ok.find(">Signed in. Go back to Korvane; you can close this tab.<"), std::string::npos);
  EXPECT_NE(ok.find(">Conectat. Întoarce-te în Korvane; poți închide această filă.<"),
            std::string::npos);
  // Without a next address the page has no refresh tag.
  EXPECT_EQ(ok.find("refresh"), std::string::npos);

  std::string bad = browserPage(false, "");
  EXPECT_NE(bad.find("#b42318"), std::string::npos);
  EXPECT_NE(bad.find(">The sign-in did not go through. Start again from the app.<"),
            std::string::npos);
  EXPECT_NE(bad.find(">Conectarea nu a reușit. Începe din nou din aplicație.<"), std::string::npos);

  // The characters &, ", <, ' and > in the next address must come out escaped inside the refresh
  // tag's attribute, and the 2-second delay appears before the address.
  std::string guide = browserPage(true, R"(https://x.example/guide?a=1&b="<'>)");
  EXPECT_NE(
      guide.find(
          R"(<meta http-equiv="refresh" content="2;url=https://x.example/guide?a=1&amp;b=&#34;&lt;&#39;&gt;">)"),
      std::string::npos);
  EXPECT_NE(guide.find("you can close this tab. Opening the getting-started guide...<"),
            std::string::npos);
  EXPECT_NE(guide.find("această filă. Se deschide ghidul de început...<"), std::string::npos);
}

// --- the proof of a computer code ---

TEST(CodeProof, TypingVariantsGiveOneProofAndStrangersAreRefused) {
  const std::string want = expectedProof(kLabel, "ABCD1234EFGH");
  for (std::string_view code :
       {"ABCD1234EFGH", "abcd 1234 efgh", "ABCD-1234-EFGH", "abcd\t1234\tefgh",
        " -ABCD-1234-EFGH- ", "ABCD-I234-EFGH", "abcd-l234-efgh"}) {
    auto p = CodeProof(kLabel, code);
    ASSERT_TRUE(p.ok()) << code << ": " << p.error().Text();
    EXPECT_EQ(*p, want) << code;
  }
  // O reads as 0.
  EXPECT_EQ(*CodeProof(kLabel, "ABOD-1234-EFGH"), expectedProof(kLabel, "AB0D1234EFGH"));
  // Each of these is refused with the same text: a letter outside the alphabet, a stray symbol,
  // non-ASCII letters, 11 or 13 characters, nothing at all, and bytes that are not UTF-8.
  for (std::string_view code : {"ABCD-1234-EFGU", "ABCD#1234EFGH",
                                "\xD0\x90"
                                "BCD1234EFGH" /* Cyrillic A */,
                                "ABCD-1234-EFG", "ABCD-1234-EFGHJ", "", "ABCD1234EFG\xFF",
                                "ABCD1234EFGH\xC3\x9F" /* sharp s */}) {
    auto p = CodeProof(kLabel, code);
    ASSERT_FALSE(p.ok()) << code;
    EXPECT_TRUE(Is(p.error(), api::ErrCodeShape)) << code;
    EXPECT_EQ(p.error().Text(), "a code is 12 letters and digits");
  }
  // Refused labels: 28 characters, 29 without the final colon, 30 characters, and 29 ending in a
  // colon but holding a control character.
  for (std::string_view label : {"test-label-for-the-proofs-0:", "test-label-for-the-proofs-012",
                                 "test-label-for-the-proofs-01:x",
                                 "test-label-for-the-pro\x01"
                                 "fs-01:"}) {
    auto p = CodeProof(label, "ABCD1234EFGH");
    ASSERT_FALSE(p.ok()) << label;
    EXPECT_TRUE(Is(p.error(), ErrProofLabel)) << label;
  }
  // The placeholder the configuration starts with has the shape of a label.
  EXPECT_TRUE(CodeProof(SettingsFrom(config::Default()).proof_label, "ABCD1234EFGH").ok());
}

// --- pairing by computer code ---

TEST_F(FlowsTest, PairWithoutALineWaitsTenMinutes) {
  service_.MakeComputerCode(std::string(kLabel), "ABCD1234EFGH", "ana@example.com");
  // The service answers with 0 minutes and no line; Pair then reports a 10-minute wait.
  service_.SetPairAnswer(0, "");
  auto asked = flows_->Pair(Context::Background(), "abcd-1234-efgh");
  ASSERT_TRUE(asked.ok()) << asked.error().Text();
  EXPECT_EQ(asked->Minutes, 10);
  EXPECT_FALSE(asked->Line);

  // Only the proof travels, never the code.
  json body = LastBody("/api/app/pair");
  EXPECT_EQ(body, (json{{"proof", expectedProof(kLabel, "ABCD1234EFGH")},
                        {"device_key", DeviceKey()},
                        {"device_name", api::DeviceName()}}));
  // Without a line the note keeps only `until` and a zero `expires` time.
  EXPECT_EQ(NoteJSON(), (json{{"until", FormatRFC3339(clock_.Now() + 10min)},
                              {"expires", "0001-01-01T00:00:00Z"}}));
  struct stat st {};
  ASSERT_EQ(::stat(Note().c_str(), &st), 0);
  // The note is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The code was spent: asking again is the service's refusal, not an expired session.
  auto again = flows_->Pair(Context::Background(), "ABCD1234EFGH");
  ASSERT_FALSE(again.ok());
  ASSERT_NE(As<api::APIError>(again.error()), nullptr);
  EXPECT_EQ(As<api::APIError>(again.error())->Status, 401);
  EXPECT_FALSE(Is(again.error(), api::ErrSessionExpired));

  // A code of the wrong shape sends nothing.
  std::size_t before = Sent("/api/app/pair");
  // The shape check comes before any request, so the count of pair requests stays where it was.
  auto shape = flows_->Pair(Context::Background(), "ABCD-1234");
  ASSERT_FALSE(shape.ok());
  EXPECT_TRUE(Is(shape.error(), api::ErrCodeShape));
  EXPECT_EQ(Sent("/api/app/pair"), before);
}

TEST_F(FlowsTest, PairWithALineResolvesTheHubOnTheService) {
  service_.MakeComputerCode(std::string(kLabel), "ABCD1234EFGH", "ana@example.com");
  // The hub is given as a path; Pair resolves it against the service's base address, as checked
  // below.
  service_.SetPairAnswer(
      5,
      R"({"hub":"/.well-known/hub","param":"topic","topic":"pair/7","token":"ht","expires_at":"2026-01-05T10:00:00Z"})");
  auto asked = flows_->Pair(Context::Background(), "ABCD1234EFGH");
  ASSERT_TRUE(asked.ok()) << asked.error().Text();
  EXPECT_EQ(asked->Minutes, 5);
  ASSERT_TRUE(asked->Line);
  EXPECT_EQ(asked->Line->Hub, fake_.BaseURL() + "/.well-known/hub");
  EXPECT_EQ(asked->Line->Topics, std::vector<std::string>{"pair/7"});
  EXPECT_EQ(asked->Line->Param, "topic");
  EXPECT_EQ(asked->Line->Token, "ht");
  EXPECT_EQ(FormatRFC3339(asked->Line->Expires), "2026-01-05T10:00:00Z");
  // The note keeps the line's fields flat next to `until`, so PendingAsk can rebuild the ticket
  // from it.
  EXPECT_EQ(NoteJSON(), (json{{"until", FormatRFC3339(clock_.Now() + 5min)},
                              {"hub", fake_.BaseURL() + "/.well-known/hub"},
                              {"param", "topic"},
                              {"topic", "pair/7"},
                              {"token", "ht"},
                              {"expires", "2026-01-05T10:00:00Z"}}));
}

TEST_F(FlowsTest, PairTakesTheLabelFromTheConfiguration) {
  config::Config c = config::Default();
  c.server.proof_label = "another-label-from-the-file-:";
  // The label reaches Pair only through SettingsFrom, and the service knows the code under that
  // label alone.
  Flows configured(client_, *keeper_, clock_, platform::DefaultFS(), dir_.path, SettingsFrom(c));
  service_.MakeComputerCode(c.server.proof_label, "ABCD1234EFGH", "ana@example.com");
  auto asked = configured.Pair(Context::Background(), "ABCD1234EFGH");
  ASSERT_TRUE(asked.ok()) << asked.error().Text();
  EXPECT_EQ(LastBody("/api/app/pair")["proof"],
            expectedProof(c.server.proof_label, "ABCD1234EFGH"));
}

TEST_F(FlowsTest, PairWithoutADeviceKeyIsAnUnknownComputer) {
  // Without a data folder the client has no device key, so Pair stops before sending anything.
  api::ClientOptions o;  // no data folder: no device key
  o.clock = &clock_;
  o.tasks = &hooks_;
  auto bare = api::Client::New(fake_.BaseURL(), "1.2.3", o);
  ASSERT_TRUE(bare.ok());
  Flows flows(*bare, *keeper_, clock_, platform::DefaultFS(), dir_.path,
              Settings{std::string(kLabel)});
  auto r = flows.Pair(Context::Background(), "ABCD1234EFGH");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), api::ErrUnknownComputer));
  EXPECT_EQ(Sent("/api/app/pair"), 0u);
}

// --- the asking note ---

TEST_F(FlowsTest, PendingAskReadsTheNoteBack) {
  live::Ticket line;
  line.Hub = "https://hub.example/hub";
  line.Topics = {"pair/7"};
  line.Token = "ht";
  line.Expires = clock_.Now() + 1h;

  // Minutes is worked out from the time left: 9 min 30 s gives 10 here, and exactly 2 min gives 3
  // below.
  flows_->markAsking(clock_.Now() + 9min + 30s, line);
  auto got = flows_->PendingAsk();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Minutes, 10);
  ASSERT_TRUE(got->Line);
  EXPECT_EQ(got->Line->Hub, line.Hub);
  EXPECT_EQ(got->Line->Topics, line.Topics);
  EXPECT_EQ(got->Line->Token, "ht");
  EXPECT_EQ(got->Line->Expires, line.Expires);

  // A line whose token ran out comes back without the line.
  line.Expires = clock_.Now() - 1s;
  flows_->markAsking(clock_.Now() + 2min, line);
  got = flows_->PendingAsk();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Minutes, 3);
  EXPECT_FALSE(got->Line);

  // Time up: the note goes.
  clock_.Advance(2min);
  EXPECT_FALSE(flows_->PendingAsk());
  EXPECT_FALSE(std::filesystem::exists(Note()));

  // Missing: nothing. Undecodable: removed.
  EXPECT_FALSE(flows_->PendingAsk());
  // Each text is removed, whether it fails to parse, has an `until` that is not a time, is not an
  // object, or is long and lacks `until`.
  for (std::string text :
       std::vector<std::string>{"not json", R"({"until":"yesterday"})", R"({"until":5})", "[1]",
                                std::string(70 << 10, ' ') + "{}"}) {
    ASSERT_TRUE(platform::WriteOwnerOnly(platform::DefaultFS(), Note(), text).ok());
    EXPECT_FALSE(flows_->PendingAsk()) << text;
    EXPECT_FALSE(std::filesystem::exists(Note())) << text;
  }

  // Unreadable: nothing, and left alone.
  std::filesystem::create_directory(Note());
  EXPECT_FALSE(flows_->PendingAsk());
  EXPECT_TRUE(std::filesystem::exists(Note()));
}

// --- one check ---

TEST_F(FlowsTest, CollectFollowsTheReclaimAnswer) {
  const Context ctx = Context::Background();
  std::string key = DeviceKey();
  // Pair writes the note itself as well, so after ask() the note belongs to a request the service
  // knows.
  auto ask = [&] {
    flows_->markAsking(clock_.Now() + 10min, std::nullopt);
    service_.MakeComputerCode(std::string(kLabel), "ABCD1234EFGH", "ana@example.com");
    ASSERT_TRUE(flows_->Pair(ctx, "ABCD1234EFGH").ok());
  };

  // Not known to the service at all.
  flows_->markAsking(clock_.Now() + 10min, std::nullopt);
  auto unknown = flows_->collect(ctx);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(Is(unknown.error(), api::ErrCodeNotAccepted));
  EXPECT_FALSE(std::filesystem::exists(Note()));

  // Still waiting, then accepted.
  ask();
  auto waiting = flows_->collect(ctx);
  ASSERT_TRUE(waiting.ok()) << waiting.error().Text();
  EXPECT_FALSE(waiting->signed_in);
  EXPECT_TRUE(std::filesystem::exists(Note()));
  // After the website accepts, the next check signs the client in and removes the note.
  service_.AnswerPair(key, true);
  auto in = flows_->collect(ctx);
  ASSERT_TRUE(in.ok()) << in.error().Text();
  EXPECT_TRUE(in->signed_in);
  EXPECT_EQ(in->license.account_id, 7);
  EXPECT_TRUE(service_.TokenValid(client_->Token()));
  EXPECT_FALSE(std::filesystem::exists(Note()));

  // Declined.
  client_->SetToken("");
  ask();
  service_.AnswerPair(key, false);
  auto declined = flows_->collect(ctx);
  ASSERT_FALSE(declined.ok());
  EXPECT_TRUE(Is(declined.error(), api::ErrCodeNotAccepted));
  EXPECT_EQ(declined.error().Text(), "this computer was not accepted");
  EXPECT_FALSE(std::filesystem::exists(Note()));

  // An answer without `asked` still waits; a failure leaves the note.
  flows_->markAsking(clock_.Now() + 10min, std::nullopt);
  // A 200 answer with an empty token and no `asked` field counts as still waiting.
  fake_.Handle("POST", "/api/app/reclaim", [](const Received&) {
    return Reply{200, R"({"token":""})"};
  });
  auto silent = flows_->collect(ctx);
  ASSERT_TRUE(silent.ok());
  EXPECT_FALSE(silent->signed_in);
  // A server error passes through unchanged and the note stays for a later check.
  fake_.Handle("POST", "/api/app/reclaim", [](const Received&) {
    return Reply{500, R"({"message":"busy"})"};
  });
  auto failed = flows_->collect(ctx);
  ASSERT_FALSE(failed.ok());
  ASSERT_NE(As<api::APIError>(failed.error()), nullptr);
  EXPECT_EQ(As<api::APIError>(failed.error())->Status, 500);
  EXPECT_TRUE(std::filesystem::exists(Note()));
}

// --- waiting for the answer ---

TEST_F(FlowsTest, ComputerCodeSignInOverTheHub) {
  fake_hub::FakeHub hub;
  ASSERT_TRUE(hub.Start().ok());
  // The fake hub accepts the subscription only with the token "ht" and the topic "pair/7", the
  // values the pair answer below hands out.
  hub.Allow("ht", {"pair/7"});
  service_.MakeComputerCode(std::string(kLabel), "ABCD1234EFGH", "ana@example.com");
  service_.SetPairAnswer(10, json{{"hub", hub.HubURL()},
                                  {"topic", "pair/7"},
                                  {"token", "ht"},
                                  {"expires_at", FormatRFC3339(clock_.Now() + 1h)}}
                                 .dump());
  auto asked = flows_->Pair(Context::Background(), "ABCD-1234-EFGH");
  ASSERT_TRUE(asked.ok()) << asked.error().Text();
  ASSERT_TRUE(asked->Line);

  // AwaitAnswer blocks, so it runs on its own thread while the test plays the hub and the website.
  auto answer = std::async(std::launch::async, [&] {
    return flows_->AwaitAnswer(Context::Background(), *asked, nullptr, &log_);
  });
  // The hub takes the subscription: the first check finds the request waiting.
  ASSERT_TRUE(hub.AwaitOpen(1));
  ASSERT_TRUE(AwaitSent("/api/app/reclaim", 1));
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);

  // The user accepts in the website, which announces it on the line.
  service_.AnswerPair(DeviceKey(), true);
  // The announcement only wakes the wait; the check it triggers finds the request accepted.
  hub.Send("pair/7", R"({"type":"pair.answered"})");
  auto r = answer.get();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->account_id, 7);
  EXPECT_TRUE(service_.TokenValid(client_->Token()));
  EXPECT_FALSE(std::filesystem::exists(Note()));
  auto subscribe = hub.Requests().front();
  // The subscription carries the line's token as a bearer token and the topic with its slash
  // percent-encoded.
  EXPECT_EQ(subscribe.Header("Authorization"), "Bearer ht");
  EXPECT_EQ(subscribe.query, "topic=pair%2F7");
}

TEST_F(FlowsTest, RingsCheckAgainAndAFailedCheckIsLogged) {
  service_.MakeComputerCode(std::string(kLabel), "ABCD1234EFGH", "ana@example.com");
  service_.SetPairAnswer(10, "");
  auto asked = flows_->Pair(Context::Background(), "ABCD1234EFGH");
  ASSERT_TRUE(asked.ok());

  Bell ring;
  // Every reclaim fails with 503 until the service's own handlers are put back.
  fake_.Handle("POST", "/api/app/reclaim", [](const Received&) {
    return Reply{503, R"({"message":"busy"})"};
  });
  ring.Ring();  // rung before the wait begins: the first check happens at once
  std::size_t before = fake_.Count();
  auto answer = std::async(std::launch::async, [&] {
    return flows_->AwaitAnswer(Context::Background(), *asked, &ring, &log_);
  });
  // The one check rung in advance has reached the fake and failed.
  ASSERT_TRUE(fake_.AwaitRequests(before + 1));
  // The failure is logged and the wait goes on; the next ring finds the computer declined.
  fake_.Forget("POST", "/api/app/reclaim");
  service_.Install(fake_);
  service_.AnswerPair(DeviceKey(), false);
  // The second ring triggers a check that finds the computer declined, ending the wait.
  ring.Ring();
  auto r = answer.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), api::ErrCodeNotAccepted));
  EXPECT_TRUE(
      sink_->Has({"asking for the sign-in failed; it is asked again at the next ring", "busy"}));
  // The ring is the caller's again, and keeps what it gets.
  ring.Ring();
  EXPECT_TRUE(ring.Take());
}

TEST_F(FlowsTest, WithNothingToWakeItTheWaitEndsWhenTimeIsUp) {
  // No line and no ring: nothing but the 3-minute limit can end this wait.
  Asked asked{3, std::nullopt};
  std::size_t before = fake_.Count();
  auto answer = std::async(std::launch::async, [&] {
    return flows_->AwaitAnswer(Context::Background(), asked, nullptr, &log_);
  });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // At 2 min 59 s the wait is still on; 50 ms of real time is given to show it has not returned.
  clock_.Advance(2min + 59s);
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(1s);
  auto r = answer.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), api::ErrCodeNotAccepted));
  // With nothing to wake it, AwaitAnswer never checked, so no request was sent.
  EXPECT_EQ(fake_.Count(), before);
}

}  // namespace
}  // namespace kvn::signin
