// The computer the program runs on: its host name and the operating system's own name.
//
// Used by the vendor service client for the device name and the system name it sends.
// Thread-safe: both calls only read from the system.
#pragma once

#include <string>

#include "base/result.h"

namespace kvn::platform {

// The computer's host name as the system reports it (untrimmed); an error when it cannot
// be read.
Result<std::string> HostName();

// The operating system's own name ("Linux" on Linux); an error when it cannot be read.
Result<std::string> OSName();

// The platform the program runs on as "<system>/<machine>" in lower case, with the usual
// short names ("linux/amd64", "linux/arm64"); "unknown" parts when they cannot be read.
std::string Platform();

}  // namespace kvn::platform
