// The configuration model: every record of `config.toml` and of its JSON form.
//
// This module owns the key tree of the program's settings: the records below, their field
// tables (fields.h, one table per record that the TOML and JSON readers and writers all
// walk), the TOML form (toml_io.h), the JSON form (json_io.h), the defaults of a new
// configuration, profile and listener (this header), and the listener overrides with their
// upkeep (overrides.h). Loading and saving the file, profiles, validation and the
// website's settings map build on these headers.
//
// Records are plain values. A default-constructed record is the empty record (empty texts,
// false, 0, empty lists, absent optional parts): that is what a decoder starts from for a
// fresh element of an array of tables. The defaults of a new configuration or profile
// come from the field tables (`Default`, `codeDefaults`, `defaultSettings`).
//
// Member names are the TOML keys (or, for keys with no TOML form, the JSON keys), except
// `Config::profiles` (`profile`), `Config::aside` (`profile_aside`) and `Shared::sources`
// (`source`, JSON `sources`). The field names that JSON input also accepts (`RiskPercent`,
// …) are in the field tables.
//
// Threads: records carry no locks; share them as values. The held website defaults are
// the one process-wide state here (see HoldDefaults).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kvn::config {

// The enumerated settings are held as text; the allowed values are listed below for the
// validation to check against.
using SizingMode = std::string;
using FixedLotsFor = std::string;
using MultiTPMode = std::string;
using TrailStopMode = std::string;
using OppositeMode = std::string;
using RunnerUnit = std::string;
using FollowMode = std::string;
using LossCount = std::string;
using Unit = std::string;
using AtLine = std::string;
using SourceMode = std::string;
using EntryMode = std::string;
using DeviationUnit = std::string;
using LimitEscalation = std::string;
using LimitIfBetter = std::string;
using PassedTP = std::string;
using LimitZone = std::string;
using ParseMode = std::string;

// Allowed values. "(empty accepted)" sets are noted where the empty text is also valid.
inline constexpr std::array<std::string_view, 3> kSizingModes = {"fixed_lots", "risk_percent",
                                                                 "fixed_cash"};
inline constexpr std::array<std::string_view, 2> kFixedLotsFor = {"per_tp",
                                                                  "per_signal"};  // empty accepted
inline constexpr std::array<std::string_view, 4> kMultiTPModes = {"first", "split", "partial",
                                                                  "last"};
inline constexpr std::array<std::string_view, 5> kTrailStopModes = {
    "off", "behind_tp", "breakeven", "trail_step", "tp_minus_pips"};  // empty accepted
inline constexpr std::array<std::string_view, 5> kOppositeModes = {"ask", "skip", "close", "beside",
                                                                   "reverse"};
inline constexpr std::array<std::string_view, 2> kRunnerUnits = {"r", "pips"};
inline constexpr std::array<std::string_view, 2> kFollowModes = {"follow", "ignore"};
inline constexpr std::array<std::string_view, 2> kLossCounts = {"net", "losses"};  // empty accepted
inline constexpr std::array<std::string_view, 2> kUnits = {"money", "percent"};
inline constexpr std::array<std::string_view, 2> kAtLines = {"stop", "close"};
inline constexpr std::array<std::string_view, 3> kSourceModes = {"auto", "manual", "watch"};
inline constexpr std::array<std::string_view, 2> kAnalysisModes = {"auto",
                                                                   "manual"};  // empty accepted
inline constexpr std::array<std::string_view, 2> kEntryModes = {"market", "limit"};
inline constexpr std::array<std::string_view, 2> kDeviationUnits = {"pips", "percent"};
inline constexpr std::array<std::string_view, 2> kLimitEscalations = {
    "none", "market_if_close"};  // empty accepted
inline constexpr std::array<std::string_view, 2> kLimitIfBetter = {"market", "skip"};
inline constexpr std::array<std::string_view, 3> kPassedTPs = {"skip", "ahead",
                                                               "wait"};  // empty accepted
// `limit_zone`: "worst", "middle"; any other value means the other edge.
inline constexpr std::array<std::string_view, 2> kLimitZones = {"worst", "middle"};
inline constexpr std::array<std::string_view, 2> kParseModes = {"server", "mock"};
inline constexpr std::array<std::string_view, 4> kLogLevels = {"debug", "info", "warn", "error"};
inline constexpr std::array<std::string_view, 2> kBridgeLinks = {"pipe", "socket"};
inline constexpr std::array<std::string_view, 2> kSymbolsModes = {"allow",
                                                                  "ban"};  // empty accepted
