// Whether the program runs under Wine, asked of the system.
//
// Under Windows the answer is whether ntdll.dll, loaded from the system folder only,
// exports wine_get_version. A native Linux process is never under Wine.
//
// Each call asks the system again; callers that need one answer for the life of the
// process keep it (wine::Detected). Safe from any thread.
#pragma once

namespace kvn::platform {

bool ProbeWine();

}  // namespace kvn::platform
