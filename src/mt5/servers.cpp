/*
 * Keeps a terminal data folder's config/servers.dat able to reach a wanted server. listOf scans
 * the newest day journals backwards, collecting server names from network answers, until it
 * reaches the lay time stamped in config/servers.kvn or a deletion line. knows and known use those
 * names, and fall back on serversOf only when no lay or deletion was seen. serveList lays a new
 * list only for an unknown server, trying a kept copy, then the largest fitting list of another
 * data folder, then website bytes. layList first keeps copies of the current file, then writes the
 * new one, then stamps servers.kvn.
 */
#include "mt5/servers.h"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>

#include "mt5/copy.h"
#include "mt5/folders.h"
#include "mt5/journal.h"
#include "mt5/logins.h"
#include "mt5/text.h"
#include "platform/file_copy.h"
#include "platform/fs.h"
#include "platform/local_time.h"

namespace kvn::mt5 {
namespace {

// Only the ten newest journals by name are read; names that do not parse as dates still count
// against this limit.
constexpr std::size_t kMaxJournals = 10;

platform::FileSystem& fsys() {
  return platform::DefaultFS();
}

fs::path target(const fs::path& data_dir) {
  return data_dir / "config" / "servers.dat";
}

// ASCII digits only; an empty text is rejected.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "HH:MM:SS.mmm" read into lt; false for any other form.
bool readTimeOfDay(std::string_view t, platform::LocalTime* lt) {
  // Only the clock fields are set, so lt keeps its date; seconds up to 60 are allowed, as in
  // "23:59:59.999".
  if (t.size() != 12 || t[2] != ':' || t[5] != ':' || t[8] != '.') return false;
  if (!digits(t.substr(0, 2)) || !digits(t.substr(3, 2)) || !digits(t.substr(6, 2)) ||
      !digits(t.substr(9, 3))) {
    return false;
  }
  lt->hour = std::stoi(std::string(t.substr(0, 2)));
  lt->minute = std::stoi(std::string(t.substr(3, 2)));
  lt->second = std::stoi(std::string(t.substr(6, 2)));
  lt->millisecond = std::stoi(std::string(t.substr(9, 3)));
  return lt->hour < 24 && lt->minute < 60 && lt->second < 61;
}

}  // namespace

// Invalid UTF-8 is written as one '_' per bad byte; letters (utf8proc's Lu through Lo) and decimal
// digits are copied with all their bytes, so "  ICMarkets-Demo (2)/x*y " becomes "icmarkets-demo
// (2)_x_y.dat".
std::string keptName(std::string_view server) {
  const std::string lower = FoldCase(Trim(server));
  std::string out;
  for (std::size_t i = 0; i < lower.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(lower.data() + i),
                              static_cast<utf8proc_ssize_t>(lower.size() - i), &cp);
    if (n <= 0) {
      out += '_';
      ++i;
      continue;
    }
    const auto cat = utf8proc_category(cp);
    const bool letter = cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
    const bool digit = cat == UTF8PROC_CATEGORY_ND;
    const bool allowed = cp == ' ' || cp == '.' || cp == '-' || cp == '_' || cp == '(' || cp == ')';
    if (letter || digit || allowed) {
      out.append(lower, i, static_cast<std::size_t>(n));
    } else {
      out += '_';
    }
    i += static_cast<std::size_t>(n);
  }
  return out + ".dat";
}

fs::path keptList(const fs::path& data_dir, std::string_view server) {
  return data_dir / "config" / "kvn-servers" / keptName(server);
}

// Any form error gives the zero TimePoint, which callers treat as no time at all.
TimePoint ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return {};
  }
  auto num = [&](std::size_t at, std::size_t n, int* out) {
    if (!digits(s.substr(at, n))) return false;
    *out = std::stoi(std::string(s.substr(at, n)));
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (!num(0, 4, &y) || !num(5, 2, &mo) || !num(8, 2, &d) || !num(11, 2, &h) || !num(14, 2, &mi) ||
      !num(17, 2, &sec)) {
    return {};
  }
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    std::size_t end = at + 1;
    while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
    std::string frac(s.substr(at + 1, end - at - 1));
    // Rejects a bare '.' or more than 9 fraction digits; ".5" is padded to 500000000 ns.
    if (frac.empty() || frac.size() > 9) return {};
    frac.resize(9, '0');
    nanos = std::stoll(frac);
    at = end;
  }
  int offset = 0;
  // 'Z' must be the last character; the offset then stays 0.
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    int oh, om;
    if (!num(at + 1, 2, &oh) || !num(at + 4, 2, &om)) return {};
    // The offset is subtracted from the minutes, so 10:00+02:00 becomes 08:00 UTC.
    offset = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
  } else {
    return {};
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  // ymd.ok() rejects dates like month 13 or February 30; a leap second of 60 is accepted.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return {};
  return TimePoint(std::chrono::sys_days(ymd)) + std::chrono::hours(h) +
         std::chrono::minutes(mi - offset) + std::chrono::seconds(sec) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos));
}

