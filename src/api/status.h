// The account-status records: the answer of the account-status endpoint (`License`, also
// carried by every sign-in answer) and the status of one running profile that a check may
// send along (`ProfileStatus`).
//
// The operations are methods of Client (License, LicenseReport) and of the Keeper
// (api/keeper.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/account.h"
#include "api/service.h"
#include "base/clock.h"

namespace kvn::api {

// The account-status answer.
struct License {
  std::int64_t account_id = 0;
  std::string email;
  std::string name;
  std::string status;  // "banned" marks a banned account
  std::string ban_reason;
  bool live_presence = false;
  bool two_factor = false;
  std::optional<bool> terms_accepted;  // none: nothing is asked
  std::string terms_version;
  TimePoint terms_due{};  // the zero time point when none
  std::optional<Progression> progression;
  std::map<std::string, std::string> symbol_aliases;
  std::optional<AccountSettings> account_settings;
  bool review_ask = false;
  bool live = false;
  std::int64_t live_positions_every_ms = 0;
  std::optional<VersionInfo> update;

  // True exactly when terms_accepted is present and false.
  bool TermsPending() const { return terms_accepted.has_value() && !*terms_accepted; }
};

// The members of one profile's status entry that the supervisor fills (see ProfileStatus
// for the wire form: "left out" marks members not written when empty or none).
struct StatusPayload {
  bool mt5_connected = false;
  std::string mt5_account, mt5_server, mt5_server_name;  // left out when empty
  std::optional<bool> mt5_terminal;                      // left out when none
  struct Op {
    std::string what, phase;
    std::int64_t build = 0, back = 0;  // each left out when zero
  };
  std::optional<Op> mt5_op;  // null when none
  std::string updating;
  std::optional<bool> mt5_running;  // null when none
  struct Problem {
    std::string code, server, reason;  // server and reason left out when empty
  };
  std::optional<Problem> mt5_problem;  // null when none
  std::string mt5_hold, mt5_tied;
  std::optional<bool> mt5_own;                          // null when none
  std::optional<std::vector<std::string>> mt5_experts;  // null when none
  std::string bridge_version;                           // left out when empty
  bool bridge_outdated = false;
  std::string margin_mode, account_type;  // left out when empty
  struct Funds {
    std::string currency;
    double balance = 0, equity = 0, margin = 0, margin_free = 0;
    struct More {
      double margin_level = 0, profit = 0, credit = 0;
      std::string stop_out_mode;
      double margin_call = 0, stop_out = 0;
      std::int64_t leverage = 0;
      double margin_initial = 0, margin_maintenance = 0, assets = 0, liabilities = 0,
             commission_blocked = 0;
    };
    std::optional<More> more;  // the further account figures, when known
  };
  std::optional<Funds> funds;                                      // left out when none
  std::optional<bool> telegram_running;                            // left out when none
  std::string telegram_state;                                      // left out when empty
  std::optional<bool> trading_enabled, listeners_ok;               // left out when none
  std::map<std::string, bool> listeners;                           // left out when empty
  std::optional<std::map<std::string, std::string>> listener_why;  // null when none
  std::string app_version;                                         // left out when empty
  std::int64_t clock_off_s = 0;
  struct Day {
    double net = 0, lost = 0, loss_limit = 0, target = 0;
    std::string since;  // left out when empty
  };
  std::optional<Day> day;  // null when none
};

// One profile's entry in the status report: `id` (the website profile id) followed, in
// the same JSON object, by the members of the payload.
struct ProfileStatus {
  std::int64_t id = 0;
  StatusPayload payload;
};

// The JSON text of a status list (the body member `profiles`), as LicenseReport sends it.
std::string StatusListJSON(const std::vector<ProfileStatus>& list);

}  // namespace kvn::api
