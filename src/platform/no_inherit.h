// Keeping descriptors that libraries open out of the programs we start.
//
// Our own descriptors are opened close-on-exec where they are made. Libraries get the
// same: OpenNoInheritSocket serves libcurl's open-socket hook, and every socket pair the
// process makes (libcurl's wake-up pair and name-lookup pair among them) is made
// close-on-exec by this layer, so no descriptor is inheritable even for a moment.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace kvn::platform {

// Marks an open socket so that programs started later do not inherit it.
Status SetNoInherit(std::uintptr_t socket);

// Opens a socket (the system's address family, type and protocol numbers) that programs
// started later do not inherit, from its creation on. Gives the descriptor or the
// system's error.
Result<std::intptr_t> OpenNoInheritSocket(int family, int type, int protocol);

}  // namespace kvn::platform
