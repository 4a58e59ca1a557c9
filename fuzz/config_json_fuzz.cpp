// Configuration JSON: the settings page's saves and another computer's settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "config/json_io.h"
#include "config/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kvn::config::Config cfg;
  if (kvn::config::ReadJson(text, cfg).ok()) {
    // Outcomes are values; only a crash or a sanitizer report matters here.
    (void)kvn::config::Validate(cfg);
    (void)kvn::config::WriteJson(cfg);
  }
  kvn::config::Shared shared = kvn::config::codeDefaults();
  if (kvn::config::ReadJson(text, shared).ok()) {
    (void)kvn::config::Validate(shared);
    (void)kvn::config::EditProblems(shared);
  }
  return 0;
}
