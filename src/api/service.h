// The records of the support, progression, live-link and data endpoints: the account's
// progression, support tickets and error reports, the contact form of users who are not
// signed in, the service status, the live link's tickets, commands and uploaded events,
// the broker server directory and the account's data kept by the website.
//
// Members that the website and the window own ("raw JSON") are carried as the exact JSON
// text received, so this header needs no JSON library. Byte lists are raw bytes here and
// standard Base64 on the wire.
//
// The operations are methods of Client (api/client.h, implemented in api/service.cpp);
// every one keeps no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace kvn::api {

// --- progression ---

struct Badge {
  std::string earned_at;
  std::string rarity;
  std::int64_t rank = 0;
  std::string family;
  std::map<std::string, std::string> name;  // language -> text
  std::string url;
};

struct SeasonResult {
  std::string key;
  std::map<std::string, std::string> name;
  std::int64_t tier = 0;
  std::int64_t rank = 0;
  std::int64_t players = 0;
};

// The current season as the window shows it.
struct SeasonView {
  std::string key;
  std::map<std::string, std::string> name;
  std::int64_t tier = 0;
  bool operator==(const SeasonView&) const = default;
};

// The account's progression summary (also the account-status answer's `progression`).
struct Progression {
  std::int64_t level = 0;
  std::string title;
  std::map<std::string, std::string> title_names;
  std::string band;
  std::int64_t xp = 0;
  std::int64_t season_xp = 0;
  std::optional<std::int64_t> next_xp;
  std::int64_t level_xp = 0;
  std::optional<std::int64_t> next_level_xp;
  std::int64_t streak_days = 0;
  std::int64_t shields = 0;
  std::string season;  // raw JSON: a season object or a bare season key; "" when absent
  std::string rank;    // raw JSON object; "" when absent
  std::string handle;
  std::string code;
  std::int64_t glomets = 0;
  std::string look;  // raw JSON; "" when absent
  std::map<std::string, Badge> badges;
  std::int64_t cosmetics = 0;
  std::int64_t items = 0;
  std::optional<SeasonResult> last_season;

  // Empty when there is no season; the object's key, name and tier; or a bare key.
  SeasonView View() const;
};

// The season view of an optional progression (empty for none).
SeasonView SeasonViewOf(const std::optional<Progression>& p);

// The `summary` member of a progress answer, or none when the text does not read.
std::optional<Progression> ProgressSummary(std::string_view raw);

// One kept trading day.
struct DayKept {
  std::string day;
  double open = 0;
  double loss = 0;
  double profit = 0;
};

// The daily activity ping.
struct ProgressPing {
  std::string day;
  std::int64_t trades = 0;
  std::int64_t signals = 0;
  std::int64_t listeners = 0;
  bool telegram_running = false;
  bool mt5_connected = false;
  struct Flags {
    bool require_sl = false;
    bool daily_loss = false;
    bool watch = false;
    bool auto_ = false;  // "auto" on the wire
  } flags;
};

// --- support ---

struct TicketMessage {
  std::int64_t id = 0;
  std::string author;
  std::string name;
  std::string body;
  bool has_log = false;
  std::string at;
};

struct Ticket {
  std::int64_t id = 0;
  std::string ref;
  std::string kind;
  std::string subject;
  std::string status;
  std::string category;
  std::string signal_id;
  std::string report;  // raw JSON; "" when absent
  std::int64_t unread = 0;
  std::string created_at;
  std::string updated_at;
  std::vector<TicketMessage> messages;
};

// What Tickets gives: the tickets, the unread count and the address answers go to.
struct TicketList {
  std::vector<Ticket> tickets;
  std::int64_t unread = 0;
  std::string email;
};

// A new ticket; every member is left out of the request when empty.
struct NewTicket {
  std::string kind;
  std::string subject;
  std::string body;
  std::string category;
  std::string log;
  std::string app_version;
  std::string os;
};

// One error report (the reporter's record): `stack`, `log` and `os` are left out when
// empty; `component`, `message` and `app_version` are always written.
struct ErrorReport {
  std::string component;
  std::string message;
  std::string stack;
  std::string log;
  std::string app_version;
  std::string os;
  bool operator==(const ErrorReport&) const = default;
};

// A message of the contact form; every member but `captcha` is left out when empty.
struct GuestMessage {
  std::string kind;
  std::string email;
  std::string subject;
  std::string message;
  std::string category;
  std::string log;
  std::string app_version;
  std::string os;
  std::string captcha;  // filled by GuestContact
};

struct ServiceStatus {
  std::string status;
  struct Component {
    std::string status;
    std::string detail;
  };
  std::map<std::string, Component> components;
};

// The proof of work of the contact form: the challenge the service sets, and the search
// for its answer (SHA-256 of salt followed by the decimal digits of n, for n from
// kFirstProof to kLastProof).
struct Captcha {
  std::string salt;
  std::string challenge;
  std::string signature;
};
inline constexpr std::int64_t kFirstProof = 1000;
inline constexpr std::int64_t kLastProof = 100000;
// The n whose digest, as 64 lower-case hex digits, equals the challenge; none when no n
// in the range matches.
std::optional<std::int64_t> SolveCaptcha(const Captcha& c);

// --- live link ---

// A ticket for the live hub.
struct StreamToken {
  std::string hub;  // possibly relative to the service's base address
  std::string topic;
  std::vector<std::string> topics;
  std::string param;
  std::string token;
  TimePoint expires_at{};
  struct Watchers {
    std::string topic;
    std::string list;
    std::string match;
  };
  std::optional<Watchers> watchers;
  struct Publish {
    std::string topic;
    std::string token;
  };
  std::optional<Publish> publish;
};

// A command from the website.
struct Command {
  std::string id;
  std::string kind;
  std::int64_t profile = 0;  // the website profile id
  std::string params;        // raw JSON; "" when absent
  std::string sealed;        // left out when empty
  TimePoint expires_at{};
};

// One live outbox entry as sent to the service.
struct Wire {
  std::int64_t seq = 0;
  std::int64_t profile = 0;  // the website profile id; the key is left out when 0
  std::string type;
  std::string at;    // the stored time text
  std::string data;  // the stored JSON, inserted unchanged
  bool operator==(const Wire&) const = default;
};

// --- broker servers ---

struct BrokerServer {
  std::string name;
  std::string company;
  bool known = false;
};

// What BrokerDirectory gives: the name and the directory file's bytes (none for a name
// the website does not know).
struct BrokerDirectoryFile {
  std::string name;
  std::string directory;  // bytes
};

// --- data kept by the website ---

struct ApprovalState {
  std::string signal_id;
  std::string state;
  std::string pending;  // raw JSON, with empty lists as null
};

struct EventsQuery {
  std::string Signal;
  std::string Source;
  std::string MinLevel;
  TimePoint Before{};  // the zero time point: no bound
  std::int64_t Page = 0;
  std::int64_t PerPage = 0;
};

// One page of stored payloads (raw JSON, empty lists as null) and the last page's number.
struct PayloadPage {
  std::vector<std::string> payloads;
  std::int64_t last_page = 0;
};

// The JSON text with every empty list, at any depth, made null; text that does not read
// (or cannot be written back) comes back unchanged.
std::string EmptyListsAsNull(std::string_view text);

}  // namespace kvn::api
