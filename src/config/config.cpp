// Defaults of the configuration records, the held website defaults, and the small
// operations of [bridge] and [remote].

#include "config/config.h"

#include <atomic>

#include "base/numbers.h"
#include "config/fields.h"
#include "config/json_io.h"

namespace kvn::config {

namespace {

std::atomic<std::shared_ptr<const HeldDefaults>>& heldSlot() {
  static std::atomic<std::shared_ptr<const HeldDefaults>> slot;
  return slot;
}

}  // namespace

std::span<const std::string_view> SupportedLanguages() {
  return kSupportedLanguages;
}

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  std::string_view host, port;
  if (!hp.empty() && hp.front() == '[') {
    std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 >= hp.size() || hp[end + 1] != ':') return std::nullopt;  // missing port
    host = hp.substr(1, end - 1);
    port = hp.substr(end + 2);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    std::size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;  // missing port
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>(host, port);
}

std::int64_t Bridge::Port() const {
  auto hp = SplitHostPort(listen);
  if (!hp) return 0;
  auto n = ParseInt(hp->second);
  return n.ok() ? *n : 0;
}

void HoldDefaults(std::optional<HeldDefaults> held) {
  if (!held) {
    heldSlot().store(nullptr);
    return;
  }
  heldSlot().store(std::make_shared<const HeldDefaults>(std::move(*held)));
}

std::shared_ptr<const HeldDefaults> heldDefaults() {
  return heldSlot().load();
}

Shared codeDefaults() {
  Shared s;
  fields::ApplyDefaults(s);
  return s;
}

Shared defaultSettings() {
  Shared s = codeDefaults();
  if (auto held = heldDefaults()) {
    Shared over = s;
    // A held text that does not read is ignored: the code defaults stand.
    if (ReadJson(held->profile, over).ok()) s = std::move(over);
  }
  s.sources.clear();
  return s;
}

std::pair<Source, bool> defaultListener() {
  auto held = heldDefaults();
  if (!held) return {Source{}, false};
  Source s;
  // A held text that does not read is ignored: an empty record stands in its place.
  if (!ReadJson(held->listener, s).ok()) s = Source{};
  return {std::move(s), true};
}

Source newListenerDefaults() {
  Source s;
  fields::ApplyDefaults(s);
  return s;
}

Config Default() {
  Config c;
  fields::ApplyDefaults(c);
  Profile p;
  fields::ApplyDefaults(p);  // key "default", name "Default", empty mt5_path
  p.settings = defaultSettings();
  c.profiles = {p};
  // The top-level copies are the active (only) profile's settings.
  c.trading_enabled = p.settings.trading_enabled;
  c.risk = p.settings.risk;
  c.symbols = p.settings.symbols;
  c.sources = p.settings.sources;
  return c;
}

}  // namespace kvn::config
