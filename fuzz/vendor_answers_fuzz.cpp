// The vendor's answers, through the vendor client's own readers only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace w = kvn::api::wire;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Outcomes are values; only a crash or a sanitizer report matters here.
  (void)w::DecodeObject(text);
  if (auto v = w::Decode(text); v.ok() && v->is_object()) {
    std::string s;
    std::int64_t i = 0;
    bool b = false;
    std::optional<double> o;
    double d = 0;
    std::vector<double> list;
    for (const char* key : {"signals", "error", "id", "then", "price", "tps"}) {
      (void)w::Read(*v, key, s);
      (void)w::Read(*v, key, i);
      (void)w::Read(*v, key, b);
      (void)w::Read(*v, key, o);
      (void)w::Read(*v, key, d);
      (void)w::Read(*v, key, list);
    }
    (void)w::Encode(*v);
    (void)w::RawMember(text, "signals");  // the raw readers take only accepted text
  } else if (v.ok() && v->is_array()) {
    for (std::string_view e : w::RawElements(text)) {
      if (!e.empty() && e.front() == '{') (void)w::RawMember(e, "signals");
    }
  }
  return 0;
}
