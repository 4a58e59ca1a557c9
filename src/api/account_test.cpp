/*
 * Tests Client's account operations against the fake vendor service. Each test signs a client in
 * or leaves it signed out, registers canned replies by method and path, calls one operation, and
 * then checks two things: the parsed result, and the request that went out (method, path, query,
 * JSON body) as the fake recorded it. Failures are checked by their kind through As<...>, by their
 * text, and, for bad answers, by whether the fixture's OnBadAnswer hook heard of them. A reply for
 * the same method and path is dropped with Forget before a different one is registered.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/account.h"
#include "api/api_fixture_test.h"
#include "api/client.h"

namespace kvn::api {
namespace {

using fake_vendor::Reply;
using nlohmann::json;

// Builds a settings reference with only its url set; the document-fetch tests vary nothing else,
// and every other field stays zero or empty.
SettingsRef refAt(std::string url) {
  SettingsRef r;
  r.url = std::move(url);
  return r;
}

class Account : public ApiTest {
 protected:
  // Any non-empty token passes Client::call's sign-in check, so non-public paths are sent instead
  // of failing with ErrSessionExpired.
  std::shared_ptr<Client> SignedIn() {
    auto c = NewClient();
    c->SetToken("t");
    return c;
  }
  // Both helpers assume at least one request was received. LastBody compares bodies as parsed JSON
  // values, so key order and spacing do not matter; an empty body cannot be parsed this way.
  fake_vendor::Received Last() { return fake_.Requests().back(); }
  json LastBody() { return json::parse(Last().body); }
};

TEST_F(Account, ProfilesAreReadWithTheAccountId) {
  auto c = SignedIn();
  // The second profile leaves out avatar and both login fields; the check below expects such
  // absent members to read as empty strings, not to fail.
  fake_.Answer("GET", "/api/app/profiles", Reply{200, R"({"account_id":42,"data":[
                 {"id":7,"name":"Main","avatar":"a.png","position":1,"mt5_login":"5001","mt5_server":"Demo-1"},
                 {"id":9,"name":"Prop","position":2}]})"});
  auto got = c->ProfilesOf(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->account_id, 42);
  ASSERT_EQ(got->profiles.size(), 2u);
  const ProfileInfo& p = got->profiles[0];
  EXPECT_EQ(p.id, 7);
  EXPECT_EQ(p.name, "Main");
  EXPECT_EQ(p.avatar, "a.png");
  EXPECT_EQ(p.position, 1);
  EXPECT_EQ(p.mt5_login, "5001");
  EXPECT_EQ(p.mt5_server, "Demo-1");
  EXPECT_EQ(got->profiles[1].mt5_login, "");

  // Profiles reads the same answer but keeps only the list, without the account id.
  auto list = c->Profiles(Context::Background());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(Account, AProfileListOfTheWrongShapeIsABadAnswer) {
  auto c = SignedIn();
  // Here "data" is an object where a list is expected. The failure must be a BadAnswer whose text
  // is the method and path, then "bad response:", then the JSON reader's reason.
  fake_.Answer("GET", "/api/app/profiles", Reply{200, R"({"data":{"id":1}})"});
  auto got = c->ProfilesOf(Context::Background());
  ASSERT_FALSE(got.ok());
  ASSERT_NE(As<BadAnswer>(got.error()), nullptr);
  EXPECT_EQ(got.error().Text(),
            R"(GET /api/app/profiles: bad response: json: member "data" is object, not a list)");
  // Bad() joins the task group first, so the hook task fired by Client::bad has run before the
  // count is taken.
  EXPECT_EQ(Bad().size(), 1u);
}

TEST_F(Account, ProfileEditsSendTheirMethodsPathsAndBodies) {
  auto c = SignedIn();
  fake_.Answer("POST", "/api/app/profiles",
               Reply{200, R"({"data":{"id":11,"name":"New","avatar":""}})"});
  fake_.Answer("PATCH", "/api/app/profiles/11", Reply{200, R"({"data":{"id":11}})"});
  fake_.Answer("DELETE", "/api/app/profiles/11", Reply{200, R"({"ok":true})"});

  auto created = c->CreateProfile(Context::Background(), "New", "");
  ASSERT_TRUE(created.ok()) << created.error().Text();
  EXPECT_EQ(created->id, 11);
  EXPECT_EQ(LastBody(), (json{{"name", "New"}, {"avatar", ""}}));  // both always written

  // Editing sends both fields as well, with PATCH to the profile's own path.
  ASSERT_TRUE(c->EditProfile(Context::Background(), 11, "Renamed", "b.png").ok());
  EXPECT_EQ(Last().method, "PATCH");
  EXPECT_EQ(LastBody(), (json{{"name", "Renamed"}, {"avatar", "b.png"}}));

  ASSERT_TRUE(c->DeleteProfile(Context::Background(), 11).ok());
  EXPECT_EQ(Last().method, "DELETE");
  EXPECT_EQ(Last().path, "/api/app/profiles/11");
  // DELETE carries no body, so the raw text is compared; LastBody would fail to parse an empty
  // string.
  EXPECT_EQ(Last().body, "");
}

TEST_F(Account, ProfileAccountBindingClearsWithNullsAndToleratesAMissingRoute) {
  struct Case {
    const char* name;
    const char* login;
    const char* server;
    int status;
    json body;
    bool ok;
  } cases[] = {
      {"bound", "5001", "Demo-1", 200, json{{"login", "5001"}, {"server", "Demo-1"}}, true},
      {"empty login clears", "", "Demo-1", 200, json{{"login", nullptr}, {"server", nullptr}},
       true},
      {"no such profile", "5001", "Demo-1", 404, json{{"login", "5001"}, {"server", "Demo-1"}},
       true},
      {"no such route", "5001", "Demo-1", 405, json{{"login", "5001"}, {"server", "Demo-1"}}, true},
      {"refused", "5001", "Demo-1", 409, json{{"login", "5001"}, {"server", "Demo-1"}}, false},
  };
  auto c = SignedIn();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The reply is cleared before each case registers its own, so every case is answered with its
    // own status.
    fake_.Forget("PUT", "/api/app/profiles/7/account");
    fake_.Answer("PUT", "/api/app/profiles/7/account",
                 Reply{tc.status, tc.status == 200 ? R"({"data":{}})" : R"({"message":"taken"})"});
    Status s = c->SetProfileAccount(Context::Background(), 7, tc.login, tc.server);
    EXPECT_EQ(s.ok(), tc.ok);
    if (!tc.ok) {
      ASSERT_NE(As<APIError>(s.error()), nullptr);
      EXPECT_EQ(As<APIError>(s.error())->Status, tc.status);
      EXPECT_EQ(s.error().Text(), "taken");
    }
    EXPECT_EQ(LastBody(), tc.body);
  }
}

TEST_F(Account, AccountSettingsGoOutWholeAndComeBackAsTheWebsiteHoldsThem) {
  auto c = SignedIn();
  // The answer differs from what is sent in every field, so each check below shows that the
  // returned record comes from the answer, not from the request.
  fake_.Answer("PUT", "/api/app/account/settings",
               Reply{200, R"({"language":"de","bridge":"pipe","updated_at":"2026-12-01T10:00:00Z",
                 "remote":{"enabled":true,"activity":false,"settings":true,"raw":true},"applied":false})"});
  // The designated initializer leaves settings and raw false; the body check shows they still go
  // out as explicit false members.
  AccountSettings mine{.language = "en",
                       .bridge = "tcp",
                       .remote = {.enabled = true, .activity = true},
                       .updated_at = "2026-12-02T08:00:00Z"};
  auto got = c->PutAccountSettings(Context::Background(), mine);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(LastBody(),
            (json{{"language", "en"},
                  {"bridge", "tcp"},
                  {"updated_at", "2026-12-02T08:00:00Z"},
                  {"remote",
                   {{"enabled", true}, {"activity", true}, {"settings", false}, {"raw", false}}}}));
  EXPECT_FALSE(got->applied);
  EXPECT_EQ(got->settings.language, "de");
  EXPECT_EQ(got->settings.bridge, "pipe");
  EXPECT_EQ(got->settings.updated_at, "2026-12-01T10:00:00Z");
  EXPECT_TRUE(got->settings.remote.enabled);
  EXPECT_FALSE(got->settings.remote.activity);
  EXPECT_TRUE(got->settings.remote.settings);
  EXPECT_TRUE(got->settings.remote.raw);
}

TEST_F(Account, TermsAskInTheLanguageAndAcceptByVersion) {
  auto c = SignedIn();
  fake_.Answer("GET", "/api/app/terms",
               Reply{200, R"({"version":"2026-03","url":"https://x/terms","html":"<p>t</p>"})"});
  fake_.Answer("POST", "/api/app/terms/accept", Reply{200, "{}"});
  // The language goes out as the lang query parameter.
  auto t = c->Terms(Context::Background(), "pt-BR");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(Last().query, "lang=pt-BR");
  EXPECT_EQ(t->version, "2026-03");
  EXPECT_EQ(t->url, "https://x/terms");
  EXPECT_EQ(t->html, "<p>t</p>");

  // Worked example of the escaping: "a b&c=d" becomes "a+b%26c%3Dd". The space turns into "+", and
  // "&" and "=" are percent-encoded, so they cannot start another parameter.
  ASSERT_TRUE(c->Terms(Context::Background(), "a b&c=d").ok());
  EXPECT_EQ(Last().query, "lang=a+b%26c%3Dd");  // a query component cannot be split

  // Acceptance sends back only the version string read from the terms.
  ASSERT_TRUE(c->AcceptTerms(Context::Background(), "2026-03").ok());
  EXPECT_EQ(LastBody(), (json{{"version", "2026-03"}}));
}

TEST_F(Account, VersionWithoutLatestIsABadAnswerThatStillGivesTheRecord) {
  auto c = NewClient();  // signed out: the version and the change log are public
  fake_.Answer("GET", "/api/app/version",
               Reply{200, R"({"latest":"2.4.0","minimum":"2.0.0","download_url":"https://d/k.exe",
                 "binary_url":"https://d/k.bin","signature":"c2ln"})"});
  auto v = c->Version(Context::Background());
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(v->latest, "2.4.0");
  EXPECT_EQ(v->minimum, "2.0.0");
  EXPECT_EQ(v->download_url, "https://d/k.exe");
  EXPECT_EQ(v->binary_url, "https://d/k.bin");
  EXPECT_EQ(v->signature, "c2ln");

  // The earlier reply is cleared so that the answer without latest is the one served.
  fake_.Forget("GET", "/api/app/version");
  fake_.Answer("GET", "/api/app/version", Reply{200, R"({"minimum":"2.0.0"})"});
  // Passing a record to Version lets the caller keep the members that were read even though the
  // call fails; minimum is still filled below.
  VersionInfo read;
  auto empty = c->Version(Context::Background(), &read);
  ASSERT_FALSE(empty.ok());
  const BadAnswer* b = As<BadAnswer>(empty.error());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->What, "no latest version");
  EXPECT_EQ(empty.error().Text(), "GET /api/app/version: unexpected answer: no latest version");
  EXPECT_EQ(read.minimum, "2.0.0");
  EXPECT_EQ(Bad().size(), 1u);  // the reporter hears of it
}

TEST_F(Account, ChangelogAsksForItsLimit) {
  auto c = NewClient();
  fake_.Answer(
      "GET", "/api/app/changelog",
      Reply{200, R"({"releases":[{"version":"2.4.0","published_at":"2026-12-01","notes":"n1"},
                 {"version":"2.3.1","published_at":"2026-11-02","notes":"n2"}]})"});
  // The limit travels as a query parameter, and the releases keep the answer's order.
  auto r = c->Changelog(Context::Background(), 6);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Last().query, "limit=6");
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].version, "2.4.0");
  EXPECT_EQ((*r)[0].published_at, "2026-12-01");
  EXPECT_EQ((*r)[1].notes, "n2");
}

TEST_F(Account, SettingsBundleKeepsTheWebsitesRecordsAsReceived) {
  auto c = SignedIn();
  // The spaces inside this profile text are deliberate. The check below shows each profile comes
  // back byte for byte as received, while the spacing around the array items is not kept: "
  // ,{"id":8}" yields just {"id":8}.
  constexpr std::string_view kProfile =
      R"({ "id":7, "name":"Main", "trading_enabled":true, "overwrites":{"general":{"risk.mode":"fixed"}} })";
  fake_.Answer("GET", "/api/app/settings",
               Reply{200, std::string(R"({"map":{"version":12,"moved":3,"news":5,"language":"en",
                 "hash":"h1","url":"https://cdn.example/s/map.json?v=12"},
                 "texts":{"version":4,"moved":9},"page":{"version":2,"url":"/api/app/settings/page"},
                 "profiles":[ )") +
                              std::string(kProfile) +
                              R"( ,{"id":8}],
                 "account":{"application":{"app.autostart":true,"app.log_level":"info"},
                   "application_set":true,"account":{"language":"de"}}})"});
  auto s = c->Settings(Context::Background(), "en");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(Last().query, "lang=en");
  EXPECT_EQ(s->map.version, 12);
  EXPECT_EQ(s->map.hash, "h1");
  EXPECT_EQ(s->map.url, "https://cdn.example/s/map.json?v=12");
  // Worked numbers: map has news 5 and moved 3, giving 5; texts has no news, so news is 0, and
  // moved is 9, giving 9.
  EXPECT_EQ(s->map.NewsMap(), 5);
  EXPECT_EQ(s->texts.NewsMap(), 9);  // moved counts when it is the larger
  EXPECT_EQ(s->page.url, "/api/app/settings/page");
  ASSERT_EQ(s->profiles.size(), 2u);
  EXPECT_EQ(s->profiles[0], kProfile);
  EXPECT_EQ(s->profiles[1], R"({"id":8})");
  EXPECT_TRUE(s->account.application_set);
  // Application values stay JSON texts: true becomes "true", and the string info keeps its quotes.
  EXPECT_EQ(s->account.application.at("app.autostart"), "true");
  EXPECT_EQ(s->account.application.at("app.log_level"), R"("info")");
  EXPECT_EQ(s->account.account.at("language"), R"("de")");
}

TEST_F(Account, SettingsDocumentsAreFetchedAtTheirReferencesPath) {
  auto c = SignedIn();
  fake_.Answer("GET", "/s/map.json", Reply{200, R"({"settings": {"version":12,"profile":{}} })"});
  fake_.Answer("GET", "/api/app/settings/page", Reply{200, R"({"sections":[1,2]})"});
  fake_.Answer("GET", "/api/app/settings/changes",
               Reply{200, R"({"moved":[{"from":"a","to":"b"}],"added":null})"});

  // Only the path and query of a full address reach the fake at the client's base; the map's host
  // is not contacted.
  auto m = c->SettingsMap(Context::Background(), refAt("https://cdn.example/s/map.json?v=12"));
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(Last().path, "/s/map.json");
  EXPECT_EQ(Last().query, "v=12");
  // The map document is the text of the answer's "settings" member.
  EXPECT_EQ(*m, R"({"version":12,"profile":{}})");

  // A reference that is no full address is the path itself.
  auto p = c->SettingsPage(Context::Background(), refAt("/api/app/settings/page"));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(*p, R"({"sections":[1,2]})");

  // A member sent as null comes back as the text "null", distinct from "" for a missing member.
  auto moved = c->SettingsMoved(Context::Background());
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  EXPECT_EQ(moved->moved, R"([{"from":"a","to":"b"}])");
  EXPECT_EQ(moved->added, "null");
}

TEST_F(Account, SavingSettingsSendsTheChangesAndTheNoStopConfirmationOnlyWhenGiven) {
  auto c = SignedIn();
  fake_.Answer("POST", "/api/app/settings", Reply{200, "{}"});
  fake_.Answer("POST", "/api/app/settings/application", Reply{200, "{}"});
  std::vector<std::string> changes = {R"({"scope":"general","key":"risk.mode","value":"fixed"})",
                                      R"({"trading":false})"};
  // Each change text is embedded as a JSON value inside the "changes" list, next to the profile
  // id.
  ASSERT_TRUE(c->SaveSettings(Context::Background(), 7, changes).ok());
  EXPECT_EQ(LastBody(), (json{{"profile", 7},
                              {"changes",
                               {{{"scope", "general"}, {"key", "risk.mode"}, {"value", "fixed"}},
                                {{"trading", false}}}}}));
  // With the flag set, confirm_no_stop is added; without it the member is absent, as the exact
  // body match above shows.
  ASSERT_TRUE(c->SaveSettings(Context::Background(), 7, changes, true).ok());
  EXPECT_EQ(LastBody()["confirm_no_stop"], true);

  // SaveApplication has its own path, and its body has no profile member.
  ASSERT_TRUE(c->SaveApplication(Context::Background(),
                                 {R"({"scope":"","key":"app.autostart","value":true})"})
                  .ok());
  EXPECT_EQ(LastBody(),
            (json{{"changes", {{{"scope", ""}, {"key", "app.autostart"}, {"value", true}}}}}));

  // The request count is taken first, to prove that the malformed change below fails before
  // anything is sent.
  std::size_t sent = fake_.Count();
  Status bad = c->SaveSettings(Context::Background(), 7, {"{not json"});
  ASSERT_FALSE(bad.ok());
  // The error names the change by its index in the list, here 0.
  EXPECT_TRUE(bad.error().Text().starts_with("change 0: json: ")) << bad.error().Text();
  EXPECT_EQ(fake_.Count(), sent);  // nothing went out
}

TEST_F(Account, RefusedSettingsBecomeSettingRefused) {
  constexpr const char* kRefusal =
      R"({"message":"a stop loss is required","gate":"no_stop","rule":"risk.sl_required","confirm":"save without a stop loss?"})";
  auto c = SignedIn();
  // A 422 answer on either save path is turned into a SettingRefused whose error text is the
  // message.
  fake_.Answer("POST", "/api/app/settings", Reply{422, kRefusal});
  fake_.Answer("POST", "/api/app/settings/application", Reply{422, kRefusal});

  Status s = c->SaveSettings(Context::Background(), 7, {R"({"trading":true})"});
  ASSERT_FALSE(s.ok());
  const SettingRefused* r = As<SettingRefused>(s.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(s.error().Text(), "a stop loss is required");
  EXPECT_EQ(r->Gate, "no_stop");
  EXPECT_EQ(r->Rule, "risk.sl_required");
  EXPECT_EQ(r->Confirm, "save without a stop loss?");

  // The application save maps the same 422 body to a SettingRefused in which only Message and Gate
  // are filled, as the checks below expect.
  Status a = c->SaveApplication(Context::Background(), {});
  ASSERT_FALSE(a.ok());
  r = As<SettingRefused>(a.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Message, "a stop loss is required");
  EXPECT_EQ(r->Gate, "no_stop");
  EXPECT_EQ(r->Rule, "");  // even though the website sent them
  EXPECT_EQ(r->Confirm, "");
}

TEST_F(Account, OtherSettingsFailuresPassThroughUnchanged) {
  auto c = NewClient();
  // Signed out: nothing is sent.
  Status out = c->SaveApplication(Context::Background(), {});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(out.error(), ErrSessionExpired));
  EXPECT_EQ(out.error().Text(), "session expired — log in again");
  EXPECT_EQ(fake_.Count(), 0u);

  c->SetToken("t");
  // Any status other than 422 stays a plain APIError with its status and its message as text, not
  // a SettingRefused.
  fake_.Answer("POST", "/api/app/settings", Reply{400, R"({"message":"unknown key"})"});
  Status s = c->SaveSettings(Context::Background(), 7, {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(As<SettingRefused>(s.error()), nullptr);
  ASSERT_NE(As<APIError>(s.error()), nullptr);
  EXPECT_EQ(As<APIError>(s.error())->Status, 400);
  EXPECT_EQ(s.error().Text(), "unknown key");
}

}  // namespace
}  // namespace kvn::api