inline constexpr std::array<std::string_view, 2> kPlatforms = {"telegram", "tradingview"};
inline constexpr std::array<std::string_view, 2> kPrefilters = {"default",
                                                                "off"};  // empty accepted
inline constexpr std::array<std::string_view, 7> kTradingDays = {"mon", "tue", "wed", "thu",
                                                                 "fri", "sat", "sun"};
// `alert_repeat`: "add"; anything else leaves repeats out.
inline constexpr std::string_view kAlertRepeatAdd = "add";
// Legacy `runner_protect` / `runner_weekend_exit`.
inline constexpr std::array<std::string_view, 2> kOnOff = {"on", "off"};

// The supported languages, in the order the window offers them.
inline constexpr std::array<std::string_view, 13> kSupportedLanguages = {
    "en", "ro", "pt-BR", "es", "vi", "ru", "fr", "tr", "id", "ar", "th", "hi", "pl"};
std::span<const std::string_view> SupportedLanguages();

// Code defaults that the key tree leaves to the program.
inline constexpr std::string_view kDefaultBaseURL = "https://api.korvane.app";
inline constexpr std::string_view kDefaultSupportTelegram = "https://t.me/korvane_support";
// The label of the computer-code sign-in's proof is fixed by the vendor's service (29
// ASCII characters ending in a colon, the same for every computer). It is a setting so that
// the service's value is configured, not compiled in; until then this placeholder stands,
// whose proofs the service does not know.
inline constexpr std::string_view kPlaceholderProofLabel = "PLACEHOLDER-PROOF-LABEL-0000:";
// The public half of the key that signs the program's builds (32 bytes, standard Base64).
// The vendor's value is configured, not compiled in; until then this placeholder (32 zero
// bytes) stands, and the self-updater refuses it, so no build is ever taken on its word.
inline constexpr std::string_view kPlaceholderUpdateKey =
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// ---------------------------------------------------------------------------------------
// [app], [server], [bridge], [remote]

struct App {
  std::string log_level{};         // "info"
  std::string language{};          // "en"
  bool language_chosen = false;    // omitted when empty; no JSON form
  bool autostart = false;          // true
  bool start_minimized = false;    // true
  bool close_to_tray = false;      // true
  bool show_tips = false;          // true
  std::string profile{};           // omitted from the file when empty; always in JSON
  std::string support_telegram{};  // kDefaultSupportTelegram

  bool operator==(const App&) const = default;
};

struct Server {
  std::string base_url{};     // kDefaultBaseURL
  ParseMode parse_mode{};     // "server"
  std::string proof_label{};  // kPlaceholderProofLabel
  std::string update_key{};   // kPlaceholderUpdateKey

  bool operator==(const Server&) const = default;
};

struct Bridge {
  std::string listen{};  // "127.0.0.1:8787"
  std::string link{};    // "pipe"

  // The port of `listen` read as host:port and then as a decimal integer; 0 when either
  // step fails.
  std::int64_t Port() const;

  bool operator==(const Bridge&) const = default;
};

struct Remote {
  bool enabled = false;            // true
  bool sync_activity = false;      // true
  bool sync_settings = false;      // true
  bool sync_raw_messages = false;  // true
  std::string updated_at{};        // RFC 3339 text; omitted when empty

  bool ActivityOn() const { return enabled && sync_activity; }
  bool SettingsOn() const { return enabled && sync_settings; }
  bool RawOn() const { return enabled && sync_activity && sync_raw_messages; }

  bool operator==(const Remote&) const = default;
};

// ---------------------------------------------------------------------------------------
// Accounts

// A time of the file: a TOML offset date-time, in JSON RFC 3339 text. The zero value
// (TimePoint{}) stands for "no time" and is written as 0001-01-01T00:00:00Z.
using Time = TimePoint;

struct MT5Account {
  std::string login{};
  std::string server{};
  std::string broker{};  // omitted when empty
  std::string type{};    // omitted when empty
  Time since{};

  bool operator==(const MT5Account&) const = default;
};

struct AccountHold {
  std::string reason{};
  std::optional<MT5Account> to{};  // omitted when absent
  Time since{};

