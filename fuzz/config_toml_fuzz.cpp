// config.toml as the user or another program may have left it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/toml_io.h"
#include "config/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kvn::config::Config cfg;
  std::vector<std::string> unused;
  if (kvn::config::ReadToml(text, cfg, &unused).ok()) {
    (void)kvn::config::Validate(cfg);  // problems are values; only a crash matters here
    (void)kvn::config::WriteToml(cfg);
  }
  return 0;
}
