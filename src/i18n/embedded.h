// The built-in data of the translator. The definitions are generated at build time by
// embed_locales.py from locales/<code>.json and locales/explanations.json.
#pragma once

#include <span>
#include <string_view>

namespace kvn::i18n::internal {

struct EmbeddedFile {
  std::string_view code;  // the language code, e.g. "pt-BR"
  std::string_view text;  // the catalog's JSON text, byte for byte
};

// Every built-in catalog, English first.
std::span<const EmbeddedFile> EmbeddedCatalogs();

// The explanations' JSON text, byte for byte.
std::string_view EmbeddedExplanationsText();

}  // namespace kvn::i18n::internal