  bool operator==(const AccountHold&) const = default;
};

// ---------------------------------------------------------------------------------------
// Risk

struct Symbols {
  std::vector<std::string> whitelist{};
  std::string mode;                          // "allow" (or empty) / "ban"
  std::map<std::string, std::string> map{};  // alias → broker symbol; always written

  bool operator==(const Symbols&) const = default;
};

struct DefaultStops {
  double forex = 0;    // 30 pips
  double metals = 0;   // 50 pips
  double indices = 0;  // 60 pips
  double crypto = 0;   // 1.5 percent
  bool set = false;    // true

  bool operator==(const DefaultStops&) const = default;
};

struct Prop {
  bool enabled = false;
  double start_balance = 0;
  Unit unit;  // empty (the loader fills "money")
  double max_daily_loss = 0;
  double max_total_loss = 0;
  AtLine at_line{};  // "stop"
  std::int64_t min_trading_days = 0;
  double profit_target = 0;
  std::string news_time{};           // HH:MM
  std::int64_t news_window_min = 0;  // 2
  std::string started_on{};          // YYYY-MM-DD

  bool operator==(const Prop&) const = default;
};

struct Runner {
  bool protect = false;              // true
  RunnerUnit unit{};                 // "r"
  double start = 0;                  // 2
  double trail = 0;                  // 1
  bool weekend_exit = false;         // true
  std::int64_t weekend_minutes = 0;  // 30
  std::int64_t max_hours = 0;

  bool operator==(const Runner&) const = default;
};

struct Followups {
  FollowMode exits{};        // "ignore"
  FollowMode manage{};       // "ignore"
  double partial_share = 0;  // 50

  bool operator==(const Followups&) const = default;
};

struct RiskOverride;

struct Risk {
  SizingMode sizing_mode{};                   // "fixed_lots"
  double risk_percent = 0;                    // 0.5
  double fixed_lots = 0;                      // 0.01
  FixedLotsFor fixed_lots_for{};              // "per_tp"
  double fixed_cash = 0;                      // 25
  double max_lots_per_order = 0;              // 50
  std::int64_t max_open_positions = 0;        // 100
  std::int64_t max_positions_per_symbol = 0;  // 100
  std::int64_t max_legs_per_signal = 0;
  double max_total_lots = 0;
  double max_lots_per_symbol = 0;
  std::int64_t max_daily_trades = 0;
  double max_daily_loss = 0;
  Unit max_daily_loss_unit{};  // "money"
  LossCount max_daily_loss_counts{};
  bool max_daily_loss_floating = false;
  bool max_daily_loss_delete_pending = false;
  bool max_daily_loss_close_losers = false;
  bool max_daily_loss_close_winners = false;
  double daily_profit_target = 0;
  Unit daily_profit_target_unit{};                  // "money"
  bool daily_profit_target_floating = false;        // field DailyProfitFloating
  bool daily_profit_target_delete_pending = false;  // field DailyProfitDeletePending
  bool daily_profit_target_close_losers = false;    // field DailyProfitCloseLosers
  bool daily_profit_target_close_winners = false;   // field DailyProfitCloseWinners
  double equity_floor = 0;
  std::int64_t cooldown_seconds = 0;
  std::int64_t max_concurrent_signals = 0;
  std::int64_t dedupe_minutes = 0;            // 5
  std::int64_t dedupe_pips = 0;               // 10
  std::int64_t max_signal_age_minutes = 0;    // 5
  double max_margin_utilization_percent = 0;  // 100; field MaxMarginUtilization
  std::int64_t max_spread_points = 0;
  bool require_stop_loss = false;
  bool require_full_signal = false;
  std::int64_t default_sl_points = 0;
  DefaultStops default_stops{};
  std::int64_t max_slippage_points = 0;  // 20
  bool stop_override = false;
  double stop_override_pips = 0;
  Prop prop{};
  std::string trading_hours{};              // HH:MM-HH:MM
  std::vector<std::string> trading_days{};  // mon … sun
  MultiTPMode multi_tp{};                   // "split"
  std::string tp_shares{};                  // "50,30,20"; empty: even shares
  TrailStopMode trail_stop_mode{};          // "behind_tp"
  std::int64_t trail_stop_pips = 0;         // 5
  std::int64_t trail_cushion_pips = 0;
  std::int64_t trail_from_tp = 0;   // 1
  double tp_max_jump = 0;           // 5
  OppositeMode opposite_signals{};  // "beside"
  Runner runner{};
  Followups followups{};

