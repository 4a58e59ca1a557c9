/*
 * Renders the active profile's signal journal for the `history` command. CmdHistory parses the
 * flags, loads the configuration, checks that the profile already has a journal (so reading never
 * creates one), then opens it, takes the newest -n entries of level info and above, reverses them
 * to oldest first and prints each through FormatLog. It ends with the journal's all-time win and
 * loss summary and closes the journal. FormatLog picks one line layout per entry kind, with
 * FigureText printing prices and stops.
 */
#include "app/history.h"

#include <algorithm>

#include "app/token.h"
#include "app/validate.h"
#include "base/format.h"
#include "base/unicode.h"
#include "config/profiles.h"
#include "platform/local_time.h"
#include "store/store.h"

namespace kvn::app {

namespace {

std::string localTime(TimePoint t) {
  // Converts to the process's local zone; lt carries whole seconds, so a time ending in .900 still
  // prints its own second.
  const platform::LocalTime lt = platform::LocalAt(t);
  return Format("%04d-%02d-%02d %02d:%02d:%02d", lt.year, lt.month, lt.day, lt.hour, lt.minute,
                lt.second);
}

// Words joined by blanks, outer white space trimmed.
std::string joined(std::initializer_list<std::string_view> words) {
  // Empty words still get a blank before them, so an empty middle word leaves two blanks; only the
  // ends are trimmed, no-break spaces included.
  std::string out;
  bool first = true;
  for (std::string_view w : words) {
    if (!first) out += ' ';
    out += w;
    first = false;
  }
  return std::string(TrimUnicodeSpace(out));
}

}  // namespace

std::string FigureText(double v) {
  // Zero stands for a figure that was not set, so it prints "-".
  return v == 0 ? std::string("-") : Format("%g", v);
}

std::string FormatLog(const store::SignalLog& l) {
  const std::string at = localTime(l.Time);
  // With an empty side this is just the symbol, trimmed.
  const std::string trade = joined({l.Side, l.Symbol});
  if (l.Kind == "closed") {
    // A closed entry names the symbol alone, without the side, and rounds profit to two decimals.
    return Format("%s  closed position %d %s profit %.2f (%s)", at, l.Position, l.Symbol, l.Profit,
                  l.Reason);
  }
  if (l.Kind == "placed") {
    return Format("%s  placed #%d %s %s @ %s", at, l.Ticket, l.Message, trade, FigureText(l.Price));
  }
  if (l.Kind == "failed") return Format("%s  FAILED %s %s: %s", at, l.Source, trade, l.Message);
  if (l.Kind == "filled") {
    return Format("%s  filled #%d → position %d @ %s", at, l.Ticket, l.Position,
                  FigureText(l.Price));
  }
  if (l.Kind == "verdict") {
    std::string line = Format("%s  signal %s %s → %s", at, l.Source, trade, l.Message);
    if (!l.Reasons.empty()) {
      line += " (";
      for (std::size_t i = 0; i < l.Reasons.size(); ++i) {
        // Reasons are joined by "; " inside one pair of parentheses, which appear only when there
        // is at least one reason.
        line += (i == 0 ? "" : "; ") + l.Reasons[i];
      }
      line += ")";
    }
    return line;
  }
  if (l.Kind == "laddered") {
    return Format("%s  laddered position %d → sl %s %s", at, l.Position, FigureText(l.SL),
                  l.Message);
  }
  // Any other kind: the kind, then source, trade and message joined by blanks.
  return Format("%s  %s %s", at, l.Kind, joined({l.Source, trade, l.Message}));
}

Status CmdHistory(const std::vector<std::string>& args, Env& env) {
  CommandFlags f = Flags("history");
  std::int64_t* n = f.set->Int("n", 20, "number of events to show");
  KVN_RETURN_IF_ERROR(ParseFlags(*f.set, args, env));
  // The journal reads a limit below 1 as its own large default: refused here instead.
  if (*n < 1) return Errorf("history: -n %d is not a number of events (1 or more)", *n);
  KVN_ASSIGN_OR_RETURN(config::Config cfg, LoadConfigOrDefault(*f.config, env));
  const i18n::T t = Translator(cfg);
  const config::Profile profile = config::ActiveProfile(cfg);

  // A profile that never journalled has nothing to show; opening would create the folder
  // and the database, and this command changes no file.
  KVN_ASSIGN_OR_RETURN(std::filesystem::path folder, ProfileDir(env.data_dir, profile.key));
  // Checks only that a journal is there, without opening it, so an unused profile leaves the data
  // folder untouched.
  if (!store::JournalIn(folder, env.fs)) {
    env.out << t.S("history.empty") << "\n";
    return OkStatus();
  }
  const Context ctx = env.interrupt ? env.interrupt() : Context::Background();
  KVN_ASSIGN_OR_RETURN(std::unique_ptr<store::SignalStore> journal,
                       OpenSignals(ctx, env.data_dir, env.fs, env.clock, profile.key));
  std::vector<store::SignalLog> entries =
      journal->ActivityList(ctx, {.MinLevel = "info", .Limit = *n});
  if (entries.empty()) {
    env.out << t.S("history.empty") << "\n";
    return OkStatus();
  }
  env.out << t.S("history.header") << "\n";
  std::reverse(entries.begin(), entries.end());  // newest first from the journal
  for (const store::SignalLog& l : entries) env.out << FormatLog(l) << "\n";
  // Two default time points ask for the summary over all time.
  const store::Stats s = journal->StatsIn(ctx, TimePoint{}, TimePoint{});
  env.out << "\n"
          << Format("closed=%d wins=%d losses=%d net=%.2f", s.Closed, s.Wins, s.Losses, s.NetProfit)
          << "\n";
  // The journal's close status becomes the command's result, after everything has been printed.
  return journal->Close();
}

}  // namespace kvn::app
