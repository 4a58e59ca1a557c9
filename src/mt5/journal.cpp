/*
 * Reads a terminal's daily UTF-16 journal and experts' log and derives answers from them. Every
 * answer starts from splitLine and the start lines ("Terminal" lines containing " started for ")
 * that mark where each run begins. Login answers come from the "Network" lines of a run, and the
 * last one wins. Time filters compare fixed-width "HH:MM:SS.mmm" strings, whose string order is
 * their time order. Said remembers per file path how many lines it has already taken, and LogSaid
 * keeps one Said per data folder in a process-wide map, so repeated calls copy only new lines into
 * the program's log.
 */
#include "mt5/journal.h"

#include <algorithm>
#include <array>
#include <memory>

#include "base/format.h"
#include "mt5/folders.h"
#include "mt5/terminal.h"
#include "platform/cpu.h"
#include "platform/fs.h"
#include "platform/local_time.h"

namespace kvn::mt5 {
namespace {

// Lines from these 11 sources are dropped by Said::New and never reach the program's log.
constexpr std::array<std::string_view, 11> kIgnoredSources = {
    "LiveUpdate", "MQL5.community", "Virtual Hosting", "Market", "Signals", "Mail", "Tester",
    "Storage",    "Help",           "HistoryCenter",   "MCP"};

// A missing or unreadable file reads as no lines, so the callers built on it answer empty.
Lines readOrEmpty(const fs::path& p) {
  auto lines = readUTF16(p);
  return lines.ok() ? std::move(*lines) : Lines{};
}

Lines dayJournal(const fs::path& data_dir, TimePoint day) {
  return readOrEmpty(journalPath(data_dir, day));
}

bool isStart(const JournalLine& l) {
  return l.source == "Terminal" && l.message.find(" started for ") != std::string_view::npos;
}

// Matches the terminal's line describing the machine; NoAVX then reads the processor features from
// it.
bool isSystem(const JournalLine& l) {
  return l.source == "Terminal" && l.message.find(" x ") != std::string_view::npos &&
         l.message.find(" memory") != std::string_view::npos;
}

// The start lines with their times, in file order.
std::vector<std::pair<std::size_t, std::string>> startTimes(const Lines& lines) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    JournalLine l;
    // Lines with fewer than five fields are skipped, so indices refer to the whole file and not to
    // the parsed lines only.
    if (splitLine(lines[i], &l) && isStart(l)) out.emplace_back(i, std::string(l.time));
  }
  return out;
}

// Clamps both ends to the line count, and start to end, so a range past the end is empty. With 10
// lines and start 12, both become 10.
Lines from(const Lines& lines, std::size_t start, std::size_t end = std::string::npos) {
  end = std::min(end, lines.size());
  return Lines(lines.begin() + static_cast<std::ptrdiff_t>(std::min(start, end)),
               lines.begin() + static_cast<std::ptrdiff_t>(end));
}

// The number of lines of a file, a final empty line not counted.
std::size_t countLines(const Lines& lines) {
  std::size_t n = lines.size();
  // The empty slot after a final newline is not counted. The next Said::New look starts at that
  // slot, so text written there later is still read.
  if (n > 0 && lines.back().empty()) --n;
  return n;
}

std::mutex g_said_mu;
// Allocated once and never deleted, so the map outlives static destruction and no later LogSaid
// call finds it destroyed.
std::map<std::string, std::shared_ptr<Said>>& saidMap() {  // guarded by g_said_mu
  static auto* m = new std::map<std::string, std::shared_ptr<Said>>();
  return *m;
}

}  // namespace

std::string DayName(TimePoint t) {
  const auto lt = platform::LocalAt(t);
  // Zero-padded, so 5 December 2026 gives "20261205", the daily log's file name.
  return Format("%04d%02d%02d", lt.year, lt.month, lt.day);
}

std::string TimeOfDay(TimePoint t) {
  const auto lt = platform::LocalAt(t);
  // Fixed width, so comparing strings orders times: "09:05:03.007" < "10:00:00.000".
  return Format("%02d:%02d:%02d.%03d", lt.hour, lt.minute, lt.second, lt.millisecond);
}