  // These risk settings with the override's own values laid over them; own caps and
  // `max_daily_loss_counts` never reach the result. The receiver is not changed.
  // Thread-safe (reads only its arguments).
  Risk With(const RiskOverride& o) const;

  bool operator==(const Risk&) const = default;
};

// ---------------------------------------------------------------------------------------
// Listener overrides. Every member is optional: absent means the profile's value; a
// present member is "set", whatever its value.

struct RunnerOverride {
  std::optional<bool> protect{};
  std::optional<RunnerUnit> unit{};
  std::optional<double> start{};
  std::optional<double> trail{};
  std::optional<bool> weekend_exit{};
  std::optional<std::int64_t> weekend_minutes{};
  std::optional<std::int64_t> max_hours{};

  bool operator==(const RunnerOverride&) const = default;
};

struct FollowupsOverride {
  std::optional<FollowMode> exits{};
  std::optional<FollowMode> manage{};
  std::optional<double> partial_share{};

  bool operator==(const FollowupsOverride&) const = default;
};

struct RiskOverride {
  std::optional<SizingMode> sizing_mode{};
  std::optional<double> risk_percent{};
  std::optional<FixedLotsFor> fixed_lots_for{};
  std::optional<double> fixed_lots{};
  std::optional<double> fixed_cash{};
  std::optional<double> max_lots_per_order{};
  std::optional<MultiTPMode> multi_tp{};
  std::optional<std::string> tp_shares{};
  std::optional<TrailStopMode> trail_stop_mode{};
  std::optional<std::int64_t> trail_stop_pips{};
  std::optional<std::int64_t> trail_cushion_pips{};
  std::optional<std::int64_t> trail_from_tp{};
  std::optional<double> tp_max_jump{};
  std::optional<OppositeMode> opposite_signals{};
  std::optional<std::int64_t> max_legs_per_signal{};
  std::optional<bool> require_full_signal{};
  std::optional<RunnerOverride> runner{};
  std::optional<FollowupsOverride> followups{};
  std::optional<bool> require_stop_loss{};
  std::optional<std::int64_t> default_sl_points{};
  std::optional<bool> stop_override{};
  std::optional<double> stop_override_pips{};
  std::optional<std::int64_t> max_spread_points{};
  std::optional<std::int64_t> max_slippage_points{};
  std::optional<std::vector<std::string>> trading_days{};
  std::optional<std::string> trading_hours{};
  std::optional<std::int64_t> max_daily_trades{};          // own cap
  std::optional<double> max_daily_loss{};                  // own cap
  std::optional<double> daily_profit_target{};             // own cap
  std::optional<std::int64_t> max_open_positions{};        // own cap
  std::optional<std::int64_t> max_positions_per_symbol{};  // own cap
  std::optional<std::int64_t> max_concurrent_signals{};    // own cap
  std::optional<double> max_total_lots{};                  // own cap
  std::optional<double> max_lots_per_symbol{};             // own cap
  std::optional<LossCount> max_daily_loss_counts{};        // own loss counting
  std::optional<bool> max_daily_loss_floating{};
  std::optional<bool> max_daily_loss_delete_pending{};
  std::optional<bool> max_daily_loss_close_losers{};
  std::optional<bool> max_daily_loss_close_winners{};
  std::optional<bool> daily_profit_target_floating{};
  std::optional<bool> daily_profit_target_delete_pending{};
  std::optional<bool> daily_profit_target_close_losers{};
  std::optional<bool> daily_profit_target_close_winners{};
  std::optional<std::int64_t> cooldown_seconds{};  // own cap

  // True when the override sets the key named by `path` (its TOML/JSON key; a member of
  // `runner` or `followups` as "runner.start"). Never fails: false on any trouble.
  bool Has(std::string_view path) const;
  // The override less the keys named by `paths`, tidied; nullopt when nothing is left (or
  // on a failure to write or read it back). The receiver is not changed.
  std::optional<RiskOverride> Without(std::span<const std::string> paths) const;
  // True when no key at all is set.
  bool empty() const;

  bool operator==(const RiskOverride&) const = default;
};

