// The service parser: reads messages through the vendor's parse service, via the profile's
// API client, and turns the service's readings into signals and follow-ups.
//
// Called by: the listening pipeline (one parser per running profile, when the parse mode is
// not "mock"), for live messages and dry runs. The profile runtime builds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "parse/parser.h"

namespace kvn::parse {

// Reads through the vendor's parse service. Implements every parser interface.
//
// Errors of the client (transport, HTTP status as api::APIError, api::ErrSessionExpired,
// an undecodable reading) are returned unchanged with no signals; nothing is retried here
// (the pipeline decides what to try again).
//
// Threads: may be called from any number of tasks at once; the client is shared. The
// follow-up and the note of a read are kept per calling thread, so LastFollowup and
// LastWhy, asked on the thread that read, give that read's values whatever other threads
// read meanwhile.
class Server final : public Parser,
                     public FollowupParser,
                     public WhyParser,
                     public DryParser,
                     public DryBatchParser {
 public:
  // The listener's usual symbol for a source id, when it has one; sent with every reading
  // of that source's messages. May be empty (no usual symbol is sent then).
  using UsualSymbol = std::function<std::optional<std::string>(std::string_view source_id)>;

  explicit Server(std::shared_ptr<api::Client> client, UsualSymbol usual_symbol = {});
  ~Server() override;

  // POST "/api/app/parse" with the text; the source id goes as the reading's source. The
  // readings become signals (see convertReadings in service.cpp):
  //  - SourceID = source_id, Raw = the message text, AI = the reading's own JSON text (cut
  //    by signal::CutAI), the reading's members copied;
  //  - a reading whose side is not exactly "buy" or "sell" is unusable with What "side"; a
  //    valid side with an empty symbol with What "symbol";
  //  - at least one usable reading: those signals, no error; only unusable readings: no
  //    signals and the first UnusableError; no readings: an empty list, no error.
  Result<std::vector<signal::Signal>> Parse(const Context& ctx, std::string_view source_id,
                                            std::string_view text) override;
  // The same with the dry run's id.
  Result<std::vector<signal::Signal>> ParseDry(const Context& ctx, std::string_view source_id,
                                               std::string_view text,
                                               std::int64_t dry_run_id) override;

  // The follow-up (converted: absent numbers become 0, nested instructions to any depth)
  // and the note of the latest Parse or ParseDry of the calling thread; none after a failed
  // read and before any read.
  std::optional<Followup> LastFollowup() override;
  std::optional<signal::Note> LastWhy() override;

  // One request for all texts (the client polls until the batch is done). A failure of the
  // request as a whole ("batch read: ..." included) is returned unchanged with no
  // readings. Otherwise one DryReading per text, in order: a reading with an error text has
  // Err with exactly that text and nothing else; any other has the conversion of its
  // signals (with that message's text) as Signals or Err, its Why and ParseID, and its
  // follow-up only when it has no signals at all. Batch reads leave LastFollowup and LastWhy
  // alone.
  Result<std::vector<DryReading>> ParseDryBatch(const Context& ctx, std::string_view source_id,
                                                std::span<const std::string> texts,
                                                std::int64_t dry_run_id) override;

 private:
  api::ReadingFields fieldsFor(std::string_view source_id) const;
  Result<std::vector<signal::Signal>> finish(Result<api::Reading> got, std::string_view source_id,
                                             std::string_view text);

  std::shared_ptr<api::Client> client_;
  UsualSymbol usual_symbol_;
  std::uint64_t serial_;  // tells this parser's per-thread records from other parsers'
};

// The service's follow-up record as the pipeline's: absent numbers become 0, nested
// instructions are converted; Side, Lots and PipPoints stay empty. Fails ("followup: then
// nested more than 63 levels") for "then" nested deeper than kMaxThenDepth.
Result<Followup> FollowupFrom(const api::ParsedFollowup& f);

// The service's note as the signal record's; fails only for an argument that is no JSON.
Result<signal::Note> NoteFrom(const api::Note& n);

}  // namespace kvn::parse
