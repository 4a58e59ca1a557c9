// The program's own process.
#pragma once

namespace kvn::platform {

// This process's id.
int ProcessID();

}  // namespace kvn::platform
