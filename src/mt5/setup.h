// Expert, chart and common.ini set-up: what makes a terminal run the program's expert.
//
// Writes into a terminal's data folder the expert file MQL5/Experts/KorvaneBridge.ex5, a
// custom host symbol KVN_BRIDGE with its own chart, the expert block with the bridge's
// inputs (token, port, link kind, owner, profile) in that chart file, and the [Experts]
// (and, with a login, [Common]) lines of config/common.ini; answers the window's
// questions about a terminal's set-up; and holds the steps that take it out again.
//
// Plain file work, done while the terminal is stopped (the launch steps stop it). Chart
// files carry the bridge token and are written owner-only (0600); every rewrite of a
// MetaTrader file goes through a temporary file and a rename. No state, no lock; two
// callers that patch one file at once can lose one another's change (the window runs one
// MetaTrader job per profile at a time).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "mt5/text.h"

namespace kvn::mt5 {

namespace fs = std::filesystem;

inline constexpr std::string_view kExpertName = "KorvaneBridge";
inline constexpr std::string_view kHostSymbol = "KVN_BRIDGE";

// A broker login for the terminal (the password is never logged).
struct Credentials {
  std::string Login;
  std::string Password;
  std::string Server;
  std::string Directory;  // a MetaTrader server directory from the vendor's service; may be empty
  bool Saved = false;     // the terminal keeps this login with its password already
};

// The inputs that tell the expert how to reach this profile's bridge.
struct ExpertInputs {
  int Port = 0;            // 1..65535
  std::string Token;       // the bridge token: hexadecimal digits
  std::string Link;        // "pipe" or "socket"
  std::int64_t Owner = 0;  // the installation's owner id, 0 for none
  std::int64_t Profile = 0;
};

// The embedded expert and custom-symbols file (see setup.cpp for what they hold).
std::string_view EmbeddedExpert();
std::string_view EmbeddedSymbols();

// --- data-folder operations ---
Status EnsureEA(const fs::path& data_dir);
bool EAInstalled(const fs::path& data_dir);
// Whether the host symbol is available; lays it when the terminal has no custom symbols.
Result<bool> ensureCustomSymbol(const fs::path& data_dir, TimePoint now);
void removeCustomSymbol(const fs::path& data_dir);
// host_symbol may be "": then any chart without an expert may host it.
Status hostExpert(const fs::path& data_dir, std::string_view chart_profile,
                  std::string_view host_symbol, const ExpertInputs& in);
Status detachEA(const fs::path& data_dir);
void removeHostCharts(const fs::path& data_dir);
std::vector<std::string> hostedTokens(const fs::path& data_dir);
std::vector<std::string> expertsIn(const fs::path& chart_profile_dir);
// Writes the whole set-up. Refuses inputs and credentials that could not be written as
// one line each (a setup Fault).
Status configure(const fs::path& install_path, const fs::path& data_dir,
                 const std::optional<Credentials>& creds, const ExpertInputs& in,
                 log::Logger& logger, const Clock& clock = SystemClock::Instance());

// --- line helpers ---
Lines expertBlock(const ExpertInputs& in);
Lines insertExpert(const Lines& lines, const Lines& block);
std::pair<Lines, bool> stripExpert(const Lines& lines);
Lines patchCommonLines(const Lines& lines, std::string_view login, std::string_view server);
// The lines without the Login= and Server= lines of [Common] (trimmed lines beginning so);
// every other line stays.
Lines forgetLoginLines(const Lines& lines);
std::pair<std::string, std::string> lastAccount(const Lines& lines);
std::string profileLast(const Lines& lines);
bool managedExpertsKey(std::string_view line);
std::vector<fs::path> chartFiles(const fs::path& folder);
std::string nextChartName(const std::vector<fs::path>& charts);
// The lines of a new host chart (template with a random id and the host symbol).
Lines chartTemplate(std::uint64_t id, std::string_view symbol);
// Credentials and inputs whose texts stay on one line of MetaTrader's files: no CR, LF or
// other control character; the token hexadecimal; the port 1..65535; link pipe or socket.
Status checkInputs(const ExpertInputs& in);
Status checkCredentials(const Credentials& c);

// --- queries (take the profile's path setting; never fail) ---
bool Ready(std::string_view path, std::string_view token);
bool HostsOtherBridge(std::string_view path, std::string_view token);
bool SetupStale(std::string_view path);
std::vector<std::string> OtherExperts(std::string_view path);
std::pair<std::string, std::string> LastAccount(std::string_view path);

}  // namespace kvn::mt5
