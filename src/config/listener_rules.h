// The rules a profile's listeners must satisfy: identity, platform, chat and topics, the
// choices of mode, entry, deviation and limit handling, and the listener's risk override,
// whose own limits are held against the profile's (capProblems) and whose own values must
// not bring in risk settings the profile itself could not hold (riskProblems on the
// profile's risk with the override laid over it).
//
// Callers: problems() of a profile's settings (validate.h), right after the profile's own
// risk rules. Pure functions of their arguments; safe from any number of threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/problems.h"

namespace kvn::config {

// The problems of the listeners of `s`, checked against the profile's risk settings
// `profile`: listener by listener in list order, within a listener in the order of its
// rules. A listener's own problems carry Where = its display name (its name, or its id when
// the name is empty) and an English Text that begins with its label "source[i] (id)";
// most have no Path or Kind (they are shown as their English text). The problems of
// capProblems carry no Where (the display name is their first argument).
std::vector<Problem> sourceProblems(const Shared& s, const Risk& profile);

// The own limits of override `o` of the listener called `name`, held against the
// profile's risk settings `profile`: an own limit of 0 or less ("own_zero"), an own limit
// above the profile's ("own_over"; some limits are compared only while the profile's is
// above 0), an own daily line above 100 while the profile's line is a percent
// ("own_percent"), and an own loss counting that is not "net" or "losses" ("invalid").
// Every problem has Path (the profile key the limit mirrors), Kind, Args beginning with
// `name`, and no Where.
std::vector<Problem> capProblems(std::string_view name, const RiskOverride& o, const Risk& profile);

// The English label that the listener-limit texts give the limit at `path`
// ("Max daily loss" for "risk.max_daily_loss"); empty for any other path.
std::string_view LimitLabel(std::string_view path);

// A number in plain decimal notation with the fewest digits that read back (5, 2.5, 0.1,
// 1000000): how the listener-limit texts show own and profile values.
std::string PlainNumber(double v);

}  // namespace kvn::config
