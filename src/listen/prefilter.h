// The prefilter: whether a chat message looks like a trade call before it is sent to the
// reader, and the test of a listener's excluded phrases.
//
// Pure functions of the text over fixed word lists, compiled once; safe from any thread.
// Called by the message handling (HandleMsg) and the dry run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvn::listen {

// True when the text looks like a trade call: a number and a trade word.
bool Prefilter(std::string_view text);
// True when the text is a call without any number: an instrument and a side.
bool BareCall(std::string_view text);
// Why a text was turned away: one word, which callers prefix with "filter.".
std::string PrefilterWhy(std::string_view text);
// True when the text holds a follow-up word.
bool FollowupWord(std::string_view text);
// The first of the phrases that the text holds, as it was given; empty when none.
std::string Excluded(std::string_view text, const std::vector<std::string>& phrases);

}  // namespace kvn::listen
