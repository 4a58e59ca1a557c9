#include "mt5/terminal.h"

#include "mt5/folders.h"
#include "platform/fs.h"
#include "platform/windows_folders.h"

namespace kvn::mt5 {

std::string Resolve(std::string_view setting) {
  if (setting == "off") return {};
  if (!setting.empty()) return std::string(setting);
  auto& fsys = platform::DefaultFS();
  for (const auto& dir : platform::ProgramFilesDirs()) {
    if (dir.empty()) continue;
    auto names = fsys.List(dir);
    if (!names.ok()) continue;
    for (const auto& name : *names) {
      const auto exe = dir / name / kTerminalExe;
      auto st = fsys.Stat(exe);
      if (st.ok() && !st->is_dir) return exe.string();
    }
  }
  return {};
}

}  // namespace kvn::mt5
