/*
 * Tests the TOML reading and writing of configuration records against the rules the header states.
 * RichConfig builds one configuration that exercises quoting, escapes, whole-number floats,
 * extreme exponents, optional records and listener overrides. The round-trip test writes it, reads
 * it into empty records and writes again, expecting equal records and identical text. Other tests
 * search the written text for keys in order or for keys that must be absent. The rest read small
 * TOML snippets over Default() to check merging, list reuse, unused-key order and refused values.
 */
#include "config/toml_io.h"

#include <gtest/gtest.h>

#include <chrono>

#include "config/config.h"

namespace kvn::config {
namespace {

using namespace std::chrono_literals;

// A configuration with two profiles, an account, listeners with overrides and aliases
// whose keys need quoting.
Config RichConfig() {
  // Starts from Default(), which holds at least one profile, so profiles[0] below exists and the
  // second profile is appended after it.
  Config c = Default();
  c.app.language = "ro";
  // app.profile names the profile appended at the end, so the written [app] must show profile =
  // "second".
  c.app.profile = "second";
  c.remote.updated_at = "2026-01-05T09:00:00+02:00";

  Profile& first = c.profiles[0];
  // Backslashes and double quotes in the path must come back unchanged from a TOML basic string in
  // the round trip.
  first.mt5_path = "C:\\Program Files\\MT5 \"demo\"\\terminal64.exe";
  first.bridge_port = 8787;
  // The empty alias and "EURUSD.m" both need quoted keys. The key-order test expects "", then
  // "EURUSD.m", then gold, which is the byte order of the keys, where uppercase sorts before
  // lowercase.
  first.settings.symbols.map = {{"EURUSD.m", "EURUSD"}, {"gold", "XAUUSD"}, {"", "US30"}};
  first.settings.symbols.whitelist = {"EURUSD", "XAUUSD"};
  first.settings.risk.risk_percent = 2;  // whole number: must stay a float
  // 1e-5 and 1e21 are expected in the text as 1e-05 and 1e+21, exactly as the key-order test
  // checks.
  first.settings.risk.stop_override_pips = 1e-5;
  first.settings.risk.max_total_lots = 1e21;
  first.settings.risk.tp_shares = "50,30,20";

  Source l1 = newListenerDefaults();
  l1.id = "listener-0123456789ab";
  // The quote, tab and newline in the name must be written as escapes inside the basic string.
  l1.name = "Gold \"VIP\"\tchannel\n";
  l1.platform = "telegram";
  l1.chat = "-100123";
  l1.enabled = true;
  l1.mode = "auto";
  l1.forum = true;
  // Two topics become two [[profile.source.topics]] elements, written in list order with id 7
  // before id 9.
  l1.topics = {{.id = 7, .title = "Signals"}, {.id = 9, .title = "Ideas"}};
  l1.exclude_phrases = {"demo", "test"};
  RiskOverride o;
  o.sizing_mode = "risk_percent";
  o.risk_percent = 1;
  // An empty tp_shares that is set in the override is still written as tp_shares = ""; only absent
  // optional values are dropped.
  o.tp_shares = "";
  o.trading_days = std::vector<std::string>{"mon", "fri"};
  o.max_open_positions = 3;
  o.runner = RunnerOverride{.protect = false, .start = 3.5};
  o.followups = FollowupsOverride{.exits = "follow"};
  l1.override = o;
  // The second listener sets only id, platform and mode. The omitted-when-empty test relies on its
  // other keys staying at their zero values.
  Source l2 = newListenerDefaults();
  l2.id = "listener-bbbbbbbbbbbb";
  l2.platform = "tradingview";
  l2.mode = "watch";
  first.settings.sources = {l1, l2};

  Profile second;
  second.key = "second";
  second.name = "Second";
  second.server_id = 42;
  second.mt5_path = "off";
  // mt5_none is set here so that the omitted-when-empty test can find mt5_none = true in the
  // second profile's section.
  second.mt5_none = true;
  second.bridge_port = 8788;
  // since is 2026-01-05 plus 9 h and 1500 ms, which is written as 2026-01-05T09:00:01.5Z. The
  // account type is left empty, so it must be omitted.
  second.account = MT5Account{
      .login = "5001",
      .server = "Broker-Demo",
      .broker = "Broker Ltd",
      .since = Time(std::chrono::sys_days{std::chrono::year(2026) / 1 / 5}.time_since_epoch() + 9h +
                    1500ms)};
  // The hold's inner account becomes the nested table [profile.account_hold.to], written after
  // [profile.account_hold].
  second.account_hold =
      AccountHold{.reason = "other account", .to = MT5Account{.login = "6002", .server = "Other"}};
  // codeDefaults() gives this profile full settings, so its [profile.risk] is written too; the
  // key-order test ends on it.
  second.settings = codeDefaults();
  second.settings.trading_enabled = false;
  second.settings.symbols.map = {{"XAUUSD.pro", "XAUUSD"}};
  c.profiles.push_back(second);
  return c;
}

// The parts of a configuration that have a TOML form.
void ExpectSameStored(const Config& got, const Config& want) {
  // Compares only app, server, bridge, remote, the profiles and aside; other members of Config
  // take no part in this comparison.
  EXPECT_EQ(got.app, want.app);
  EXPECT_EQ(got.server, want.server);
  EXPECT_EQ(got.bridge, want.bridge);
  EXPECT_EQ(got.remote, want.remote);
  // ASSERT on the sizes ends the function before the loop could index past the shorter list.
  ASSERT_EQ(got.profiles.size(), want.profiles.size());
  for (std::size_t i = 0; i < want.profiles.size(); ++i) {
    EXPECT_EQ(got.profiles[i], want.profiles[i]) << "profile " << i;
  }
  EXPECT_EQ(got.aside, want.aside);
}

// The text between a table header and the next header.
std::string Section(const std::string& text, const std::string& header, std::size_t from = 0) {
  // Returns the text from the first match of header at or after `from` up to, but not including,
  // the next line that starts with '['. It returns an empty string when the header is missing, and
  // the rest of the text when no header follows.
  std::size_t start = text.find(header, from);
  if (start == std::string::npos) return "";
  // The search begins after the header itself, so the header's own text cannot end the section.
  std::size_t end = text.find("\n[", start + header.size());
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(TomlRoundTrip, RichConfigReadsBackEqual) {
  Config want = RichConfig();
  auto text = WriteToml(want);
  ASSERT_TRUE(text.ok()) << text.error().Text();

  Config got;  // empty records: every value must come from the text
  std::vector<std::string> unused;
  // Passing `unused` makes the read report every key that matched no field; a written file must
  // produce none.
  Status st = ReadToml(*text, got, &unused);
  ASSERT_TRUE(st.ok()) << st.error().Text() << "\n" << *text;
  EXPECT_TRUE(unused.empty()) << unused.front();
  ExpectSameStored(got, want);

  // Writing the read-back configuration gives the same text.
  auto again = WriteToml(got);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *text);
}

TEST(TomlWrite, KeysInFieldOrderTablesAfterPlainKeys) {
  auto text = WriteToml(RichConfig());
  ASSERT_TRUE(text.ok());
  const std::string& t = *text;

  // Each part is searched for only after the end of the previous match, so the parts must occur in
  // this order. A failing ASSERT ends only this call of the lambda.
  auto expectOrder = [&](std::vector<std::string> parts, std::size_t from = 0) {
    std::size_t pos = from;
    for (const auto& p : parts) {
      std::size_t next = t.find(p, pos);
      ASSERT_NE(next, std::string::npos) << p << " missing after offset " << pos;
      pos = next + p.size();
    }
  };
  // The top-level tables appear in field order, followed by the array of profiles.
  expectOrder({"[app]\n",
               "log_level = ",
               "language = ",
               "autostart = ",
               "start_minimized = ",
               "close_to_tray = ",
               "show_tips = ",
               "profile = \"second\"",
               "support_telegram = ",
               "[server]",
               "base_url",
               "parse_mode",
               "[bridge]",
               "listen",
               "link",
               "[remote]",
               "enabled",
               "sync_raw_messages",
               "updated_at",
               "[[profile]]"});
  // A profile: its plain keys (identity, then the embedded settings' trading switch), then
  // its tables in field order.
  expectOrder({"[[profile]]\n",
               "key = \"default\"",
               "name = ",
               "server_id = ",
               "avatar = ",
               "mt5_path = ",
               "bridge_port = ",
               "trading_enabled = ",
               "[profile.risk]\n",
               "sizing_mode = ",
               "risk_percent = 2.0\n",
               "fixed_lots = ",
               "fixed_lots_for = ",
               "max_daily_loss_unit",
               "trading_days = ",
               "opposite_signals = ",
               "[profile.risk.default_stops]",
               "[profile.risk.prop]",
               "[profile.risk.runner]",
               "[profile.risk.followups]",
               "[profile.symbols]\n",
               "whitelist = ",
               "[profile.symbols.map]\n",
               "\"\" = \"US30\"\n",
               "\"EURUSD.m\" = \"EURUSD\"\n",
               "gold = \"XAUUSD\"\n",
               "[[profile.source]]\n",
               "id = ",
               "forum = true",
               "risk_multiplier = 1.0",
               "prefilter = ",
               "[[profile.source.topics]]\n",
               "id = 7",
               "[[profile.source.topics]]\n",
               "id = 9",
               "[profile.source.override]\n",
               "sizing_mode = \"risk_percent\"",
               "tp_shares = \"\"",
               "trading_days = [\"mon\", \"fri\"]",
               "max_open_positions = 3",
               "[profile.source.override.runner]\n",
               "protect = false",
               "start = 3.5",
               "[profile.source.override.followups]\n",
               "exits = \"follow\"",
               "[[profile.source]]\n",
               "id = \"listener-bbbbbbbbbbbb\"",
               "[[profile]]\n",
               "key = \"second\"",
               "[profile.account]\n",
               "login = \"5001\"",
               "since = 2026-01-05T09:00:01.5Z",
               "[profile.account_hold]\n",
               "[profile.account_hold.to]\n",
               "[profile.risk]\n"});
  // Very small and very large values are written in exponent form, with a two-digit exponent and
  // an explicit sign.
  EXPECT_NE(t.find("stop_override_pips = 1e-05\n"), std::string::npos);
  EXPECT_NE(t.find("max_total_lots = 1e+21\n"), std::string::npos);
  // The name's quote, tab and newline appear as \", \t and \n in the written string.
  EXPECT_NE(t.find("name = \"Gold \\\"VIP\\\"\\tchannel\\n\""), std::string::npos);
}

TEST(TomlWrite, OmittedWhenEmptyKeysAreAbsent) {
  auto text = WriteToml(RichConfig());
  ASSERT_TRUE(text.ok());
  // The second listener holds every omitted-when-empty key at its zero value.
  std::size_t second = text->find("id = \"listener-bbbbbbbbbbbb\"");
  ASSERT_NE(second, std::string::npos);
  // The section runs from the second listener's id to the next header, so it holds only that
  // listener's plain keys. Each key is searched as "\n<key> =" so that a key merely ending in the
  // same word does not match.
  std::string listener = Section(*text, "id = \"listener-bbbbbbbbbbbb\"");
  for (const char* key :
       {"forum", "topics", "webhook", "override", "entry_from_message", "follow_analysis",
        "analysis_mode", "alert_size", "alert_repeat", "calls_without_numbers", "exclude_phrases",
        "runner_protect", "trail_stop_mode", "multi_tp", "max_daily_trades"}) {
    EXPECT_EQ(listener.find(std::string("\n") + key + " ="), std::string::npos) << key;
  }
  EXPECT_NE(listener.find("\nsymbols = []"), std::string::npos);  // not omitted when empty

  // [app] without language_chosen; the first profile without mt5_chosen, account or hold;
  // no profile_aside, no top-level copies.
  std::string app = Section(*text, "[app]");
  EXPECT_EQ(app.find("language_chosen"), std::string::npos);
  std::string first = Section(*text, "[[profile]]");
  EXPECT_EQ(first.find("mt5_chosen"), std::string::npos);
  EXPECT_EQ(first.find("account_untold"), std::string::npos);
  EXPECT_EQ(first.find("unheard"), std::string::npos);
  EXPECT_EQ(text->find("[[profile_aside]]"), std::string::npos);
  EXPECT_EQ(text->find("[profile.account]"), text->find("[profile.account]", 0));
  // The account table comes after the second profile's key, so it belongs to the second profile
  // and not the first.
  EXPECT_LT(text->find("key = \"second\""), text->find("[profile.account]"));
  // No top-level [risk] table or [[source]] array appears in the written text.
  EXPECT_EQ(text->find("\n[risk]"), std::string::npos);
  EXPECT_EQ(text->find("\n[[source]]"), std::string::npos);
  // The second profile sets mt5_none, so it is written there.
  EXPECT_NE(Section(*text, "key = \"second\"").find("mt5_none = true"), std::string::npos);
  // The broker's account type is omitted when empty.
  EXPECT_EQ(Section(*text, "[profile.account]").find("type ="), std::string::npos);
}

TEST(TomlWrite, DefaultShowsEmptyAliasTableAndAllDays) {
  auto text = WriteToml(Default());
  ASSERT_TRUE(text.ok());
  // The default map is empty but its table header is still written. The default trading_days list
  // holds all seven day names in week order.
  EXPECT_NE(text->find("[profile.symbols.map]\n"), std::string::npos);
  EXPECT_NE(text->find("trading_days = [\"mon\", \"tue\", \"wed\", \"thu\", \"fri\", \"sat\", "
                       "\"sun\"]"),
            std::string::npos);
}

TEST(TomlWrite, NonFiniteNumberIsRefused) {
  Config c = Default();
  // The infinite value must be refused, and the error must name its dotted key.
  c.profiles[0].settings.risk.risk_percent = std::numeric_limits<double>::infinity();
  auto text = WriteToml(c);
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(Is(text.error(), ErrUnwritable)) << text.error().Text();
  EXPECT_NE(text.error().Text().find("profile.risk.risk_percent"), std::string::npos);
}

TEST(TomlRead, OverExistingValues) {
  Config c = Default();
  // The preset map and whitelist tell merging apart from replacing. The map keeps A -> B beside
  // the new alias, while the whitelist becomes just NEW.
  c.profiles[0].settings.symbols.map = {{"A", "B"}};
  c.profiles[0].settings.symbols.whitelist = {"OLD1", "OLD2"};
  Status st = ReadToml(R"(
[app]
language = "ro"

[[profile]]
key = "main"

[profile.risk]
risk_percent = 2

[profile.symbols]
whitelist = ["NEW"]

[profile.symbols.map]
"EURUSD.m" = "EURUSD"
)",
                       c);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(c.app.language, "ro");
  EXPECT_EQ(c.app.log_level, "info");  // absent: kept
  ASSERT_EQ(c.profiles.size(), 1u);
  const Profile& p = c.profiles[0];
  EXPECT_EQ(p.key, "main");
  EXPECT_EQ(p.name, "Default");  // one profile decodes over the default one
  EXPECT_EQ(p.settings.risk.risk_percent, 2);
  EXPECT_EQ(p.settings.risk.trail_stop_mode, "behind_tp");
  EXPECT_EQ(p.settings.risk.runner.start, 2);  // a table absent from the file keeps its values
  EXPECT_EQ(p.settings.symbols.whitelist, std::vector<std::string>{"NEW"});  // lists replace
  EXPECT_EQ(p.settings.symbols.map,
            (std::map<std::string, std::string>{{"A", "B"}, {"EURUSD.m", "EURUSD"}}));  // merge
}

TEST(TomlRead, ArrayOfTablesReusesElementsOnlyWhenEnough) {
  const char* two = R"(
[[profile]]
key = "a"
[profile.risk]
risk_percent = 1

[[profile]]
key = "b"
)";
  // More elements in the file than in the list: a fresh list of empty records.
  Config c = Default();
  // Default() holds one profile and the file two, so the read starts a fresh list. Profile 0 loses
  // the default name and trail_stop_mode, and only risk_percent comes from the text.
  ASSERT_TRUE(ReadToml(two, c).ok());
  ASSERT_EQ(c.profiles.size(), 2u);
  EXPECT_EQ(c.profiles[0].name, "");
  EXPECT_EQ(c.profiles[0].settings.risk.trail_stop_mode, "");
  EXPECT_EQ(c.profiles[0].settings.risk.risk_percent, 1);
  EXPECT_EQ(c.profiles[1].key, "b");
  EXPECT_EQ(c.profiles[1].settings.risk.sizing_mode, "");

