// `test-signal`: proves the trading road from a typed signal to orders in MetaTrader 5
// without Telegram, the window or the vendor's parser. It opens the active profile's own
// bridge address, waits for the expert, reads the text with the built-in keyword reader,
// places each signal through a bare executor (nothing journalled, nothing published),
// prints the decision, its reasons and the orders placed, then lists the orders left
// resting and removes them unless -keep.
#pragma once

#include <string>
#include <vector>

#include "app/commands.h"

namespace kvn::app {

inline constexpr Duration kExpertWait = std::chrono::seconds(90);
inline constexpr Duration kExpertPoll = std::chrono::milliseconds(200);

Status CmdTestSignal(const std::vector<std::string>& args, Env& env);

}  // namespace kvn::app
