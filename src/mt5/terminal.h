// Terminal processes and windows: which terminal64.exe a profile uses, whether it runs,
// starting and stopping it, and what its windows show.
//
// Every public operation takes the profile's MetaTrader path setting unchanged and
// resolves it first: "" finds an installed terminal, "off" means the profile uses none,
// anything else is the path itself. Stateless: each call looks at the machine afresh; the
// window walk (Look) is serialised by one process-wide lock. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kvn::mt5 {

// The terminal path of a path setting: the setting itself; for "" the first
// <Program Files>/<folder>/terminal64.exe in name order of the folders, trying the
// native Program Files folder first; "" for "off" and when nothing is installed.
std::string Resolve(std::string_view setting);

}  // namespace kvn::mt5
