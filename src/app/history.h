// `history`: the latest entries of the active profile's signal journal, one line each,
// oldest first, and the journal's win and loss summary. Read-only: a profile that has no
// journal yet is shown as empty without creating one.
//
// Called by the process entry (commands.cpp) on the caller's thread.
#pragma once

#include <string>
#include <vector>

#include "app/commands.h"
#include "base/result.h"
#include "store/records.h"

namespace kvn::app {

// `history [-config path] [-n count]`: loads the configuration (a missing file is the
// default one), opens the active profile's journal and prints "Recent trades:", the newest
// `-n` (20) entries of level info and above that do not belong to test signals, oldest
// first, then an empty line and "closed=%d wins=%d losses=%d net=%.2f" over all time; or
// "No trades recorded yet" when there are none. Errors: "history: -n %d is not a number of
// events (1 or more)"; the configuration's; the profile folder's and the journal's.
Status CmdHistory(const std::vector<std::string>& args, Env& env);

// One journal entry as a history line: the local time to the second ("2006-01-02
// 15:04:05"), two blanks, then the line of the entry's kind ("closed", "placed", "failed",
// "filled", "verdict", "laddered", or any other).
std::string FormatLog(const store::SignalLog& l);

// A price, stop or similar figure in the shortest general form (%g), or "-" for zero.
std::string FigureText(double v);

}  // namespace kvn::app
