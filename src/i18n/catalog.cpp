// Decoding the message catalogs and reaching the built-in data.
//
// A catalog is decoded in one SAX pass so that a duplicate key is refused instead of being
// silently replaced by its last occurrence, as a plain JSON parse would do.
#include <nlohmann/json.hpp>

#include "i18n/embedded.h"
#include "i18n/translator.h"

namespace kvn::i18n {

namespace {

using json = nlohmann::json;

// Builds the catalog; any member that is not a text, any nesting and any duplicate key
// stops the parse with the reason in `failure`.
class CatalogSax : public nlohmann::json_sax<json> {
 public:
  Catalog catalog;
  std::optional<Error> failure;

  bool null() override { return notText(); }
  bool boolean(bool) override { return notText(); }
  bool number_integer(number_integer_t) override { return notText(); }
  bool number_unsigned(number_unsigned_t) override { return notText(); }
  bool number_float(number_float_t, const string_t&) override { return notText(); }
  bool binary(binary_t&) override { return notText(); }
  bool string(string_t& val) override {
    if (depth_ != 1 || !key_) return notText();
    catalog.emplace(std::move(*key_), std::move(val));
    key_.reset();
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ != 0) return notText();
    depth_ = 1;
    return true;
  }
  bool key(string_t& val) override {
    if (catalog.contains(val)) return fail(Errorf("duplicate key %q", val));
    key_ = std::move(val);
    return true;
  }
  bool end_object() override {
    depth_ = 0;
    return true;
  }
  bool start_array(std::size_t) override { return notText(); }
  bool end_array() override { return notText(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    return fail(Errorf("invalid JSON: %s", ex.what()));
  }

 private:
  bool notText() {
    if (depth_ == 0) return fail(Error("not a JSON object"));
    return fail(Errorf("key %q: not a text", key_.value_or("")));
  }
  bool fail(Error e) {
    if (!failure) failure = std::move(e);
    return false;
  }

  int depth_ = 0;
  std::optional<std::string> key_;
};

}  // namespace

Result<Catalog> DecodeCatalog(std::string_view text) {
  CatalogSax sax;
  try {
    bool ok = json::sax_parse(text.begin(), text.end(), &sax);
    if (!ok || sax.failure) return sax.failure.value_or(Error("invalid JSON"));
  } catch (const std::exception& ex) {
    return Errorf("invalid JSON: %s", ex.what());
  }
  return std::move(sax.catalog);
}

std::span<const std::string_view> Codes() {
  static const std::vector<std::string_view> codes = [] {
    std::vector<std::string_view> c;
    for (const auto& e : internal::EmbeddedCatalogs()) c.push_back(e.code);
    return c;
  }();
  return codes;
}

Result<std::string_view> EmbeddedCatalog(std::string_view code) {
  for (const auto& e : internal::EmbeddedCatalogs()) {
    if (e.code == code) return e.text;
  }
  return ErrNoCatalog;
}

std::string_view EmbeddedExplanations() {
  return internal::EmbeddedExplanationsText();
}

}  // namespace kvn::i18n
