/*
 * Tests of the API client, run mostly against the fixture's in-process fake service, a fake clock
 * and counters that hooks bump. Each test sets canned answers on the fake, sends requests through
 * `Client::call` (usually via `Get`), then checks the requests the fake recorded, the type, text
 * and `Why` reason of the returned error, and hook counts read after `Drain`. The tests cover the
 * headers sent, the sign-in gate and path checks, base address rules, how refusals map to error
 * values, redirect and proxy handling, log secrecy, the clock offset taken from server dates, and
 * HTTP date parsing. Fixture-less tests build their own client with `GetFrom` or a `RawServer`
 * that answers with fixed bytes.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "api/api_fixture_test.h"
#include "api/device.h"
#include "api/transport.h"
#include "base/context.h"
#include "base/log.h"
#include "platform/fs.h"

namespace kvn::api {
namespace {

using fake_vendor::Reply;

// Sends a bodiless GET and keeps only the status, throwing away any decoded answer; the context
// defaults to one that never ends.
Status Get(Client& c, std::string_view path, const Context& ctx = Context::Background()) {
  return c.call(ctx, "GET", path, std::nullopt, nullptr);
}

// One GET through a client of its own on `base` (real clock, its own hook tasks).
Status GetFrom(const std::string& base, std::string_view path) {
  // The client runs its hooks on this group, so it must outlive the client's work; `Join` below
  // waits for those tasks before the group goes out of scope.
  TaskGroup tasks;
  ClientOptions o;
  o.tasks = &tasks;
  auto c = Client::New(base, "1.2.3", o);
  // A base address the constructor refuses comes back as the failed status, so callers see it like
  // any request error.
  if (!c.ok()) return c.error();
  Status s = Get(**c, path);
  tasks.Join();
  return s;
}

// Formats `t` in UTC, dropping any fraction of a second, so a time like 08:55:00.7 on 5 Jan 2026
// gives "Mon, 05 Jan 2026 08:55:00 GMT".
std::string HTTPDate(TimePoint t) {
  // IMF-fixdate, e.g. "Mon, 05 Jan 2026 08:55:00 GMT".
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  // `floor` rather than a cast keeps the right day for times before the epoch, and the remainder
  // below then lies in [0, 24h).
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd(days);
  hh_mm_ss hms(floor<seconds>(t - days));
  // `c_encoding` numbers Sunday as 0, which matches the order of `kDays`.
  weekday wd(days);
  // `month()` counts from 1, hence the minus one when indexing `kMonths`.
  return Format("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                hms.seconds().count());
}

// Uses the `ApiTest` fixture as it is: the fake service, the fake clock, the data directory and
// the hook counters.
class Frame : public ApiTest {};

TEST_F(Frame, EveryRequestCarriesTheProgramHeadersAndTheDeviceHeadersOnlyOnTheLicensePath) {
  // The fake's HTTP library decodes %XX in header values once, so the name arrives as
  // it was only when the client escaped it ("%41" would otherwise arrive as "A").
  ::setenv("KVN_HOST_OS", " Win%41 Server ", 1);
  // The fixture's client reads the variable set above, so it has to be set before the client is
  // built.
  auto base = NewClient();
  base->SetToken("tok-1");
  base->SetLanguage("pt-BR");
  auto profile = base->ForProfile(42);
  fake_.Answer("GET", "/api/app/settings", Reply{});
  fake_.Answer("GET", "/api/app/license", Reply{});
  fake_.Answer("POST", "/api/app/bye", Reply{});

  // Only the profile client adds `X-KVN-Profile`, and only the license path carries the device
  // headers, so one call of each kind plus `Bye` covers every case.
  ASSERT_TRUE(Get(*profile, "/api/app/settings").ok());
  ASSERT_TRUE(Get(*base, "/api/app/license").ok());
  ASSERT_TRUE(base->Bye(Context::Background()).ok());
  ::unsetenv("KVN_HOST_OS");

  auto got = fake_.Requests();
  // The fake records requests in arrival order, and the three calls above run one after another,
  // so the indexes below match them.
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), "korvane/1.2.3");
    // The surrounding spaces were trimmed and the literal "%41" survived, which shows the client
    // escaped it before sending.
    EXPECT_EQ(r.Header("X-KVN-OS"), "Win%41 Server");
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.Header("X-KVN-Lang"), "pt-BR");
  }
  const auto& settings = got[0];
  EXPECT_EQ(settings.Header("X-KVN-Profile"), "42");
  // A GET carries no body, so it must not claim a content type.
  EXPECT_FALSE(settings.Header("Content-Type"));
  EXPECT_FALSE(settings.Header("X-KVN-Device"));
  EXPECT_FALSE(settings.Header("X-KVN-Run"));

  const auto& license = got[1];
  EXPECT_FALSE(license.Header("X-KVN-Profile"));  // the base client speaks for no profile
  // The key is read back from the fixture's own data directory, the same place the client took it
  // from.
  Result<std::string> key = DeviceKey(platform::DefaultFS(), dir_.path);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(license.Header("X-KVN-Device"), *key);
  EXPECT_EQ(license.Header("X-KVN-Device-Name"), DeviceName());  // decoded by the fake
  EXPECT_EQ(license.Header("X-KVN-Run"), RunID());

  const auto& bye = got[2];
  EXPECT_EQ(bye.Header("Content-Type"), "application/json");
  // `Bye` sends the run id as a one-field JSON object.
  EXPECT_EQ(bye.body, R"({"run":")" + RunID() + R"("})");
  EXPECT_FALSE(bye.Header("X-KVN-Device"));
}

// Profile clients share their token and language with the client they came from, so a change made
// through either one is seen by both.
TEST_F(Frame, TokenAndLanguageAreSharedWithProfileClients) {
  auto base = NewClient();
  auto profile = base->ForProfile(7);
  profile->SetToken("from-profile");
  EXPECT_EQ(base->Token(), "from-profile");
  // An empty language drops the `X-KVN-Lang` header entirely rather than sending it with an empty
  // value.
  base->SetLanguage("");
  fake_.Answer("GET", "/api/status", Reply{});
  ASSERT_TRUE(Get(*profile, "/api/status").ok());
  EXPECT_FALSE(fake_.Requests().at(0).Header("X-KVN-Lang"));
}

TEST_F(Frame, ProfileClientsShareTheKeptAliveConnections) {
  auto base = NewClient();
  auto profile = base->ForProfile(5);
  fake_.Answer("GET", "/api/status", Reply{});
  ASSERT_TRUE(Get(*base, "/api/status").ok());
  ASSERT_TRUE(Get(*profile, "/api/status").ok());
  // A call marked slow still goes through the same pool of kept-alive connections.
  ASSERT_TRUE(base->call(Context::Background(), "GET", "/api/status", std::nullopt, nullptr,
                         CallOptions{.slow = true})
                  .ok());
  auto got = fake_.Requests();
  ASSERT_EQ(got.size(), 3u);
  // The same remote port on the fake's side means the same TCP connection was reused.
  EXPECT_EQ(got[0].remote_port, got[1].remote_port);
  EXPECT_EQ(got[0].remote_port, got[2].remote_port);
}

TEST_F(Frame, WithoutATokenAPrivatePathFailsAtOnceAndPublicPathsAreSent) {
  auto c = NewClient();
  // No token is set, and the settings path needs sign-in, so the call fails without touching the
  // network.
  Status s = Get(*c, "/api/app/settings");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrSessionExpired));
  EXPECT_EQ(s.error().Text(), "session expired — log in again");
  EXPECT_EQ(fake_.Count(), 0u);

  fake_.Answer("GET", "/api/app/help/topic", Reply{});
  fake_.Answer("GET", "/api/status", Reply{});
  // The query is sent in the request but is not part of the path the fake matches on; it arrives
  // in the separate `query` field.
  EXPECT_TRUE(Get(*c, "/api/app/help/topic?lang=en").ok());
  EXPECT_TRUE(Get(*c, "/api/status").ok());
  ASSERT_EQ(fake_.Count(), 2u);
  EXPECT_EQ(fake_.Requests()[0].query, "lang=en");
  // A public path is sent without `Authorization` when no token has been set.
  EXPECT_FALSE(fake_.Requests()[0].Header("Authorization"));
}

// A path is public only if it equals a public path or continues it with '/' or '?';
// "/api/app/loginx" shares a prefix with a public path but is still private.
TEST(NeedsSignIn, OnlyExactPublicPathsOrPathsBelowThemArePublic) {
  struct Case {
    const char* path;
    bool needs;
  } cases[] = {
      {"/api/app/settings", true},
      {"/api/app/login", false},
      {"/api/app/loginx", true},
      {"/api/app/login/", false},
      {"/api/app/browser-login/exchange?c=1", false},
      {"/api/app/help?x=/", false},
      {"/api/app/license", true},
      {"/api/status", false},
      {"/api/app/version?channel=beta", false},
  };
  // `needsSignIn` takes the whole string, including any query.
  for (const auto& c : cases) EXPECT_EQ(Client::needsSignIn(c.path), c.needs) << c.path;
}

TEST(PathOf, GivesThePathAndQueryOfAFullAddress) {
  // Percent escapes and the query are kept exactly as given; the scheme and host are dropped.
  EXPECT_EQ(Client::pathOf("https://x.example/api/app/doc%20a?v=2"), "/api/app/doc%20a?v=2");
  EXPECT_EQ(Client::pathOf("https://x.example/api/app/doc"), "/api/app/doc");
  // A string that does not parse as a full address comes back unchanged.
  EXPECT_EQ(Client::pathOf("not an address"), "not an address");
}

// Plain http is accepted only for loopback hosts: any 127.x.y.z address, "localhost" and "[::1]".
// "127.0.0.1.example" is a name, not a loopback address, so it needs https.
TEST(NewClient, RefusesBadAddressesAndPlainHttpAwayFromLoopback) {
  struct Case {
    const char* base;
    const char* error;  // "" when accepted
  } cases[] = {
      {"https://service.example/", ""},
      {"http://127.0.0.1:8080", ""},
      {"http://127.9.9.9", ""},
      {"http://localhost:1/", ""},
      {"http://[::1]:9", ""},
      {"service.example", "invalid server.base_url \"service.example\""},
      {"https:///", "invalid server.base_url \"https:///\""},
      {"http://service.example", "server.base_url \"http://service.example\" must use https"},
      {"http://128.0.0.1", "server.base_url \"http://128.0.0.1\" must use https"},
      {"http://127.0.0.1.example", "server.base_url \"http://127.0.0.1.example\" must use https"},
      {"ftp://127.0.0.1", "server.base_url \"ftp://127.0.0.1\" must use https"},
  };
  for (const auto& c : cases) {
    auto r = Client::New(c.base, "1.0.0");
    // An empty expected error marks a case that must be accepted; the error text is printed only
    // when that expectation fails.
    if (*c.error == '\0') {
      EXPECT_TRUE(r.ok()) << c.base << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok()) << c.base;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // Every trailing slash is stripped from the base, which keeps any path it has, so later joins
  // never produce "//".
  auto r = Client::New("https://service.example/v2///", "1.0.0");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Base(), "https://service.example/v2");
}

TEST_F(Frame, ABasePathIsKeptInFrontOfTheEndpointPath) {
  // The base "/v1/" loses its trailing slash, and joining it with "/api/status" gives
  // "/v1/api/status".
  auto c = NewClient(fake_.BaseURL() + "/v1/");
  fake_.Answer("GET", "/v1/api/status", Reply{});
  EXPECT_TRUE(Get(*c, "/api/status").ok());
}

// How one refusal of the service is mapped.
struct Refusal {
  // Shown by `SCOPED_TRACE` so a failing case can be told apart from the others.
  const char* name;
  const char* path;
  // Status, body and optional headers that the fake returns for this path.
  Reply reply;
  // Runs the assertions on the error that the call returned.
  std::function<void(const Error&)> check;
  // How many times the trouble hook should fire for this refusal; the default 0 means it must not
  // fire.
  int trouble = 0;
};

TEST_F(Frame, RefusalsMapToTheirErrorValues) {
  const Refusal cases[] = {
      {"401 private",
       "/api/app/settings",
       {401, R"({"message":"nope"})"},
       [](const Error& e) { EXPECT_TRUE(Is(e, ErrSessionExpired)); }},
      {"401 login",
       "/api/app/login",
       {401, R"({"message":"wrong password"})"},
       [](const Error& e) {
         // On the login path a 401 means bad credentials, not an expired session, so it stays an
         // `APIError` carrying the service's own message.
         const APIError* a = As<APIError>(e);
         ASSERT_NE(a, nullptr);
         EXPECT_EQ(a->Status, 401);
         EXPECT_EQ(e.Text(), "wrong password");
       }},
      {"429",
       "/api/app/parse",
       {429, R"({"message":"slow down"})", {{"Retry-After", " 7 "}}},
       [](const Error& e) {
         const APIError* a = As<APIError>(e);
         ASSERT_NE(a, nullptr);
         EXPECT_TRUE(a->Throttled());
         // Spaces around the `Retry-After` number are ignored; a zero, negative or date value
         // gives zero below.
         EXPECT_EQ(a->RetryAfter, std::chrono::seconds(7));
         EXPECT_EQ(e.Text(), "slow down");
         EXPECT_FALSE(Unreachable(e));
       }},
      {"retry-after 0",
       "/api/app/parse",
       {429, R"({"message":"x"})", {{"Retry-After", "0"}}},
       [](const Error& e) { EXPECT_EQ(As<APIError>(e)->RetryAfter, std::chrono::seconds(0)); }},
      {"retry-after negative",
       "/api/app/parse",
       {429, R"({"message":"x"})", {{"Retry-After", "-3"}}},
       [](const Error& e) { EXPECT_EQ(As<APIError>(e)->RetryAfter, std::chrono::seconds(0)); }},
      {"retry-after date",
       "/api/app/parse",
       {429, R"({"message":"x"})", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
       [](const Error& e) { EXPECT_EQ(As<APIError>(e)->RetryAfter, std::chrono::seconds(0)); }},
      {"502 html",
       "/x",
       {502, "<html><body>Bad gateway</body></html>", {{"Content-Type", "text/html"}}},
       [](const Error& e) {
         // An HTML body has no message, so the text falls back to the method, the path and the
         // status code; a 502 also counts as the server being unreachable.
         EXPECT_EQ(e.Text(), "GET /x: HTTP 502");
         EXPECT_EQ(As<APIError>(e)->Status, 502);
         EXPECT_TRUE(Unreachable(e));
         EXPECT_EQ(Why(e), "server");
       },
       1},
      {"banned wins",
       "/api/app/parse",
       {403, R"({"banned":true,"terms_required":true})"},
       [](const Error& e) {
         // `banned` takes priority over `terms_required` when both are set in the same body.
         ASSERT_NE(As<BanError>(e), nullptr);
         EXPECT_EQ(e.Text(), "this account has been banned");
       }},
      {"banned reason",
       "/api/app/parse",
       {403, R"({"banned":true,"reason":"fraud"})"},
       [](const Error& e) { EXPECT_EQ(e.Text(), "this account has been banned: fraud"); }},
      {"terms",
       "/api/app/parse",
       {403, R"({"terms_required":true,"message":"m"})"},
       [](const Error& e) { EXPECT_TRUE(Is(e, ErrTermsRequired)); }},
      {"unverified",
       "/api/app/parse",
       {403, R"({"unverified":true})"},
       [](const Error& e) { EXPECT_TRUE(Is(e, ErrUnverified)); }},
      {"on vps",
       "/api/app/login",
       {409, R"({"on_vps":true,"message":"signed in on a server"})"},
       [](const Error& e) {
         ASSERT_NE(As<OnVPSError>(e), nullptr);
         EXPECT_EQ(e.Text(), "signed in on a server");
       }},
      {"fields",
       "/api/app/parse",
       {400,
        R"({"message":"limit","until":"2026-01-05T10:00:00.5+01:00","rule":"r1","confirm":"c"})"},
       [](const Error& e) {
         const APIError* a = As<APIError>(e);
         ASSERT_NE(a, nullptr);
         EXPECT_EQ(a->Rule, "r1");
         EXPECT_EQ(a->Confirm, "c");
         // The "+01:00" offset is turned into UTC and the half second is kept.
         EXPECT_EQ(FormatRFC3339(a->Until), "2026-01-05T09:00:00.5Z");
       }},
      {"empty message",
       "/api/app/parse?x=1",
       {500, R"({"message":""})"},
       [](const Error& e) { EXPECT_EQ(e.Text(), "GET /api/app/parse?x=1: HTTP 500"); },
       1},
      {"status path",
       "/api/status",
       {503, "down"},
       [](const Error& e) { EXPECT_EQ(Why(e), "server"); },
       0},
  };
  auto c = NewClient();
  c->SetToken("t");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string path(tc.path);
    // The fake matches answers by path without the query, so the previous case's answer is removed
    // first and then this case's reply is registered.
    fake_.Forget("GET", path.substr(0, path.find('?')));
    fake_.Answer("GET", path.substr(0, path.find('?')), tc.reply);
    // Reset here so each case counts only its own firings.
    trouble_ = 0;
    Status s = Get(*c, tc.path);
    ASSERT_FALSE(s.ok());
    tc.check(s.error());
    // Hooks run on tasks, so they must finish before the counter is read.
    Drain();
    EXPECT_EQ(trouble_.load(), tc.trouble);
  }
}

TEST_F(Frame, AClosedPortIsRefusedAndCountsAsUnreachable) {
  int port = fake_.Port();
  // After the fake stops, its port is known to be free on loopback, so connecting to it gets a
  // refusal.
  fake_.Stop();
  auto c = NewClient("http://127.0.0.1:" + std::to_string(port));
  Status s = Get(*c, "/api/status");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Text().starts_with("GET /api/status: ")) << s.error().Text();
  EXPECT_TRUE(Unreachable(s.error()));
  EXPECT_EQ(Why(s.error()), "refused");
  Drain();
  EXPECT_EQ(trouble_.load(), 0);  // the status path never fires the trouble hook
  // The same failure on a non-status path does fire the hook.
  Status s2 = Get(*c, "/api/app/version");
  ASSERT_FALSE(s2.ok());
  Drain();
  EXPECT_EQ(trouble_.load(), 1);
}

TEST(FrameTLS, ASelfSignedCertificateGivesTheCertificateReason) {
  fake_vendor::FakeVendor tls(fake_vendor::FakeVendor::Options{.tls = true});
  ASSERT_TRUE(tls.Start().ok());
  EXPECT_NE(tls.CertificatePEM().find("BEGIN CERTIFICATE"), std::string::npos);
  // The fixture-less `GetFrom` is used here because it trusts no test certificate, so the
  // self-signed one is rejected.
  Status s = GetFrom(tls.BaseURL(), "/api/status");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Unreachable(s.error()));
  EXPECT_EQ(Why(s.error()), "cert") << s.error().Text();
  // Nothing reached the fake because the handshake failed before any request was sent.
  EXPECT_EQ(tls.Count(), 0u);  // the handshake failed before any request
}

// The device key and the session token travel in headers, so a redirect is followed only
// to the address the request went to (another path there), never to another host or port,
// whatever its code. The other host is a plain server of the same scheme that curl would
// reach if it followed: the first case shows that a redirect it may follow does arrive.
TEST_F(Frame, ARedirectToAnotherPortIsNotFollowedWhateverItsCode) {
  fake_vendor::FakeVendor other;
  ASSERT_TRUE(other.Start().ok());
  other.Answer("GET", "/api/app/license", Reply{});
  fake_.Answer("GET", "/api/app/here", Reply{});
  fake_.Answer("GET", "/api/app/moved", Reply(302, "{}", {{"Location", "/api/app/here"}}));
  auto c = NewClient();
  c->SetToken("tok-secret");
  // A relative `Location` stays on the same address, so it is followed, and the fake then sees the
  // target path.
  ASSERT_TRUE(Get(*c, "/api/app/moved").ok());
  ASSERT_EQ(fake_.Requests().back().path, "/api/app/here");

  std::string elsewhere = other.BaseURL() + "/api/app/license";
  // The list includes the unusual codes 305 and 399, so the refusal must hold for every 3xx code,
  // not just the common ones.
  for (int code : {300, 301, 302, 303, 305, 307, 308, 399}) {
    SCOPED_TRACE(code);
    fake_.Forget("GET", "/api/app/license");
    fake_.Answer("GET", "/api/app/license", Reply(code, "{}", {{"Location", elsewhere}}));
    Status s = Get(*c, "/api/app/license");
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(Is(s.error(), ErrForeignRedirect)) << s.error().Text();
    // The error text names the redirect but never the token that would have gone with it.
    EXPECT_EQ(s.error().Text().find("tok-secret"), std::string::npos);
  }
  EXPECT_EQ(other.Count(), 0u);
}

// A path from the server is joined to the base address: only one leading "/" keeps it on
// the service ("@host:port/x" would read as a user name and another host).
TEST_F(Frame, APathThatDoesNotBeginWithOneSlashIsRefusedUnsent) {
  fake_vendor::FakeVendor other;
  ASSERT_TRUE(other.Start().ok());
  other.Answer("GET", "/x", Reply{});
  auto c = NewClient();
  c->SetToken("tok-secret");
  std::string port = std::to_string(other.Port());
  // These cover the user-info trick, a second leading slash, a bare port, a relative name and an
  // empty path.
  for (std::string path : {"@127.0.0.1:" + port + "/x", "//127.0.0.1:" + port + "/x",
                           ":" + port + "/x", std::string("x"), std::string()}) {
    SCOPED_TRACE(path);
    Status s = Get(*c, path);
    ASSERT_FALSE(s.ok());
    // `%q` quotes the path, so an empty path still shows up in the message.
    EXPECT_EQ(s.error().Text(), Format("GET %q: not a path on the service", path));
  }
  // A settings address that came from the server goes through the same path check before anything
  // is sent.
  SettingsRef ref;
  ref.url = "@127.0.0.1:" + port + "/x";
  EXPECT_FALSE(c->SettingsMap(Context::Background(), ref).ok());
  EXPECT_FALSE(c->SettingsPage(Context::Background(), ref).ok());
  EXPECT_EQ(other.Count(), 0u);
  EXPECT_EQ(fake_.Count(), 0u);
}

// A token holding a line break would become a header of its own.
TEST_F(Frame, AControlCharacterInAHeaderValueIsRefusedUnsent) {
  auto c = NewClient();
  fake_.Answer("GET", "/api/app/profiles", Reply{});
  for (std::string token :
       {std::string("tok\r\nX-Evil: 1"), std::string("tok\0x", 5), std::string("tok\x7f")}) {
    c->SetToken(token);
    Status s = Get(*c, "/api/app/profiles");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(),
              "GET /api/app/profiles: http: header Authorization holds a control character");
  }
  EXPECT_EQ(fake_.Count(), 0u);
  // The same `SetToken` lifts the refusal, so the client does not stay blocked after a bad token.
  c->SetToken("tok\tsecond");  // a tab is allowed in a field value
  EXPECT_TRUE(Get(*c, "/api/app/profiles").ok());
}

// A server date far outside the clock's range must not overflow the clock offset.
TEST_F(Frame, ADateOutsideTheClocksRangeIsIgnored) {
  auto c = NewClient();
  for (const char* date : {"Fri, 31 Dec 9999 23:59:59 GMT", "Fri, 01 Jan 1700 00:00:00 GMT",
                           "Fri, 31 Dec 2262 23:59:59 GMT"}) {
    // Each date is fed straight into `observe`, with "sent" and "received" both set to now; none
    // of them may change the offset or `Now`.
    c->observe(date, clock_.Now(), clock_.Now());
    EXPECT_EQ(c->ClockOffset(), std::make_pair(Duration(0), false)) << date;
    EXPECT_EQ(c->Now(), clock_.Now());
  }
  // The same for a time in an error body.
  fake_.Answer("GET", "/api/app/profiles",
               Reply{429, R"({"message":"slow down","until":"9999-12-31T23:59:59Z"})"});
  c->SetToken("tok");
  Status s = Get(*c, "/api/app/profiles");
  ASSERT_FALSE(s.ok());
  const APIError* e = As<APIError>(s.error());
  ASSERT_NE(e, nullptr);
  // An `until` outside the range is left at the default time point instead of being stored.
  EXPECT_EQ(e->Until, TimePoint{});
  // The parser itself refuses these years, which is why the error body above ends up with no time.
  EXPECT_FALSE(ParseRFC3339("9999-12-31T23:59:59Z"));
  EXPECT_FALSE(ParseRFC3339("1700-01-01T00:00:00Z"));
  EXPECT_TRUE(ParseRFC3339("2200-12-31T23:59:59+01:00"));
}

// The token, the device key and a password must never reach the log, whatever happens to
// the request: success, refusal, a bad answer, trouble, or a refused header.
TEST_F(Frame, NoSecretReachesTheLog) {
  // Debug level is turned on so that the most detailed records are captured and checked as well.
  log::CaptureLog captured;
  log::Default().SetLevel(log::Level::kDebug);
  auto c = NewClient();
  c->SetToken("tok-secret-123");
  fake_.Answer("GET", "/api/app/license", Reply{});
  fake_.Answer("POST", "/api/app/settings", Reply{500, "oops"});
  fake_.Answer("GET", "/api/app/profiles", Reply{200, "[not json"});
  std::string password_body = R"({"email":"a@b.c","password":"pw-secret-456"})";
  fake_.Answer("POST", "/api/app/login", Reply{401, password_body});
  EXPECT_TRUE(Get(*c, "/api/app/license").ok());
  EXPECT_FALSE(
      c->call(Context::Background(), "POST", "/api/app/settings", password_body, nullptr).ok());
  EXPECT_FALSE(Get(*c, "/api/app/profiles").ok());
  EXPECT_FALSE(
      c->call(Context::Background(), "POST", "/api/app/login", password_body, nullptr).ok());
  // A token with CRLF is refused before sending, and the refusal must not quote the token.
  c->SetToken("tok-secret-123\r\n");
  EXPECT_FALSE(Get(*c, "/api/app/profiles").ok());
  // Records that the hook tasks write also have to be in the capture before it is scanned.
  Drain();
  log::Default().SetLevel(log::Level::kInfo);
  Result<std::string> key = DeviceKey(platform::DefaultFS(), dir_.path);
  ASSERT_TRUE(key.ok());
  // This proves the key really went out in a request, so finding it absent from the log means
  // something.
  ASSERT_EQ(fake_.Requests().front().Header("X-KVN-Device"), *key);  // the key was sent
  for (const std::string& r : captured.sink().Records()) {
    EXPECT_EQ(r.find("tok-secret"), std::string::npos) << r;
    EXPECT_EQ(r.find(*key), std::string::npos) << r;
    EXPECT_EQ(r.find("pw-secret"), std::string::npos) << r;
  }
}

TEST_F(Frame, ASuccessBodyOverTheBoundIsABadAnswerAndFiresTheHook) {
  auto c = NewClient();
  // The padding alone is `kAnswerLimit` bytes, so the whole body is larger than the limit.
  std::string big = R"({"pad":")" + std::string(kAnswerLimit, 'a') + R"("})";
  fake_.Answer("GET", "/api/app/help", Reply{200, big});
  Status s = Get(*c, "/api/app/help?id=3");
  ASSERT_FALSE(s.ok());
  const BadAnswer* b = As<BadAnswer>(s.error());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Method, "GET");
  // The path the error reports leaves out the "?id=3" query.
  EXPECT_EQ(b->Path, "/api/app/help");
  ASSERT_TRUE(b->Err);
  EXPECT_TRUE(b->Err->Text().starts_with("longer than the megabyte the app reads: "))
      << b->Err->Text();
  EXPECT_TRUE(s.error().Text().starts_with("GET /api/app/help: bad response: longer than"));
  // `Bad()` collects what the bad-answer hook was given: exactly one error, equal to the returned
  // one.
  auto bad = Bad();
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0], s.error());
}

TEST_F(Frame, HooksRunOnTasksOfTheirOwnAndAreSharedByProfileClients) {
  auto base = NewClient();
  auto profile = base->ForProfile(3);
  std::thread::id hook_thread;
  std::atomic<int> calls{0};
  // The hook is set on the base client; the request below goes through the profile client, so the
  // hook only fires if the two share it.
  base->OnTrouble([&] {
    hook_thread = std::this_thread::get_id();
    ++calls;
  });
  fake_.Answer("GET", "/api/app/version", Reply{503, "down"});
  ASSERT_FALSE(Get(*profile, "/api/app/version").ok());
  Drain();
  EXPECT_EQ(calls.load(), 1);
  // The hook ran on another thread, not on the caller's.
  EXPECT_NE(hook_thread, std::this_thread::get_id());
}

TEST_F(Frame, AnAnswerThatIsNotAnObjectIsABadAnswer) {
  auto c = NewClient();
  // Valid JSON that is not an object, such as an array, is a bad answer and also fires the
  // bad-answer hook.
  fake_.Answer("GET", "/api/status", Reply{200, "[1,2]"});
  Status s = Get(*c, "/api/status");
  ASSERT_FALSE(s.ok());
  ASSERT_NE(As<BadAnswer>(s.error()), nullptr);
  EXPECT_EQ(Bad().size(), 1u);
}

TEST_F(Frame, ACancelledRequestIsWrappedUnreachableAndFiresNoTrouble) {
  auto c = NewClient();
  // The fake holds its reply for 300 ms so the cancel lands while the request is in flight.
  fake_.Answer("GET", "/api/app/version", Reply{200, "{}", {}, std::chrono::milliseconds(300)});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Waits until the fake has the request before cancelling, so the cancel hits a request that is
  // running; the `jthread` joins when the test ends.
  std::jthread canceller([&, cancel = cancel] {
    fake_.AwaitRequests(1);
    cancel();
  });
  Status s = Get(*c, "/api/app/version", ctx);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrCanceled));
  EXPECT_EQ(s.error().Text(), "GET /api/app/version: context canceled");
  EXPECT_TRUE(Unreachable(s.error()));
  // A cancel counts as unreachable but with no known cause, and it fires no trouble because it was
  // the caller's own doing.
  EXPECT_EQ(Why(s.error()), "unknown");
  Drain();
  EXPECT_EQ(trouble_.load(), 0);
}

TEST_F(Frame, TheThirtySecondLimitRunsOnTheClientsClock) {
  auto c = NewClient();
  // The reply takes 400 ms of real time; the 30 s limit is crossed only by moving the fake clock.
  fake_.Answer("GET", "/api/app/version", Reply{200, "{}", {}, std::chrono::milliseconds(400)});
  std::jthread mover([&] {
    fake_.AwaitRequests(1);
    // Moving the clock to 31 s passes the 30 s limit while the request is still pending.
    clock_.Advance(std::chrono::seconds(31));
  });
  Status s = Get(*c, "/api/app/version");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded));
  EXPECT_EQ(Why(s.error()), "timeout");
  Drain();
  EXPECT_EQ(trouble_.load(), 1);  // the caller's own context had not ended
}

TEST_F(Frame, TheDateHeaderTracksTheServerClock) {
  auto c = NewClient();
  Reply behind{200, "{}", {{"Date", HTTPDate(clock_.Now() - std::chrono::minutes(5))}}};
  Reply close{200, "{}", {{"Date", HTTPDate(clock_.Now() - std::chrono::seconds(30))}}};
  // An answer without a `Date` header leaves the offset unset.
  fake_.Answer("GET", "/nodate", Reply{});
  ASSERT_TRUE(Get(*c, "/nodate").ok());
  EXPECT_EQ(c->ClockOffset(), std::make_pair(Duration(0), false));

  fake_.Answer("GET", "/behind", behind);
  ASSERT_TRUE(Get(*c, "/behind").ok());
  // `ClockOffset` follows a single answer at once, but `ClockOff` and `ClockOffSeconds` change
  // only after a second answer agrees with it.
  EXPECT_EQ(c->ClockOffSeconds(), 0);  // one wrong answer is not enough
  EXPECT_EQ(c->ClockOff(), std::make_pair(Duration(0), false));
  EXPECT_EQ(c->ClockOffset(), std::make_pair(Duration(-std::chrono::minutes(5)), true));
  EXPECT_EQ(c->Now(), clock_.Now() - std::chrono::minutes(5));
  ASSERT_TRUE(Get(*c, "/behind").ok());
  // The sign is the reverse of `ClockOffset`: a server 5 minutes behind gives +300, meaning the
  // local clock is that much ahead.
  EXPECT_EQ(c->ClockOffSeconds(), 300);
  EXPECT_EQ(c->ClockOff(), std::make_pair(Duration(std::chrono::minutes(5)), true));
  Drain();
  // The clock-change hook fired once, when the warning was first raised.
  EXPECT_EQ(clock_changes_.load(), 1);

  fake_.Answer("GET", "/close", close);
  // A single answer 30 s behind rounds to zero minutes, which clears the warning at once and
  // counts as a second change.
  ASSERT_TRUE(Get(*c, "/close").ok());
  EXPECT_EQ(c->ClockOffSeconds(), 0);
  EXPECT_EQ(c->ClockOff(), std::make_pair(Duration(0), false));
  Drain();
  EXPECT_EQ(clock_changes_.load(), 2);
}

TEST_F(Frame, TheClockOffsetRoundsToWholeMinutesAndHalvesTheRoundTrip) {
  auto c = NewClient();
  TimePoint sent = clock_.Now();
  // The server is set 151 s ahead of the moment the request was sent.
  TimePoint server = sent + std::chrono::seconds(151);
  std::string date = HTTPDate(server);
  // The answer came 2 s after sending: the server's moment is matched with the middle.
  c->observe(date, sent, sent + std::chrono::seconds(2));
  // The middle of the 2 s round trip is sent+1 s, and 151 − 1 gives an offset of 150 s.
  EXPECT_EQ(c->ClockOffset().first, std::chrono::seconds(150));
  c->observe(date, sent, sent + std::chrono::seconds(2));
  // The second agreeing answer sets the warning: an offset of +150 s is 2.5 minutes, which rounds
  // away from zero to 3 minutes, reported as −180.
  EXPECT_EQ(c->ClockOffSeconds(), -180);  // 2.5 minutes behind rounds away from zero
  // A date that cannot be parsed is ignored and leaves the last offset in place.
  c->observe("yesterday", sent, sent);
  EXPECT_EQ(c->ClockOffset().first, std::chrono::seconds(150));
}

// Sets proxy variables for one test and clears them after.
struct ProxyEnv {
  // Lower- and upper-case forms of the variables are listed; all of them are cleared.
  static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy",
                                           "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
  // Clearing on entry as well as on exit means neither the shell's settings nor an earlier test
  // can leak into a test.
  ProxyEnv() { Clear(); }
  ~ProxyEnv() { Clear(); }
  static void Clear() {
    for (const char* n : kNames) ::unsetenv(n);
  }
};

TEST(Proxy, TheEnvironmentNamesTheProxyAndLoopbackNeverUsesOne) {
  ProxyEnv env;
  // With no variables set, no proxy is used.
  EXPECT_EQ(ProxyFor("https", "service.example"), "");
  ::setenv("HTTPS_PROXY", "http://proxy.lan:3128", 1);
  ::setenv("http_proxy", "http://plain.lan:80", 1);
  // Each scheme takes its own variable: `HTTPS_PROXY` for https, `http_proxy` for http.
  EXPECT_EQ(ProxyFor("https", "service.example"), "http://proxy.lan:3128");
  EXPECT_EQ(ProxyFor("http", "service.example"), "http://plain.lan:80");
  // Loopback hosts skip the proxy even when one is set.
  EXPECT_EQ(ProxyFor("https", "127.0.0.1"), "");
  EXPECT_EQ(ProxyFor("https", "localhost"), "");
  ::setenv("no_proxy", "other.example, .example.org", 1);
  // The `no_proxy` entries are split on commas with spaces trimmed; ".example.org" matches the
  // domain itself and any name under it, but not "notexample.org".
  EXPECT_EQ(ProxyFor("https", "api.example.org"), "");
  EXPECT_EQ(ProxyFor("https", "example.org"), "");
  EXPECT_EQ(ProxyFor("https", "notexample.org"), "http://proxy.lan:3128");
  ::setenv("no_proxy", "*", 1);
  EXPECT_EQ(ProxyFor("https", "service.example"), "");
}

TEST(Proxy, AProxyThatCannotBeReachedIsTheProxyReason) {
  ProxyEnv env;
  fake_vendor::FakeVendor closed;
  ASSERT_TRUE(closed.Start().ok());
  // Starting and then stopping the fake yields a loopback port that refuses connections.
  int port = closed.Port();
  closed.Stop();
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  // The service host is never reached, so a failure here can only come from the proxy.
  Status s = GetFrom("https://service.example", "/api/app/version");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Unreachable(s.error()));
  EXPECT_EQ(Why(s.error()), "proxy") << s.error().Text();
}

// A TCP server on a free loopback port that runs `serve` on each accepted connection and
// then closes it.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    // Binding to port 0 on loopback lets the kernel pick a free port, which `getsockname` then
    // reads back.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // On any failure `port_` stays 0 and no thread starts; tests check `Port()` > 0 before using
      // the server.
      return;
    }
    port_ = ntohs(a.sin_port);
    // Connections are served one at a time on this thread, each closed after `serve_` returns.
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's `shutdown` makes a blocked `accept4` fail, which ends the loop.
        if (c < 0) return;
        serve_(c);
        ::close(c);
      }
    });
  }
  // The stop is requested first, then the shutdown wakes `accept4`; the `jthread` member joins
  // after this body, once the loop has already left.
  ~RawServer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  int Port() const { return port_; }

  // Reads up to the end of a request's headers.
  static void ReadHead(int fd) {
    // Stops quietly on end of stream or an error; the request that was read is thrown away.
    std::string got;
    char buf[512];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Loops because `write` may send only part of the data; stops quietly on an error.
  static void WriteAll(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(fd, s.data(), s.size());
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// The proxy's own answer to CONNECT is the proxy's refusal, whatever its code: a redirect
// from the proxy is not the service's redirect. curl's own words keep their case.
TEST(Proxy, AProxyThatRefusesTheTunnelIsTheProxyReasonWhateverItsCode) {
  // One refusal and one redirect, both sent by the proxy itself in answer to CONNECT.
  for (std::string answer : {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
                             "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/\r\n"
                             "Content-Length: 0\r\n\r\n"}) {
    SCOPED_TRACE(answer);
    ProxyEnv env;
    RawServer proxy([&](int fd) {
      RawServer::ReadHead(fd);
      RawServer::WriteAll(fd, answer);
    });
    ASSERT_GT(proxy.Port(), 0);
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
    Status s = GetFrom("https://service.example", "/api/app/version");
    ASSERT_FALSE(s.ok());
    // The proxy's 302 is not treated as a redirect from the service.
    EXPECT_FALSE(Is(s.error(), ErrForeignRedirect));
    EXPECT_EQ(Why(s.error()), "proxy") << s.error().Text();
    // The error names the CONNECT step, so the tunnel can be told apart from the request sent
    // through it.
    EXPECT_NE(s.error().Text().find("CONNECT"), std::string::npos) << s.error().Text();
  }
}

TEST(Proxy, OnlyARealLoopbackHostBypassesTheProxy) {
  ProxyEnv env;
  ::setenv("https_proxy", "http://proxy.lan:3128", 1);
  for (const char* host :
       {"127.evil.example", "127.0.0.1.evil.example", "localhost.evil", "127.0.0", "1127.0.0.1"}) {
    EXPECT_EQ(ProxyFor("https", host), "http://proxy.lan:3128") << host;
  }
  // Matching "localhost" ignores case, and the bracketed IPv6 loopback counts too.
  for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "LOCALHOST", "[::1]"}) {
    EXPECT_EQ(ProxyFor("https", host), "") << host;
  }
}

// A TLS handshake that the peer closes without a word is a cut connection.
TEST(Transport, AHandshakeClosedWithoutAWordIsCut) {
  RawServer closer([](int fd) {
    // Take the client's hello whole (unread data would make the close a reset), then end
    // the stream.
    char buf[16384];
    (void)::read(fd, buf, sizeof buf);
    ::shutdown(fd, SHUT_WR);
    (void)::read(fd, buf, sizeof buf);
  });
  ASSERT_GT(closer.Port(), 0);
  // https toward a server that never answers the hello.
  Status s = GetFrom("https://127.0.0.1:" + std::to_string(closer.Port()), "/api/status");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Unreachable(s.error()));
  EXPECT_EQ(Why(s.error()), "cut") << s.error().Text();
  EXPECT_EQ(s.error().Text().find("openSSL"), std::string::npos) << s.error().Text();
}

// While a request runs, no socket of the client's may be inherited by a program started
// then: the server side's sockets (the fake's, on its port) are the only ones skipped.
TEST_F(Frame, EverySocketOfARunningRequestIsCloseOnExec) {
  // Filled in while the fake is handling the request, that is, while the client's connection is
  // open.
  std::vector<std::string> inheritable;
  fake_.Handle("GET", "/api/app/version", [&](const fake_vendor::Received&) {
    // Each entry in /proc/self/fd links to "socket:[...]" for a socket; anything else is skipped.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      if (ec || !target.starts_with("socket:")) continue;
      int fd = std::stoi(e.path().filename().string());
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      // A socket whose local port is the fake's port is the server's listening or accepted socket,
      // not the client's.
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.ss_family == AF_INET &&
          ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port) == fake_.Port()) {
        continue;
      }
      if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) inheritable.push_back(target);
    }
    return Reply{};
  });
  auto c = NewClient();
  ASSERT_TRUE(Get(*c, "/api/app/version").ok());
  // The message, and so `front()`, is only evaluated when the expectation fails, which means the
  // list is not empty then.
  EXPECT_TRUE(inheritable.empty()) << inheritable.front();
}

TEST(Why, NamesTheCauseOfAFailureToReach) {
  // Wraps a `NetError` of the given kind and errno under a "GET /x: " prefix, so `Why` has to find
  // it through the wrapping.
  auto net = [](NetError::Kind k, int os = 0) {
    return Errorf("GET /x: %w", Error::Typed("read: failed", NetError{k, os, 0}));
  };
  auto status = [](int code) {
    APIError a;
    a.Status = code;
    return MakeAPIError(a);
  };
  struct Case {
    std::optional<Error> err;
    bool unreachable;
    const char* why;
  } cases[] = {
      {std::nullopt, false, ""},
      {Error("plain"), false, ""},
      {status(503), true, "server"},
      {status(522), true, "server"},
      {status(500), false, ""},
      {net(NetError::Kind::kDNS), true, "dns"},
      {net(NetError::Kind::kSocket, EACCES), true, "blocked"},
      {net(NetError::Kind::kSocket, ENETUNREACH), true, "offline"},
      {net(NetError::Kind::kSocket, EHOSTUNREACH), true, "offline"},
      {net(NetError::Kind::kSocket, ECONNRESET), true, "cut"},
      {net(NetError::Kind::kSocket, EPIPE), true, "cut"},
      {net(NetError::Kind::kSocket, ETIMEDOUT), true, "timeout"},
      {net(NetError::Kind::kSocket, ECONNREFUSED), true, "refused"},
      {net(NetError::Kind::kSocket, EINVAL), true, "unknown"},
      {net(NetError::Kind::kTLSAlert), true, "cut"},
      {net(NetError::Kind::kEOF), true, "cut"},
      {net(NetError::Kind::kTimeout), true, "timeout"},
      {Wrap(ErrDeadlineExceeded, "GET /x"), true, "timeout"},
      {Wrap(ErrCanceled, "GET /x"), true, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err ? c.err->Text() : "none");
    EXPECT_EQ(Unreachable(c.err), c.unreachable);
    EXPECT_EQ(Why(c.err), c.why);
  }
}

// The three forms are the IMF fixdate, the obsolete RFC 850 form with a two-digit year, and the
// asctime form with a space-padded day; all must give the same instant.
TEST(HTTPDate, ReadsTheThreeFormsOfHTTP) {
  std::optional<TimePoint> want = ParseRFC3339("1994-11-06T08:49:37Z");
  ASSERT_TRUE(want);
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ParseHTTPDate(s), want) << s;
  }
  // Refused: empty input, a missing weekday, "UTC" instead of "GMT", an impossible day, and
  // trailing text.
  for (const char* s : {"", "06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
                        "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT "}) {
    EXPECT_FALSE(ParseHTTPDate(s)) << s;
  }
}

}  // namespace
}  // namespace kvn::api
