// Validation: whether a configuration, or one profile's settings, may be used, and why
// not in words.
//
// Every check collects all the problems it finds, in a fixed order, and returns them
// together as one error (problems.h: a kvn::Error whose ValidationError detail holds the
// Problems; reach it with As<ValidationError>(err)). A check that finds nothing returns an
// ok Status. The rule sets live in risk_rules.h (a profile's risk settings) and
// listener_rules.h (listeners and their own limits); problems() runs both.
//
// Callers: loading and saving the configuration (Validate of Config), switching off
// invalid inactive profiles, the `validate` command and the profile supervisor (Validate
// of Shared), the window's settings save (Validate of Shared, then EditProblems, then
// Validate of Config).
//
// Threads: plain functions over the values they are given; no locks, any thread. Only
// Validate of Config changes its argument, and only to fill an empty bridge.link.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "config/problems.h"

namespace kvn::config {

// The whole configuration, in this order: bridge.link (an empty one is set to "pipe" in
// `cfg`; another value than "pipe" or "socket" ends the check at once with the plain error
// "bridge.link: %q is not pipe or socket", which is not a ValidationError), the profile
// set, bridge.listen, app.log_level, app.language, server.parse_mode, then problems() of
// the top-level settings when their trading switch is on, then problems() of every other
// profile whose trading is on, each marked with Profile = that profile's name and the Text
// "profile %q: <text>". Profiles with trading off are not checked.
Status Validate(Config& cfg);

// One profile's settings, whatever their trading switch says: exactly the problems of
// problems(s).
Status Validate(const Shared& s);
Status Validate(const Profile& p);

// The checks the settings page's save adds on top of Validate of Shared: the trailing-
// stop settings, max_legs_per_signal, and the TP jump limit and opposite-signals choice of
// the profile and of every listener override ("sources.<i>.override." paths).
Status EditProblems(const Shared& s);
Status EditProblems(const Profile& p);

// The problems of one profile's settings, possibly none, in order: the risk rules, the
// listener rules (against the profile's risk settings), symbols.mode and symbols.map.
std::vector<Problem> problems(const Shared& s);

// The rule shared by the profile and its listener overrides during an edit: a negative
// TP jump limit `jump` (Path prefix + "tp_max_jump") and an opposite-signals choice
// `opposite` outside the five choices and the empty text (Path prefix +
// "opposite_signals"). Zero to two problems.
std::vector<Problem> jumpAndOppositeProblems(std::string_view prefix, std::string_view opposite,
                                             double jump);

// The English label of a setting path: the label the listener-limit texts use for the
// limits ("Max daily loss" for risk.max_daily_loss, …), else the path itself. The settings
// page's own labels take over once its schema is read.
std::string EnglishLabel(std::string_view path);

// A problem worded as the window words it, in English: its Text when it has no Kind, else
// the kind's catalog text filled with EnglishLabel of Path (and of Other) and its Args,
// wrapped for its listener and its profile.
std::string EnglishWording(const Problem& p);

}  // namespace kvn::config
