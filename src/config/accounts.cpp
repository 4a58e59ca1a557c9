/*
 * Keeps the profile list and account ties in step with the remote account. It compares and
 * time-stamps the account-synced settings, and splits profiles by the server ids the account
 * knows, setting the rest aside and bringing earlier ones back. It binds profiles to a terminal
 * login, restores settings to defaults while keeping the trading fields, and makes random source
 * ids.
 */
#include "config/accounts.h"

#include <array>
#include <chrono>

#include "base/ids.h"
#include "base/numbers.h"

namespace kvn::config {

namespace {

MT5Account boundTo(std::string_view login, std::string_view server) {
  MT5Account a;
  a.login = std::string(login);
  a.server = std::string(server);
  return a;
}

// An id of zero is never placed, and a duplicate id places only its first profile; later ones are
// set aside.
bool placeable(std::int64_t id, const std::set<std::int64_t>& ids,
               const std::set<std::int64_t>& placed) {
  return id != 0 && ids.contains(id) && !placed.contains(id);
}

}  // namespace

Account AccountOf(const Config& cfg) {
  return Account{
      .Language = cfg.app.language,
      .Link = cfg.bridge.link,
      .Enabled = cfg.remote.enabled,
      .Activity = cfg.remote.sync_activity,
      .Settings = cfg.remote.sync_settings,
      .Raw = cfg.remote.sync_raw_messages,
  };
}

// The stamp changes only when an account-synced field differs, floored to whole seconds.
void StampAccount(Config& changed, const Config& before, const Clock& clock) {
  if (AccountOf(changed) == AccountOf(before)) return;
  const auto now = std::chrono::floor<std::chrono::seconds>(clock.Now());
  changed.remote.updated_at = FormatRFC3339(now);
}

Followed FollowAccount(Config& cfg, const std::set<std::int64_t>& ids) {
  std::set<std::int64_t> placedIDs;
  std::set<std::int64_t> placedPorts;
  Followed out;
  std::vector<Profile> staying;
  // Current profiles are placed before aside ones, so they win an id or a port both want.
  for (Profile& p : cfg.profiles) {
    if (placeable(p.server_id, ids, placedIDs)) {
      placedIDs.insert(p.server_id);
      placedPorts.insert(p.bridge_port);
      staying.push_back(std::move(p));
    } else {
      out.SetAside.push_back(std::move(p));
    }
  }
  std::vector<Profile> stillAside;
  for (Profile& p : cfg.aside) {
    if (placeable(p.server_id, ids, placedIDs)) {
      // Another profile has taken its port meanwhile: the migration gives it a new one.
      if (placedPorts.contains(p.bridge_port)) p.bridge_port = 0;
      placedIDs.insert(p.server_id);
      placedPorts.insert(p.bridge_port);
      // Copied before the move, because p is empty once moved into staying.
      out.Back.push_back(p);
      staying.push_back(std::move(p));
    } else {
      stillAside.push_back(std::move(p));
    }
  }
  // Profiles set aside in this call come after those already aside, so this call never brings them
  // back.
  stillAside.insert(stillAside.end(), out.SetAside.begin(), out.SetAside.end());
  cfg.profiles = std::move(staying);
  cfg.aside = std::move(stillAside);
  return out;
}

// Example: with a bound login "1001" and the terminal reporting "1002", the profile is rebound and
// Taken is set. An empty login while bound, or an untold account, asks for Send instead.
TieAnswer Tie(Profile& p, std::string_view login, std::string_view server) {
  if (p.account_untold || (login.empty() && p.account)) return {.Send = true};
  if (!login.empty() && (!p.account || p.account->login != login)) {
    p.account = boundTo(login, server);
    return {.Taken = true};
  }
  return {};
}

// Like Tie without the Send cases: true only when it rebinds.
bool TakeTie(Profile& p, std::string_view login, std::string_view server) {
  if (login.empty() || (p.account && p.account->login == login)) return false;
  p.account = boundTo(login, server);
  return true;
}

// The login must match exactly, while the server name ignores case.
bool Same(const std::optional<MT5Account>& a, std::string_view login, std::string_view server) {
  return a && a->login == login && EqualFold(a->server, server);
}

// Symbol aliases are merged over the defaults' map rather than replacing it.
Shared Restored(const Shared& s) {
  Shared out = defaultSettings();
  out.trading_enabled = s.trading_enabled;
  out.risk.prop = s.risk.prop;
  for (const auto& [alias, symbol] : s.symbols.map) out.symbols.map[alias] = symbol;
  out.sources.clear();
  out.sources.reserve(s.sources.size());
  for (const Source& l : s.sources) out.sources.push_back(Restored(l));
  return out;
}

Shared Restored(const Profile& p) {
  return Restored(p.settings);
}

Source Restored(const Source& s) {
  // The held default listener gets multiplier 1.0 and the "default" prefilter. Otherwise
  // new-listener defaults apply, and the identity fields are copied over either base.
  auto [out, held] = defaultListener();
  if (held) {
    out.risk_multiplier = 1.0;
    out.prefilter = "default";
  } else {
    out = newListenerDefaults();
  }
  out.id = s.id;
  out.name = s.name;
  out.platform = s.platform;
  out.chat = s.chat;
  out.chat_title = s.chat_title;
  out.forum = s.forum;
  out.topics = s.topics;
  out.enabled = s.enabled;
  out.mode = s.mode;
  return out;
}

// Loops until the random source succeeds and the id is free. A null check accepts the first id.
std::string NewSourceID(const std::function<bool(std::string_view)>& taken) {
  for (;;) {
    std::array<std::uint8_t, 6> b{};
    if (!SecureRandom(b).ok()) continue;  // the random source is retried until it answers
    std::string id = "listener-" + HexEncode(b);
    if (!taken || !taken(id)) return id;
  }
}

}  // namespace kvn::config