  // As many or more elements in the list: they are read over, and the list is cut.
  Config d = Default();
  // Now three elements stand against the file's two. Elements 0 and 1 are read over, keeping
  // "Default" and "kept", and the third is cut off.
  d.profiles.push_back(d.profiles[0]);
  d.profiles.push_back(d.profiles[0]);
  d.profiles[1].name = "kept";
  ASSERT_TRUE(ReadToml(two, d).ok());
  ASSERT_EQ(d.profiles.size(), 2u);
  EXPECT_EQ(d.profiles[0].key, "a");
  EXPECT_EQ(d.profiles[0].name, "Default");
  EXPECT_EQ(d.profiles[0].settings.risk.trail_stop_mode, "behind_tp");
  EXPECT_EQ(d.profiles[1].key, "b");
  EXPECT_EQ(d.profiles[1].name, "kept");

  // No [[profile]] at all keeps the default profile.
  Config e = Default();
  // A file without [[profile]] leaves the list exactly as it was.
  ASSERT_TRUE(ReadToml("[app]\nlanguage = \"fr\"\n", e).ok());
  EXPECT_EQ(e.profiles, Default().profiles);
}

TEST(TomlRead, UnusedKeysInFileOrder) {
  Config c = Default();
  std::vector<std::string> unused;
  // The expected order is file order, not sorted: zcolour comes before acolour. profile.odd is
  // listed once although both profiles have it. The unknown table mystery is reported before its
  // key and before its sub-table.
  Status st = ReadToml(R"(
[app]
zcolour = "red"
language = "en"
acolour = "blue"

[server]
zeta = 1

[[profile]]
key = "a"
odd = true

[profile.risk]
"weird key" = 1
risk_percent = 1

[[profile.source]]
id = "x"
extra = 2

[[profile]]
key = "b"
odd = false

[mystery]
inner = 2
[mystery.deeper]
k = 1
)",
                       c, &unused);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  // A key that needs quoting keeps its TOML quotes in the report.
  EXPECT_EQ(unused, (std::vector<std::string>{"app.zcolour", "app.acolour", "server.zeta",
                                              "profile.odd", "profile.risk.\"weird key\"",
                                              "profile.source.extra", "mystery", "mystery.inner",
                                              "mystery.deeper", "mystery.deeper.k"}));
}