// Reads the first word of servers.kvn, which layList writes as time, space, label; a missing or
// unreadable file gives zero.
TimePoint laidAt(const fs::path& data_dir) {
  auto data = fsys().ReadFile(data_dir / "config" / "servers.kvn");
  if (!data.ok()) return {};
  std::string_view s = Trim(*data);
  const auto end = s.find_first_of(" \t\r\n");
  return ParseRFC3339(s.substr(0, end));
}

serverList listOf(const fs::path& data_dir) {
  serverList list;
  list.laid = laidAt(data_dir);
  auto names = fsys().List(data_dir / "logs");
  if (!names.ok()) return list;
  std::vector<std::string> logs;
  for (const auto& n : *names) {
    if (n.size() > 4 && n.ends_with(".log")) logs.push_back(n);
  }
  // Journal names are YYYYMMDD.log, so sorting the strings in reverse puts the newest day first.
  std::sort(logs.rbegin(), logs.rend());
  if (logs.size() > kMaxJournals) logs.resize(kMaxJournals);
  const TimePoint laid = list.laid;
  for (const auto& name : logs) {
    const std::string day = name.substr(0, name.size() - 4);
    if (day.size() != 8 || !digits(day)) continue;
    platform::LocalTime date;
    date.year = std::stoi(day.substr(0, 4));
    date.month = std::stoi(day.substr(4, 2));
    date.day = std::stoi(day.substr(6, 2));
    if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31) continue;
    // When even the following day begins at or before the lay, this and every older file hold only
    // lines from before it, so the scan stops.
    if (laid != TimePoint{}) {
      platform::LocalTime next = date;
      next.day += 1;
      if (platform::LocalMoment(next) <= laid) break;
    }
    auto lines = readUTF16(data_dir / "logs" / name);
    if (!lines.ok()) continue;
    // Lines are read newest first, so the first line older than the lay ends the whole scan.
    for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
      JournalLine l;
      platform::LocalTime at = date;
      if (!splitLine(*it, &l) || !readTimeOfDay(l.time, &at)) continue;
      const TimePoint moment = platform::LocalMoment(at);
      if (laid != TimePoint{} && moment < laid) return list;
      // A deletion reported by the Servers source makes older answers stale: its moment becomes
      // laid, and only names seen after it count.
      if (l.source == "Servers" && l.message.starts_with("deleted")) {
        list.laid = moment;
        return list;
      }
      // Network messages of the form "'<login>': <answer>", for example "'5': authorized on
      // Sim-Demo"; answerOf decides whether the rest is an answer naming a server.
      if (l.source != "Network" || !l.message.starts_with('\'')) continue;
      const std::string_view body = l.message.substr(1);
      const auto cut = body.find("': ");
      if (cut == std::string_view::npos) continue;
      auto [o, is_answer] = answerOf(body.substr(cut + 3));
      if (!is_answer || o.Server.empty()) continue;
      // try_emplace keeps the first spelling met per folded name, which is the newest.
      list.names.try_emplace(FoldCase(o.Server), o.Server);
    }
  }
  return list;
}

// Returns the journal's spelling when found; otherwise it returns the name as given, untrimmed,
// with false.
std::pair<std::string, bool> serverList::knows(const fs::path& data_dir,
                                               std::string_view name) const {
  const std::string trimmed(Trim(name));
  if (auto it = names.find(FoldCase(trimmed)); it != names.end()) return {it->second, true};
  if (laid == TimePoint{}) {
    for (const auto& s : serversOf(data_dir)) {
      if (EqualFold(s, trimmed)) return {s, true};
    }
  }
  return {std::string(name), false};
}

// Journal names come in folded-key order, followed by folder servers not already listed, and only
// when laid is zero.
std::vector<std::string> serverList::known(const fs::path& data_dir) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : names) out.push_back(v);
  if (laid == TimePoint{}) {
    for (const auto& s : serversOf(data_dir)) {
      if (!names.contains(FoldCase(s))) out.push_back(s);
    }
  }
  return out;
}