bool sameDay(TimePoint a, TimePoint b) {
  return DayName(a) == DayName(b);
}

fs::path journalPath(const fs::path& data_dir, TimePoint day) {
  return data_dir / "logs" / (DayName(day) + ".log");
}

// The returned views point into line, so line must outlive out. Fields 0 and 1 are dropped; time,
// source and message are kept.
bool splitLine(std::string_view line, JournalLine* out) {
  std::array<std::string_view, 5> f;
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) return false;
    f[static_cast<std::size_t>(i)] = line.substr(start, tab - start);
    start = tab + 1;
  }
  f[4] = line.substr(start);
  *out = JournalLine{f[2], f[3], f[4]};
  return true;
}

bool ignoredSource(std::string_view source) {
  return std::find(kIgnoredSources.begin(), kIgnoredSources.end(), source) != kIgnoredSources.end();
}

std::vector<std::size_t> startsIn(const Lines& lines) {
  std::vector<std::size_t> out;
  for (const auto& [i, t] : startTimes(lines)) out.push_back(i);
  return out;
}

std::pair<LoginOutcome, bool> answerOf(std::string_view text) {
  LoginOutcome o;
  // "authorized on Demo through Access 1" gives Server "Demo", authorised.
  if (text.starts_with("authorized on ")) {
    std::string_view rest = text.substr(14);
    if (auto cut = rest.find(" through "); cut != std::string_view::npos)
      rest = rest.substr(0, cut);
    o.Authorized = true;
    o.Server = rest;
    return {o, true};
  }
  if (text.starts_with("authorization on ")) {
    std::string_view rest = text.substr(17);
    const auto failed = rest.find(" failed");
    if (failed == std::string_view::npos) return {{}, false};
    o.Server = rest.substr(0, failed);
    // "authorization on Demo failed (Invalid account)" gives Server "Demo" and Reason "Invalid
    // account": the text is trimmed first, then parentheses at both ends are removed.
    std::string_view reason = Trim(rest.substr(failed + 7));
    while (!reason.empty() && (reason.front() == '(' || reason.front() == ')')) {
      reason.remove_prefix(1);
    }
    while (!reason.empty() && (reason.back() == '(' || reason.back() == ')')) {
      reason.remove_suffix(1);
    }
    // The one refusal text, matched without regard to case, that marks the server as unreachable
    // instead of giving a reason.
    if (EqualFold(reason, "Service is not available")) {
      o.Unreachable = true;
    } else {
      o.Reason = reason;
    }
    return {o, true};
  }
  if (text.starts_with("no connection to ")) {
    o.Server = text.substr(17);
    o.Unreachable = true;
    return {o, true};
  }
  // 19 is "connection to " (14) plus " lost" (5), so the server name's length below is never
  // negative.
  if (text.starts_with("connection to ") && text.ends_with(" lost") && text.size() >= 19) {
    o.Server = text.substr(14, text.size() - 14 - 5);
    o.Unreachable = true;
    return {o, true};
  }
  return {{}, false};
}

std::pair<std::string, LoginOutcome> answerIn(const Lines& lines, std::string_view account) {
  std::pair<std::string, LoginOutcome> best;
  for (const auto& line : lines) {
    JournalLine l;
    // Answers are Network lines whose message has the form "'account': answer"; all other lines
    // are skipped.
    if (!splitLine(line, &l) || l.source != "Network" || !l.message.starts_with('\'')) continue;
    const std::string_view body = l.message.substr(1);
    const auto cut = body.find("': ");
    if (cut == std::string_view::npos) continue;
    const std::string_view acct = body.substr(0, cut);
    if (!account.empty() && acct != account) continue;
    auto [o, is_answer] = answerOf(body.substr(cut + 3));
    if (!is_answer) continue;
    // Each later answer replaces the earlier one, so the last answer in the lines is returned.
    // With no answer, the account and outcome are empty.
    best = {std::string(acct), std::move(o)};
  }
  return best;
}

LoginOutcome loginOutcome(const Lines& lines, std::string_view account) {
  const auto starts = startsIn(lines);
  // Only the last run counts; a file with no start line is read as a whole.
  return answerIn(starts.empty() ? lines : from(lines, starts.back()), account).second;
}

