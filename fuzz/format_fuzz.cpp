// The formatter over any format text (catalog texts come from translators and files):
// the input is the format, its arguments a fixed mix of every kind.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;  // each verb may pad to a million bytes: keep runs quick
  const std::string_view format(reinterpret_cast<const char*>(data), size);
  const std::string out =
      kvn::Format(format, 7, -3, std::numeric_limits<std::int64_t>::max(), 1.5, "text",
                  std::string("more"), true, nullptr, kvn::Error("boom"), std::uint64_t{42},
                  std::numeric_limits<double>::quiet_NaN());
  // No verb gives more than the largest width and its argument, whatever the format says.
  if (out.size() > (size + 1) * 1'000'100) __builtin_trap();
  return 0;
}
