// The interrupt and terminate signals of the process (Ctrl+C, a service stop).
#pragma once

#include "base/context.h"

namespace kvn::platform {

// A context that is cancelled when the process receives SIGINT or SIGTERM. The first call
// installs the handlers (the signals then no longer end the process on their own) and a
// watcher thread that lives as long as the process; later calls give the same context.
Context InterruptContext();

}  // namespace kvn::platform
