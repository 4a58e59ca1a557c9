// The expert's lines and the records read from them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "wire/msg.h"
#include "wire/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace w = kvn::wire;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto m = w::Decode(line);
  if (!m.ok()) return 0;
  // Outcomes are values; only a crash or a sanitizer report matters here.
  (void)w::ParseAccount(*m, kvn::TimePoint{});
  (void)w::ParseSpec(*m);
  (void)w::ParseTick(*m);
  (void)w::PositionRows(*m, "positions");
  (void)w::PositionRows(*m, "count");
  (void)w::OrderRows(*m, "orders");
  (void)w::OrderRows(*m, "count");
  (void)w::BarRows(*m);
  (void)w::SymbolRows(*m);
  return 0;
}
