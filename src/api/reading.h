// The records of the reading endpoints: what the vendor's parsing service returns for a
// message (signals, a follow-up, why nothing was read), batched dry-run readings, the
// server side of dry runs and the webhook hand-over.
//
// JSON members that hold "any JSON value" are carried as their JSON text (Raw, Note's
// args, a dry-run report's summary and results) so that this header needs no JSON
// library; the reading's own code turns them into and out of the wire form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace kvn::api {

// One catalog key with its arguments, handed on unchanged.
struct Note {
  std::string key;
  std::vector<std::string> args;  // each argument as its JSON text, in order
};

// A take-profit that the reader left out of a signal.
struct DroppedTP {
  std::int64_t n = 0;  // the take-profit's number in the message
  double price = 0;
};

// One signal as the reading service returns it, normalised (see Parse).
struct ParsedSignal {
  std::string symbol;
  std::string side;
  std::optional<double> entry;
  std::optional<double> sl;
  std::vector<double> tps;
  std::optional<double> sl_percent;
  std::vector<double> tp_percents;
  std::optional<double> entry_low;
  std::optional<double> entry_high;
  std::optional<double> sl_pips;
  std::vector<double> tp_pips;
  bool runner = false;
  bool analysis = false;
  std::vector<DroppedTP> dropped_tps;
  std::vector<Note> notes;

  // Not on the wire: the reading's id and the signal object's exact JSON text.
  std::int64_t ParseID = 0;
  std::string Raw;
};

// A message that manages earlier signals.
struct ParsedFollowup {
  std::string action;
  std::string symbol;
  std::optional<double> price;
  std::optional<double> pips;
  std::optional<double> fraction;
  std::vector<ParsedFollowup> then;

  std::int64_t ParseID = 0;  // not on the wire
};

// What one single reading gave: its signals, its follow-up and why nothing was read.
struct Reading {
  std::vector<ParsedSignal> Signals;
  std::optional<ParsedFollowup> Followup;
  std::optional<Note> Why;
};

// One message's result in a batched reading.
struct BatchReading {
  std::vector<ParsedSignal> Signals;
  std::optional<ParsedFollowup> Followup;  // its ParseID is left 0
  std::int64_t ParseID = 0;
  std::optional<Note> Why;
  std::string Error;
};

// The values every reading body carries besides the text: the listener's usual symbol
// (when the caller has one, possibly empty; sent trimmed) and the id of the source the
// message came from (sent when not empty).
struct ReadingFields {
  std::optional<std::string> usual_symbol;
  std::string source;
};

// `fields` with the usual symbol set, trimmed of surrounding white space.
ReadingFields WithUsualSymbol(ReadingFields fields, std::string_view symbol);

// A user's report that a message was read wrongly. Object members are JSON texts, left
// out when empty (also when "{}" or "null").
struct Correction {
  std::string text;
  std::string kind;
  std::string parsed;    // JSON object text
  std::string proposed;  // JSON object text
  std::string note;
  std::string signal_id;
  std::string context;  // JSON object text
  std::string log;
};

// The service's answer to a correction.
struct Reported {
  std::string ticket;
  std::int64_t ticket_id = 0;
};

// A started server-side dry run.
struct DryRunInfo {
  std::int64_t id = 0;
  std::int64_t budget = 0;  // how many messages the run may read
};

// A finished dry run.
struct DryRunReport {
  std::string status;
  std::int64_t messages = 0;
  std::string summary;  // JSON text; left out when empty or "null"
  std::string results;  // JSON text; left out when empty (no text)
  std::string error;    // left out when empty
};

struct HookMeta {
  std::int64_t id = 0;        // the chat message id
  std::int64_t reply_to = 0;  // left out when zero
  std::optional<TimePoint> posted_at;
  std::optional<TimePoint> edited_at;
  std::optional<TimePoint> deleted_at;
  std::string text;                 // left out when empty
  std::vector<std::uint8_t> image;  // standard Base64 on the wire; left out when empty
};

struct HookPrice {
  std::string symbol;
  double bid = 0;
  double ask = 0;
  std::int64_t digits = 0;
};

// A message handed to the website's webhook.
struct HookMessage {
  std::string source;
  std::int64_t parse_id = 0;  // left out when zero
  std::string media;          // left out when empty
  HookMeta message;
  std::optional<HookPrice> price;
};

// What a reading for a webhook found.
struct HookReading {
  std::int64_t ParseID = 0;
  std::string Symbol;
  bool Signal = false;  // read as a signal rather than a follow-up
};

}  // namespace kvn::api
