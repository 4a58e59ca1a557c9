// A signal's and a follow-up's JSON, as another computer or an alert sends them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parse/parser.h"
#include "signal/signal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Outcomes are values; only a crash or a sanitizer report matters here.
  if (auto s = kvn::signal::SignalFromJSON(text); s.ok()) (void)kvn::signal::SignalToJSON(*s);
  if (auto f = kvn::parse::FollowupFromJSON(text); f.ok()) (void)kvn::parse::FollowupToJSON(*f);
  if (auto n = kvn::signal::NoteFromJSON(text); n.ok()) (void)kvn::signal::NoteToJSON(*n);
  return 0;
}