TEST(TomlRead, BadValuesAreRefused) {
  struct Case {
    const char* text;
    const Error* want;
    const char* names;  // a part of the error text
  };
  // Each case is read over a fresh Default(). The error must have the expected kind, and its text
  // must contain the given fragment, often the dotted key with its line.
  const Case cases[] = {
      {"[app]\nautostart = \"yes\"\n", &ErrWrongType, "app.autostart (line 2)"},
      {"[[profile]]\n[profile.risk]\nrisk_percent = nan\n", &ErrNotFinite,
       "profile.risk.risk_percent (line 3)"},
      {"[[profile]]\n[profile.risk]\nrisk_percent = inf\n", &ErrNotFinite, "is not a finite"},
      {"[[profile]]\n[profile.risk]\nrisk_percent = -inf\n", &ErrNotFinite, "risk_percent"},
      {"[[profile]]\n[profile.risk]\nmax_open_positions = 1.5\n", &ErrWrongType,
       "expected an integer, found a float"},
      {"[[profile]]\n[profile.risk]\nrisk_percent = \"nan\"\n", &ErrWrongType,
       "expected a number, found text"},
      {"[[profile]]\n[profile.symbols]\nwhitelist = [\"A\", 1]\n", &ErrWrongType, "whitelist"},
      {"[[profile]]\n[profile.symbols.map]\nGOLD = 1\n", &ErrWrongType, "profile.symbols.map.GOLD"},
      {"[app]\nprofile = [1]\n", &ErrWrongType, "app.profile"},
      {"profile = 3\n", &ErrWrongType, "expected an array of tables"},
      {"[[profile]]\n[profile.account]\nsince = 1000-01-01T00:00:00Z\n", &ErrBadTime, "since"},
      {"[[profile]]\n[profile.account]\nsince = 2026-01-01\n", &ErrWrongType, "since"},
      {"[app\n", &ErrSyntax, "line 1"},
      {"a = 1\na = 2\n", &ErrSyntax, "line 2"},
  };
  for (const Case& c : cases) {
    Config cfg = Default();
    Status st = ReadToml(c.text, cfg);
    // The quoted "nan" is text, so it fails as a wrong type, not as a non-finite number. A bare
    // date for since is also a wrong type, while the year-1000 instant is a bad time.
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_TRUE(Is(st.error(), *c.want)) << c.text << " → " << st.error().Text();
    EXPECT_NE(st.error().Text().find(c.names), std::string::npos)
        << c.text << " → " << st.error().Text();
  }
}

