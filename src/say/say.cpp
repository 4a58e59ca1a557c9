/*
 * Turns an optional error into translated text, or an empty string when the error is absent or
 * matches nothing. Checks run from most to least specific: an MT5 fault keyed by its kind, then a
 * fixed table of known errors, then a reachability cause from the API, and last a bare network
 * failure.
 */
#include "say/say.h"

#include <array>
#include <string_view>

#include "api/errors.h"
#include "bridge/server.h"
#include "mt5/fault.h"

namespace kvn::say {

namespace {

// The fault kinds whose message carries the fault's cause.
bool withCause(std::string_view kind) {
  return kind == mt5::kCopy || kind == mt5::kSetup || kind == mt5::kLaunch;
}

struct Row {
  const kvn::Error* err;
  std::string_view key;
};

// The fixed failures, tried in this order; each key is rendered without arguments.
const std::array<Row, 11>& fixedRows() {
  static const std::array<Row, 11> rows{{
      {&bridge::ErrNoExpert, "refused.mt5_off"},
      {&bridge::ErrExpertGone, "err.mt5_dropped"},
      {&bridge::ErrOtherAccount, "err.account_held"},
      {&bridge::ErrExpertTooOld, "err.ea_old"},
      {&bridge::ErrNoAnswer, "err.mt5_timeout"},
      {&api::ErrSessionExpired, "err.session"},
      {&api::ErrTwoFactor, "err.two_factor"},
      {&api::ErrUnverified, "err.unverified"},
      {&api::ErrCodeShape, "err.code_shape"},
      {&api::ErrCodeNotAccepted, "err.code_not_accepted"},
      {&api::ErrTermsRequired, "err.terms"},
  }};
  return rows;
}

}  // namespace

std::string Error(const i18n::T& t, const std::optional<kvn::Error>& err) {
  if (!err) return "";
  if (const mt5::Fault* f = As<mt5::Fault>(*err)) {
    const std::string key = "mt5.err." + f->Kind;
    // Copy, setup and launch faults pass their cause text as an argument; other kinds render the
    // key alone.
    return withCause(f->Kind) ? t.S(key, f->CauseText()) : t.S(key);
  }
  for (const Row& r : fixedRows()) {
    // Rows are tried in table order and the first match wins.
    if (Is(*err, *r.err)) return t.S(r.key);
  }
  // An empty cause or "unknown" falls through to the network check.
  if (const std::string why = api::Why(err); !why.empty() && why != "unknown") {
    return t.S("err.reach." + why);
  }
  // An error recognized as an API error never gets the unreachable text, even when it also matches
  // a network error.
  if (As<api::APIError>(*err) == nullptr && As<api::NetError>(*err) != nullptr) {
    return t.S("err.unreachable");
  }
  return "";
}

}  // namespace kvn::say