LoginOutcome LoginOutcomeOf(const fs::path& data_dir, std::string_view account, TimePoint day) {
  auto lines = readUTF16(journalPath(data_dir, day));
  if (!lines.ok()) return {};
  return loginOutcome(*lines, account);
}

LoginOutcome LoginOutcomeLately(const fs::path& data_dir, std::string_view account, TimePoint now) {
  LoginOutcome today = LoginOutcomeOf(data_dir, account, now);
  if (!today.Empty()) return today;
  auto lt = platform::LocalAt(now);
  // Used only when today's journal has no answer: the same moment with its day reduced by one, to
  // read the previous local date's file.
  lt.day -= 1;
  return LoginOutcomeOf(data_dir, account, platform::LocalMoment(lt));
}

int JournalStarts(const fs::path& data_dir, TimePoint day) {
  return static_cast<int>(startsIn(dayJournal(data_dir, day)).size());
}

std::string RefusedAfter(const fs::path& data_dir, std::string_view account, TimePoint day,
                         int starts_seen) {
  const Lines lines = dayJournal(data_dir, day);
  const auto starts = startsIn(lines);
  // starts_seen is the number of runs seen earlier. With 2 seen and 3 starts now, reading begins
  // at the third start; with no new start the answer is empty. loginOutcome then keeps only the
  // last run of that range.
  if (starts_seen < 0 || starts.size() <= static_cast<std::size_t>(starts_seen)) return {};
  const LoginOutcome o =
      loginOutcome(from(lines, starts[static_cast<std::size_t>(starts_seen)]), account);
  // Refusals that mention a connection are not reported as broker refusals.
  if (ToLowerASCII(o.Reason).find("connection") != std::string::npos) return {};
  return o.Reason;
}

std::string SystemLine(const fs::path& data_dir, TimePoint day) {
  const Lines lines = dayJournal(data_dir, day);
  const auto starts = startsIn(lines);
  if (starts.empty()) return {};
  // Looks for the first system line after the last start, so the line describes the current run.
  for (std::size_t i = starts.back() + 1; i < lines.size(); ++i) {
    JournalLine l;
    if (splitLine(lines[i], &l) && isSystem(l)) return std::string(l.message);
  }
  return {};
}

bool NoAVX(std::string_view line) {
  // Only a system line (one containing " x ") can answer true. Any comma-separated part that
  // begins with "AVX" after trimming, such as "AVX2", makes it false.
  if (line.find(" x ") == std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = line.find(',', start);
    if (Trim(line.substr(start, comma == std::string_view::npos ? comma : comma - start))
            .starts_with("AVX")) {
      return false;
    }
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

bool ProcessorHasAVX() {
  // Queried once; a function-local static is initialised once, even when several threads call at
  // the same time.
  static const bool has = platform::ProcessorHasAVX();
  return has;
}

std::pair<std::string, LoginOutcome> EndedRun(const fs::path& data_dir, std::string_view account,
                                              TimePoint since, TimePoint now) {
  auto read = readUTF16(journalPath(data_dir, now));
  if (!read.ok()) return {};
  const Lines& lines = *read;
  // When since falls on an earlier day the lower bound is empty, so any start earlier than now
  // counts.
  const std::string from_time = sameDay(since, now) ? TimeOfDay(since) : std::string();
  const std::string to_time = TimeOfDay(now);
  const auto starts = startTimes(lines);
  // Walks the starts from the newest. It skips starts at or after now's time and takes the newest
  // before it, but only if it is not earlier than since. The answer is read from that run alone,
  // up to the next start.
  for (std::size_t k = starts.size(); k-- > 0;) {
    const auto& [index, time] = starts[k];
    if (time >= to_time) continue;
    if (time < from_time) return {};
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1].first : lines.size();
    return answerIn(from(lines, index, end), account);
  }
  return {};
}

TimePoint lastJournal(const fs::path& data_dir) {
  auto& fsys = platform::DefaultFS();
  auto names = fsys.List(data_dir / "logs");
  TimePoint newest{};
  if (!names.ok()) return newest;
  for (const auto& name : *names) {
    // Matches ".log" without regard to case. Entries that cannot be statted and folders are
    // skipped.
    if (name.size() < 4 || ToLowerASCII(name.substr(name.size() - 4)) != ".log") continue;
    auto st = fsys.Stat(data_dir / "logs" / name);
    if (!st.ok() || st->is_dir) continue;
    const TimePoint t{
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(st->mtime_ns))};
    newest = std::max(newest, t);
  }
  return newest;
}

