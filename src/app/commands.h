// The command line: picks a command by its first word and runs it.
//
// Called by main(); tests call Run with their own streams.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::app {

// The program's version text ("0.1.0").
std::string_view Version();

// Runs the command named by args[0] (args exclude the program's own name). Returns the
// process exit code.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kvn::app
