// Terminal journals: what a MetaTrader 5 terminal wrote into its daily logs.
//
// Reads the terminal journal (data folder/logs/YYYYMMDD.log) and the experts' log
// (data folder/MQL5/Logs/YYYYMMDD.log), UTF-16 files of TAB-separated lines: field 3 the
// time of day "HH:MM:SS.mmm", field 4 the source, field 5 the message. Answers how the
// last login went, how often the terminal started, what machine it runs on, how an ended
// run went, when it last wrote; and copies new lines into the program's log (LogSaid).
//
// Nothing here writes into a terminal's folders and nothing returns an error: a missing or
// unreadable file is an empty answer. Times are local times (days are local dates).
// Every function is stateless and thread-safe except Said, whose New calls are serialised
// by its own lock; LogSaid shares one Said per data folder through a process-wide map.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "mt5/text.h"

namespace kvn::mt5 {

namespace fs = std::filesystem;

struct LoginOutcome {
  bool Authorized = false;
  std::string Server;
  std::string Reason;  // the broker's refusal; empty when authorised or unreachable
  bool Unreachable = false;

  bool Empty() const { return !Authorized && Server.empty() && Reason.empty() && !Unreachable; }
  friend bool operator==(const LoginOutcome&, const LoginOutcome&) = default;
};

// The eight digits of a time's local date ("20261215").
std::string DayName(TimePoint t);
// A time's local time of day "HH:MM:SS.mmm".
std::string TimeOfDay(TimePoint t);
// Both times fall on the same local date.
bool sameDay(TimePoint a, TimePoint b);

fs::path journalPath(const fs::path& data_dir, TimePoint day);

// A journal line split at TAB into at most five fields (the message keeps further TABs);
// false for a line with fewer than five.
struct JournalLine {
  std::string_view time, source, message;
};
bool splitLine(std::string_view line, JournalLine* out);

std::vector<std::size_t> startsIn(const Lines& lines);
// The outcome an answer text stands for, and whether it is one.
std::pair<LoginOutcome, bool> answerOf(std::string_view text);
// The last login answer of the lines (for `account` only, unless it is empty) and the
// account it names.
std::pair<std::string, LoginOutcome> answerIn(const Lines& lines, std::string_view account);
LoginOutcome loginOutcome(const Lines& lines, std::string_view account);

LoginOutcome LoginOutcomeOf(const fs::path& data_dir, std::string_view account, TimePoint day);
LoginOutcome LoginOutcomeLately(const fs::path& data_dir, std::string_view account, TimePoint now);
int JournalStarts(const fs::path& data_dir, TimePoint day);
std::string RefusedAfter(const fs::path& data_dir, std::string_view account, TimePoint day,
                         int starts_seen);
std::string SystemLine(const fs::path& data_dir, TimePoint day);
bool NoAVX(std::string_view system_line);
bool ProcessorHasAVX();
std::pair<std::string, LoginOutcome> EndedRun(const fs::path& data_dir, std::string_view account,
                                              TimePoint since, TimePoint now);
// The newest modification time of a *.log file directly in data_dir/logs; the zero time
// point when there is none.
TimePoint lastJournal(const fs::path& data_dir);

// What a terminal said since the last look, per data folder.
class Said {
 public:
  // The new lines of today's journal and experts' log, formatted "<label> <time> <source>:
  // <message>"; the first look at a file takes the lines from the start of the run that
  // was going on at `since`; at most `most` lines per file (the latest).
  std::vector<std::string> New(const fs::path& data_dir, TimePoint since, TimePoint now, int most);

 private:
  std::mutex mu_;                            // held for a whole New call
  std::map<std::string, std::size_t> read_;  // guarded by mu_: lines taken per file path
};

// The sources whose lines never reach the program's log.
bool ignoredSource(std::string_view source);

// Writes what the profile's terminal said since `since` into `logger` ("MetaTrader said",
// attributes profile, at, line), or one record that it wrote nothing new.
void LogSaid(log::Logger* logger, std::string_view path_setting, std::string_view profile,
             std::string_view at, TimePoint since, const Clock& clock = SystemClock::Instance());

}  // namespace kvn::mt5