std::vector<std::string> Said::New(const fs::path& data_dir, TimePoint since, TimePoint now,
                                   int most) {
  if (data_dir.empty()) return {};
  std::lock_guard lk(mu_);
  const std::string name = DayName(now) + ".log";
  const std::pair<std::string_view, fs::path> sources[] = {
      {"Journal", data_dir / "logs" / name},
      {"Experts", data_dir / "MQL5" / "Logs" / name},
  };
  std::string cutoff;
  // If since is on today's date, the cutoff moves back to the start of the run that was going on
  // at since. For example, with starts at 08:00 and 12:00 and since at 13:00, the cutoff becomes
  // 12:00. On another date the cutoff stays empty, which every time passes.
  if (sameDay(since, now)) {
    cutoff = TimeOfDay(since);
    if (auto journal = readUTF16(sources[0].second); journal.ok()) {
      const std::string since_time = cutoff;
      for (const auto& [i, t] : startTimes(*journal)) {
        if (t < since_time) cutoff = t;
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& [label, path] : sources) {
    auto lines = readUTF16(path);
    if (!lines.ok()) continue;
    const std::string key = path.string();
    const auto seen = read_.find(key);
    std::size_t start = 0;
    bool timed = true;
    // A file already read resumes at its saved count, without the time filter. A first look, or a
    // file now shorter than its count, is filtered by the Journal's cutoff instead, for the
    // Experts log too.
    if (seen != read_.end() && lines->size() >= seen->second) {
      start = seen->second;
      timed = false;
    }
    std::vector<std::string> texts;
    for (std::size_t i = start; i < lines->size(); ++i) {
      JournalLine l;
      if (!splitLine((*lines)[i], &l) || ignoredSource(l.source)) continue;
      if (timed && l.time < cutoff) continue;
      texts.push_back(Format("%s %s %s: %s", label, l.time, l.source, l.message));
    }
    // The count is saved before the most limit is applied, so lines dropped by the limit are not
    // offered again.
    read_[key] = countLines(*lines);
    // Keeps only the last `most` lines of each file; a negative most keeps them all.
    if (most >= 0 && texts.size() > static_cast<std::size_t>(most)) {
      texts.erase(texts.begin(), texts.end() - most);
    }
    out.insert(out.end(), texts.begin(), texts.end());
  }
  return out;
}

void LogSaid(log::Logger* logger, std::string_view path_setting, std::string_view profile,
             std::string_view at, TimePoint since, const Clock& clock) {
  if (logger == nullptr) return;
  const std::string exe = Resolve(path_setting);
  if (exe.empty()) return;
  auto dir = DataDir(exe);
  if (!dir.ok() || dir->empty()) return;
  std::shared_ptr<Said> said;
  {
    // The global lock is held only to find or create the folder's Said. New then runs under the
    // Said's own lock, so different folders do not wait on each other.
    std::lock_guard lk(g_said_mu);
    auto& slot = saidMap()[CleanPath(*dir).string()];
    if (!slot) slot = std::make_shared<Said>();
    said = slot;
  }
  // At most 30 lines per file, the latest ones.
  const auto texts = said->New(*dir, since, clock.Now(), 30);
  for (const auto& text : texts) {
    logger->Log(log::Level::kInfo, "MetaTrader said",
                {{"profile", profile}, {"at", at}, {"line", text}});
  }
  if (texts.empty()) {
    logger->Log(log::Level::kInfo, "MetaTrader wrote nothing new in its Journal or Experts log",
                {{"profile", profile}, {"at", at}});
  }
}

}  // namespace kvn::mt5
