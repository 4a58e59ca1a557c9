// The wording of known errors: a failure the program knows becomes a sentence for the user
// in the user's language; any other failure gives the empty text, and the caller shows the
// error's own text instead.
//
// Knows: a terminal-management Fault (mt5), the fixed failures of the expert bridge and
// of the vendor service client, and a failed connection to the vendor's service.
//
// Callers: the listening pipeline's wording of trade errors (after its own hints), the
// window's wording of errors in local API answers and of terminal jobs, the sign-in with a
// computer code and the update check. A caller that needs the English form beside it
// renders it through the translator's Say.
//
// Pure: no state, no lock; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "i18n/translator.h"

namespace kvn::say {

// The catalog message for `err` rendered with t.S, or "" when `err` is absent or not a
// known failure. The first rule that applies:
//  1. a Fault of terminal management anywhere in the chain: "mt5.err." + its kind, with
//     the fault's cause as the argument for the kinds copy, setup and launch;
//  2. a fixed failure of the bridge or the service client, found by identity at any depth,
//     in a fixed order (the bridge's first);
//  3. a failed connection to the service: "err.reach." + api::Why's code (not for "" or
//     "unknown");
//  4. not an answer of the service but a request that failed on its way: "err.unreachable".
std::string Error(const i18n::T& t, const std::optional<kvn::Error>& err);

}  // namespace kvn::say
