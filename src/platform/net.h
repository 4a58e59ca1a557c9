// Network probes.
#pragma once

#include <functional>
#include <string_view>

namespace kvn::platform {

// Whether a TCP listener can be opened on `host` and `port` right now: opens one (with
// address reuse, as the program's own listeners do), closes it at once and answers true
// when opening succeeded. Any failure (port in use, host that does not resolve or is not
// this machine's, no permission, a port outside 1..65535) answers false.
//
// `host` is a name or a numeric address, an IPv6 one with or without brackets
// ("127.0.0.1", "::1", "[::1]", "localhost"); an empty host means every local address.
// A name is resolved and the first address it gives is tried. Safe from any thread.
bool PortFree(std::string_view host, int port);

// The probe as a function value, for callers that hold it so that tests can replace it.
using PortProbe = std::function<bool(std::string_view host, int port)>;

}  // namespace kvn::platform
