// The keyword reader over any chat text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "parse/mock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kvn::parse::Mock reader;
  // Outcomes are values; only a crash or a sanitizer report matters here.
  (void)reader.Parse(kvn::Context::Background(), "fuzz", text);
  return 0;
}
