// Keeping descriptors that libraries open out of the programs we start.
//
// Our own descriptors are opened close-on-exec where they are made; this is for sockets
// that a library opens itself and hands to a callback (libcurl's socket-option hook).
#pragma once

#include <cstdint>

#include "base/result.h"

namespace kvn::platform {

// Marks an open socket so that programs started later do not inherit it.
Status SetNoInherit(std::uintptr_t socket);

}  // namespace kvn::platform