// A listener's own caps, read from its override; 0: no own cap of that kind.
struct Caps {
  std::int64_t DailyTrades = 0;         // max_daily_trades
  std::int64_t OpenPositions = 0;       // max_open_positions
  std::int64_t PositionsPerSymbol = 0;  // max_positions_per_symbol
  std::int64_t ConcurrentSignals = 0;   // max_concurrent_signals
  std::int64_t CooldownSeconds = 0;     // cooldown_seconds
  double DailyLoss = 0;                 // max_daily_loss, in the profile's unit
  double DailyProfit = 0;               // daily_profit_target, in the profile's unit
  double TotalLots = 0;                 // max_total_lots
  double LotsPerSymbol = 0;             // max_lots_per_symbol

  bool operator==(const Caps&) const = default;
};

// ---------------------------------------------------------------------------------------
// Listeners

struct Topic {
  std::int64_t id = 0;
  std::string title{};

  bool operator==(const Topic&) const = default;
};

// The old per-listener keys that newer files keep in the override. They are read from the
// file and from JSON, folded into the override by Source::foldLegacyOverrides and emptied,
// so they are never written again. Nothing else should read them.
struct LegacyListenerKeys {
  TrailStopMode trail_stop_mode{};
  std::int64_t trail_stop_pips = 0;
  std::int64_t max_legs_per_signal = 0;
  MultiTPMode multi_tp{};
  std::string tp_shares{};
  std::int64_t max_daily_trades = 0;
  std::string runner_protect{};  // "on" / "off"
  RunnerUnit runner_unit{};
  double runner_start = 0;
  double runner_trail = 0;
  std::string runner_weekend_exit{};  // "on" / "off"
  std::int64_t runner_max_hours = 0;

  bool operator==(const LegacyListenerKeys&) const = default;
};

struct Source {
  std::string id{};  // "listener-" + 12 hex digits, given by whoever adds the listener
  std::string name{};
  std::string platform{};  // "telegram" / "tradingview"
  std::string chat{};
  std::string chat_title{};
  bool forum = false;           // omitted when empty
  std::vector<Topic> topics{};  // omitted when empty
  bool enabled = false;
  bool webhook = false;                    // omitted when empty
  SourceMode mode;                         // empty (the loader fills "watch")
  double risk_multiplier = 0;              // 1
  std::optional<RiskOverride> override{};  // omitted when absent
  EntryMode entry_mode{};                  // "market"
  double max_entry_deviation = 0;
  DeviationUnit max_entry_deviation_unit{};  // "percent"
  std::int64_t limit_ttl_minutes = 0;        // 30
  LimitEscalation limit_escalation{};        // "none"
  LimitIfBetter limit_if_better{};           // "market"
  PassedTP passed_tp{};                      // "skip"
  LimitZone limit_zone{};
  bool stop_orders = false;
  bool straddle_both_sides = false;
  bool entry_from_message = false;  // omitted when empty
  bool follow_analysis = false;     // omitted when empty
  SourceMode analysis_mode{};       // omitted when empty
  std::vector<std::string> symbols{};
  std::string symbols_mode{};  // "allow" / "ban" / empty
  std::string usual_symbol{};
  bool alert_size = false;                     // omitted when empty
  std::string alert_repeat{};                  // omitted when empty
  bool calls_without_numbers = false;          // omitted when empty
  std::vector<std::string> exclude_phrases{};  // omitted when empty
  std::string prefilter{};                     // "default"
  LegacyListenerKeys legacy{};                 // keys stand directly in the listener's table

  // The risk settings that bind this listener: `profile` unchanged without an override,
  // else profile.With(*override). Thread-safe.
  Risk Rules(const Risk& profile) const;
  // The listener's own caps; all 0 without an override. Thread-safe.
  config::Caps Caps() const;
  // Moves the old per-listener keys into the override (a value already in the override
  // wins), tidies the override (absent when nothing is set) and empties the old keys.
  // Changes this record: run it where no other thread reads the record.
  void foldLegacyOverrides();

  bool operator==(const Source&) const = default;
};

// ---------------------------------------------------------------------------------------
// Profiles and the whole file

// One profile's settings; in the file and in JSON its keys stand directly in the profile.
struct Shared {
  bool trading_enabled = false;  // true
  config::Risk risk{};
  config::Symbols symbols{};
  std::vector<Source> sources;  // TOML `source` (array of tables), JSON `sources`