// True only when a lay or deletion time exists and the server has not answered since; right after
// a lay this holds for every server.
bool ListForgot(const fs::path& data_dir, std::string_view server) {
  const serverList list = listOf(data_dir);
  return list.laid != TimePoint{} && !list.knows(data_dir, server).second;
}

// Copies of the current file are made before the write, one per known name plus
// servers.dat.before-kvn on the first lay only, so that file keeps the list from before any lay. A
// failed write leaves the stamp untouched.
Status layList(const fs::path& data_dir, std::string_view label, const ListWriter& write,
               const Clock& clock) {
  const fs::path dat = target(data_dir);
  if (isFile(dat)) {
    const serverList list = listOf(data_dir);
    for (const auto& name : list.known(data_dir)) {
      (void)copyFile(dat, keptList(data_dir, name));  // keeping copies is best effort
    }
    const fs::path before = dat.parent_path() / "servers.dat.before-kvn";
    if (!present(before)) (void)copyFile(dat, before);  // best effort, as above
  }
  KVN_RETURN_IF_ERROR(fsys().MakeDirs(data_dir / "config", kFolderMode));
  KVN_RETURN_IF_ERROR(write(dat));
  const std::string stamp = FormatRFC3339(clock.Now()) + " " + std::string(label) + "\n";
  return platform::WriteFileAtomic(fsys(), data_dir / "config" / "servers.kvn", stamp, kPlainFile,
                                   "servers.kvn.kvn-tmp");
}

// A server the folder already knows gives ("", OK) and nothing is written.
std::pair<std::string, Status> serveList(const fs::path& root, const fs::path& data_dir,
                                         std::string_view server, std::string_view site_bytes,
                                         const Clock& clock) {
  const std::string name(server);
  if (listOf(data_dir).knows(data_dir, server).second) return {"", OkStatus()};
  const fs::path kept = keptList(data_dir, server);
  if (isFile(kept)) {
    return {"kept", layList(
                        data_dir, "kept " + name,
                        [&](const fs::path& t) { return copyFile(kept, t); }, clock)};
  }
  fs::path best;
  std::uint64_t best_size = 0;
  // Each other data folder offers its servers.dat when it knows the server, else its kept copy;
  // the strictly largest file wins, so empty files are never used and ties keep the first.
  for (const auto& other : dataDirs(root)) {
    if (CleanPath(other) == CleanPath(data_dir)) continue;
    const fs::path candidate =
        listOf(other).knows(other, server).second ? target(other) : keptList(other, server);
    auto st = fsys().Stat(candidate);
    if (!st.ok() || st->is_dir) continue;
    if (st->size > best_size) {
      best = candidate;
      best_size = st->size;
    }
  }
  if (!best.empty()) {
    return {"terminal", layList(
                            data_dir, "terminal " + name,
                            [&](const fs::path& t) { return copyFile(best, t); }, clock)};
  }
  // Website bytes are used only when non-empty and within kMaxDirectoryBytes; otherwise nothing is
  // laid and the status is OK.
  if (!site_bytes.empty() && site_bytes.size() <= kMaxDirectoryBytes) {
    return {"site", layList(
                        data_dir, "site " + name,
                        [&](const fs::path& t) {
                          return platform::WriteFileAtomic(fsys(), t, site_bytes, kPrivateFile,
                                                           "servers.dat.kvn-tmp");
                        },
                        clock)};
  }
  return {"", OkStatus()};
}

bool sameDir(const fs::path& a, const fs::path& b) {
  return platform::SameFile(a, b);
}

// Nothing is copied when from_config is this folder's own config. A failed accounts.dat copy stops
// the lay. A missing servers.dat is not an error, and a present one goes through layList, keeping
// copies and stamping "login".
Status layLogin(const fs::path& from_config, const fs::path& data_dir, const Clock& clock) {
  const fs::path config = data_dir / "config";
  KVN_RETURN_IF_ERROR(fsys().MakeDirs(config, kFolderMode));
  if (sameDir(from_config, config)) return {};
  KVN_RETURN_IF_ERROR(copyFile(from_config / "accounts.dat", config / "accounts.dat"));
  if (!isFile(from_config / "servers.dat")) return {};
  return layList(
      data_dir, "login",
      [&](const fs::path& t) { return copyFile(from_config / "servers.dat", t); }, clock);
}

}  // namespace kvn::mt5
