// The built-in keyword reader: parse mode "mock" and the command-line test command. It
// reads a fixed keyword grammar without any service, so a signal's whole road can run
// offline:
//
//   <side> [stop|limit] <symbol> [entry|@ <price or lo-hi band>] [sl <value>] [tp <values>]
//
// Side words: long/buy, short/sell. Values are comma-separated numbers; "1%" is a
// percentage, "20pips", "20pip" or "20p" a pip distance, anything else a price. A message
// may hold several signals, each starting at a side word.
//
// Mock implements Parser only (no follow-ups, no notes), holds no state and may be called
// from any number of tasks at once.
#pragma once

#include "parse/parser.h"

namespace kvn::parse {

// The most signals one message may give the keyword reader.
inline constexpr std::size_t kMaxMockSignals = 100;

class Mock final : public Parser {
 public:
  // The signals of the message in text order; no signal and no error is a valid answer.
  // Each signal has SourceID, Symbol (upper case), Side, Raw (the whole text) and what its
  // keywords give; TPs ascending for a buy, descending for a sell; TPPercents and TPPips
  // ascending. One failing signal fails the whole message, with a text beginning
  // "mock parse: ":
  //   "mock parse: %q without a value"                (a keyword as the signal's last word)
  //   "mock parse: %s: %w" around "%q is not a percent", "%q is not a pip distance",
  //                        "%q is not a number", "%q holds no numbers"
  //   "mock parse: entry must be a price or a lo-hi band"
  //   "mock parse: more than 100 signals in one message"  (kMaxMockSignals)
  // The context is not used.
  Result<std::vector<signal::Signal>> Parse(const Context& ctx, std::string_view source_id,
                                            std::string_view text) override;
};

}  // namespace kvn::parse
