// The website's settings: the settings map, a profile and a listener, and the profile's
// settings built from them. The first byte picks the reader; the rest is the answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/schema.h"
#include "config/server_map.h"
#include "config/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto newer = [](std::string_view, std::string_view) { return false; };
  // Outcomes are values; only a crash or a sanitizer report matters here.
  switch (data[0] % 4) {
    case 0:
      if (auto m = kvn::config::ReadServerMap(text); m.ok()) {
        auto built = kvn::config::Built(*m, kvn::config::ServerProfile{}, "1.0", newer);
        if (built.ok()) (void)kvn::config::Validate(*built);
      }
      break;
    case 1:
      if (auto p = kvn::config::ReadServerProfile(text); p.ok()) {
        auto built = kvn::config::Built(kvn::config::ServerMap{}, *p, "1.0", newer);
        if (built.ok()) (void)kvn::config::Validate(*built);
      }
      break;
    case 2:
      if (auto l = kvn::config::ReadServerListener(text); l.ok()) {
        (void)kvn::config::WriteServerListener(*l);
      }
      break;
    default:
      (void)kvn::config::ReadSchema(text);
      break;
  }
  return 0;
}
