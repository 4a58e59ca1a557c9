// The prefilter: does a chat message look like a trade call at all, before it is sent to
// the reader? And the test of a listener's left-out phrases.
//
// Owns: eight fixed word lists (trade words, side words and follow-up words, each as a
// word-start list, a whole-word list or a list for scripts written without spaces) and
// the nine expressions built from them and from three fixed patterns (instrument names, an
// instrument glued to its side, a price-like number). The expressions are compiled once,
// when the program starts, and are only read afterwards.
//
// Called by: the pipeline's message handling, for a message read for the first time and
// not on the user's request to read it anyway, and the dry run over a chat's past
// messages. The functions never read a listener's settings: the callers combine their
// answers with the settings (calls without numbers, the listener's own left-out phrases).
//
// Threads: pure functions of the text; any number of tasks may call them at once. The
// compiled expressions are shared read-only, with no lock.
//
// The word tests run on up to three forms of the text (`forms`): its NFC form, that form
// lower-cased by the Turkish and Azeri rules, and its NFKC form when that differs. The
// digit test looks at the text as received. A text that is not valid UTF-8 is tested as
// it stands.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::listen {

// True when the text looks like a trade call: it holds a decimal digit (any script), and
// some form of it holds a trade word, a trade word of a script without spaces or an
// instrument glued to its side, or an instrument name with at least two price-like
// numbers.
bool Prefilter(std::string_view text);

// True when the text is a call without any number: no decimal digit, at most 100
// characters (code points), and some form names an instrument and a side, or an
// instrument glued to its side.
bool BareCall(std::string_view text);

// Why a text that Prefilter turned away was turned away: "bare_call" when BareCall holds,
// else "no_number" when it has no decimal digit, else "no_trade_word". The catalog key of
// the user's line is "filter." followed by the word.
std::string PrefilterWhy(std::string_view text);

// True when some form of the text holds a follow-up word (close, move SL to BE, 平仓, ...).
// No digit is needed.
bool FollowupWord(std::string_view text);

// The first of `phrases` that the text holds, as it was given; empty when none. The text
// and each phrase are compared lower-cased, with every run of white space taken as one
// space and none at either end, as a plain substring ("vip" matches inside "vipers"). A
// phrase that is empty or only white space never matches.
std::string Excluded(std::string_view text, std::span<const std::string> phrases);

// The forms of the text that the word tests run on, in this order: NFC, the NFC text
// lower-cased by the Turkish and Azeri rules ("I" to "ı", "İ" to "i", every other
// character by its simple lower-case mapping), and the NFKC form of the NFC text when it
// differs from the NFC text. A text that is not valid UTF-8 gives itself and its
// lower-cased form.
std::vector<std::string> forms(std::string_view text);

// One fixed word list, for the tests that check what every list must hold.
struct WordList {
  std::string_view name;
  std::span<const std::string_view> words;
};
std::span<const WordList> prefilterWordLists();

}  // namespace kvn::listen