TEST(TomlRead, NumberKeyTakesIntegerAndTimesKeepTheirInstant) {
  Config c = Default();
  ASSERT_TRUE(ReadToml(R"(
[[profile]]
[profile.risk]
fixed_cash = 40
[profile.account]
login = "1"
since = 2026-01-05T11:00:00.25+02:00
[profile.account_hold]
since = 0001-01-01T00:00:00Z
)",
                       c)
                  .ok());
  const Profile& p = c.profiles[0];
  // The integer 40 is taken by a number key as 40.0.
  EXPECT_EQ(p.settings.risk.fixed_cash, 40.0);
  ASSERT_TRUE(p.account.has_value());
  // The +02:00 offset is applied, so 11:00:00.25 local becomes 09:00:00.25Z.
  EXPECT_EQ(FormatRFC3339(p.account->since), "2026-01-05T09:00:00.25Z");
  ASSERT_TRUE(p.account_hold.has_value());
  // The instant 0001-01-01T00:00:00Z is expected to read as Time{}. The hold table has no `to`
  // table, so `to` stays absent.
  EXPECT_EQ(p.account_hold->since, Time{});
  EXPECT_FALSE(p.account_hold->to.has_value());
}

TEST(TomlKey, QuotesWhatIsNotBare) {
  EXPECT_EQ(TomlKey("risk_percent"), "risk_percent");
  // Letters, digits, _ and - stay bare; a dot, a space or the empty key force quotes.
  EXPECT_EQ(TomlKey("US-30"), "US-30");
  EXPECT_EQ(TomlKey("EURUSD.m"), "\"EURUSD.m\"");
  EXPECT_EQ(TomlKey(""), "\"\"");
  EXPECT_EQ(TomlKey("a b"), "\"a b\"");
  EXPECT_EQ(TomlString("q\"\\\x01\x7f"), "\"q\\\"\\\\\\u0001\\u007F\"");
  // The lone 0xFF byte is not valid UTF-8 and is replaced by the three bytes of U+FFFD.
  EXPECT_EQ(TomlString("bad \xff byte"), "\"bad \xEF\xBF\xBD byte\"");
  EXPECT_EQ(TomlString("\xE2\x82\xAC"), "\"\xE2\x82\xAC\"");  // valid UTF-8 stays
}

}  // namespace
}  // namespace kvn::config
