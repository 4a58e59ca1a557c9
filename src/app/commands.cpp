#include "app/commands.h"

#include "base/format.h"

namespace kvn::app {

std::string_view Version() {
  return KVN_VERSION;
}

namespace {
int Usage(std::ostream& err) {
  err << "usage: korvane <command>\n\ncommands:\n  version    print the program's version\n";
  return 2;
}
}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return Usage(err);
  const std::string& cmd = args[0];
  if (cmd == "version") {
    out << "korvane " << Version() << "\n";
    return 0;
  }
  err << Format("unknown command %q\n", cmd);
  return Usage(err);
}

}  // namespace kvn::app
