// Listener routing: which listeners watch the same chat, which of them split it by
// instrument, which clash, and which read a given message; plus the small read-only
// helpers on a listener (label, topic test, resting minutes, alert source, repeats).
//
// Callers: the listening pipeline (ReadersOf for every arriving message), the Telegram
// client (SplitsWith when it decides which listener of a chat receives its messages),
// validation and the window (ChatClashes), and whoever handles a listener's messages,
// orders or alerts (Label, ReadsTopic, RestMinutes, IsTradingView, RepeatsAlerts).
//
// Every function here is pure: it reads only its arguments and the base-symbol table,
// which never changes, so all of them are safe from any number of threads at once.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace kvn::config {

// The comparison key of a chat text: trimmed, lower-cased; "@name" stays as it is,
// "-100<n>" and "<n>" both become "c<n>", "-<n>" becomes "g<n>", anything else "c" + text
// (an empty chat gives "c"). Only compared, never stored.
std::string ChatKey(std::string_view chat);

// True when either topic list is empty or they have a topic id in common (titles are not
// compared).
bool SharesTopics(const Source& a, const Source& b);

// Same chat key and overlapping topics. Neither `enabled` nor the platform is looked at.
bool SharesChat(const Source& a, const Source& b);

// True when the two listeners split a chat by instrument: two allow lists with no
// instrument in common, or an allow list all of whose instruments the other bans. Never
// when both have a usual symbol; two ban lists never split, and a listener with an empty
// allow list splits with nobody. Symmetric.
bool SplitsWith(const Source& a, const Source& b);

// SharesChat and not SplitsWith.
bool Clashes(const Source& a, const Source& b);

// One clash: `Listener` receives nothing of its chat because `ReadBy`, an earlier listener
// of the same chat and topics, takes the same signals.
struct ChatClash {
  Source Listener;
  Source ReadBy;
};

// The clashes among the top-level (active profile's) listeners, in listener order. Only
// enabled listeners of platform "telegram" with a non-blank chat take part; each is
// compared with the listeners admitted as readers before it, and the first reader it
// clashes with is named. Empty when nothing clashes.
std::vector<ChatClash> ChatClashes(const Config& cfg);

// The listeners that read a message of topic `topic` that arrived for `arrived`: `arrived`
// first (its own switch, platform and topics are not tested), then, in list order, every
// other enabled "telegram" listener of the same chat key that reads the topic and splits
// with every reader admitted before it. A listener with the same id as `arrived` is not
// repeated. Never empty.
std::vector<Source> ReadersOf(std::span<const Source> listeners, std::int64_t topic,
                              const Source& arrived);

// The listener's name, or its id when the name is empty.
std::string Label(const Source& s);

// True when the listener lists no topics or lists `topic`.
bool ReadsTopic(const Source& s, std::int64_t topic);

// Minutes a waiting order of the listener rests: limit_ttl_minutes when above 0, else 30.
std::int64_t RestMinutes(const Source& s);

// True when the platform is exactly "tradingview".
bool IsTradingView(const Source& s);

// True when alert_repeat is exactly "add": each repeated alert opens another trade.
bool RepeatsAlerts(const Source& s);

// The set of the non-empty base symbols of `names`.
std::set<std::string> symbolSet(std::span<const std::string> names);

}  // namespace kvn::config