  bool operator==(const Shared&) const = default;
};

struct Profile {
  std::string key{};   // "default"
  std::string name{};  // "Default"
  std::int64_t server_id = 0;
  std::string avatar{};
  std::string mt5_path{};
  bool mt5_chosen = false;  // omitted when empty; no JSON form
  bool mt5_none = false;    // omitted when empty; no JSON form
  std::int64_t bridge_port = 0;
  std::optional<MT5Account> account{};        // omitted when absent
  std::optional<AccountHold> account_hold{};  // field Hold; omitted when absent
  bool account_untold = false;                // field Untold; omitted when empty; no JSON form
  bool unheard = false;                       // omitted when empty; no JSON form
  Shared settings{};                          // embedded: keys stand in the profile's table

  bool operator==(const Profile&) const = default;
};

struct Config {
  config::App app{};
  config::Server server{};
  config::Bridge bridge{};
  config::Remote remote{};
  // Top-level copies of the active profile's settings: in memory and JSON only.
  bool trading_enabled = false;
  config::Risk risk{};
  config::Symbols symbols{};
  std::vector<Source> sources{};
  std::vector<Profile> profiles{};  // TOML `profile`, JSON `profiles`
  std::vector<Profile> aside{};     // TOML `profile_aside`, omitted when empty; no JSON form

  bool operator==(const Config&) const = default;
};

// ---------------------------------------------------------------------------------------
// Decoding errors of the TOML and JSON readers (toml_io.h, json_io.h). Each failure's text
// names the dotted key and, for TOML, the line; callers tell the kinds apart with Is().

// A value of the wrong type for its key (text where a number belongs, a fraction where an
// integer belongs, a list where a table belongs, …).
inline const Error ErrWrongType = Error::Fixed("wrong type");
// A number that is not finite (nan, inf, or out of the range of a 64-bit float).
inline const Error ErrNotFinite = Error::Fixed("not a finite number");
// Text that is not valid TOML / JSON.
inline const Error ErrSyntax = Error::Fixed("syntax error");
// A time that does not read, or lies outside the years 1678 to 2261.
inline const Error ErrBadTime = Error::Fixed("bad time");
// A number that the writer cannot put into the file (not finite).
inline const Error ErrUnwritable = Error::Fixed("value cannot be written");

// ---------------------------------------------------------------------------------------
// Defaults

// The code defaults of a profile's settings: every default of the Shared, Risk,
// DefaultStops, Prop, Runner, Followups and Symbols tables, an empty alias map, no
// listeners.
Shared codeDefaults();

// The settings every new or restored profile starts from: codeDefaults with the held
// profile defaults read over them (a held text that does not read is ignored), and an empty
// listener list.
Shared defaultSettings();

// The held listener defaults read into an empty listener record, and true (a held text
// that does not read gives an empty record, still with true); an empty record and false
// while nothing is held.
std::pair<Source, bool> defaultListener();

// The fixed record of a new listener when no website defaults are held: risk_multiplier 1,
// entry_mode "market", max_entry_deviation_unit "percent", limit_ttl_minutes 30,
// limit_escalation "none", limit_if_better "market", passed_tp "skip", prefilter "default",
// everything else empty. The identity (id, name, platform, chat, …) is the caller's.
Source newListenerDefaults();

// The default configuration: the defaults of [app], [server], [bridge] and [remote]; one
// profile with key "default", name "Default", an empty mt5_path and defaultSettings(); the
// top-level copies equal to that profile's settings.
Config Default();

// The website's defaults held for the whole process: two JSON texts, a profile's settings
// record without listeners and one listener record.
struct HeldDefaults {
  std::string profile{};
  std::string listener{};
};

// Replaces the held defaults whole (atomically; readers see the old or the new pair).
// nullopt forgets them (as before the first HoldMap; tests use it).
void HoldDefaults(std::optional<HeldDefaults> held);
// The held defaults, or null while nothing is held. Lock-free; any thread.
std::shared_ptr<const HeldDefaults> heldDefaults();

// Splits "host:port" (a bracketed IPv6 host allowed, as "[::1]:8787") into host and port
// text. nullopt when there is no port or the form is bad (too many colons, stray
// brackets).
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace kvn::config
