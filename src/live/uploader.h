// kvn::live::Uploader: the background task that drains the live outbox to the vendor's
// service (see live/outbox.h). Filled in field by field by its creator; runs as the task
// "live-uploader" until the run context ends.
//
// A pass sends up to Batch entries in sequence order and deletes only what the service
// acknowledged, and never beyond the highest sequence number sent in that pass. Failures
// back off 1, 2, 4 … 32, then 60 seconds, each wait cut short by a new entry; the first
// failure of a run and the recovery are logged once.
//
// Concurrency: one task runs Run; the hooks are called on it, without any lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "api/service.h"
#include "base/clock.h"
#include "base/context.h"
#include "live/outbox.h"

namespace kvn::live {

using Wire = api::Wire;

inline const Error ErrNoneConfirmed = Error::Fixed("the server confirmed none of the events sent");

// The wait after a failed pass that followed a wait of `previous` (0 after a success):
// twice it, at least 1 s and at most 60 s.
Duration Backoff(Duration previous);

struct Uploader {
  Outbox* Out = nullptr;
  // Sends the entries within the given (20-second) context; gives the acknowledged
  // sequence number. The program entry fills it with Client::PostLiveEvents.
  std::function<Result<std::int64_t>(const Context&, const std::vector<Wire>&)> Send;
  // The website's profile id for a local profile key (0 for none).
  std::function<std::int64_t(std::string_view)> ProfileID;
  int Batch = 0;       // 0 or less: 200
  Duration Settle{0};  // 0 or less: 150 ms
  Duration Idle{0};    // 0 or less: 30 s

  // Runs until ctx ends.
  void Run(const Context& ctx);
  // Uploads pass after pass until a pass finds less than a full batch or a step fails.
  Status flush(const Context& ctx, int batch);
};

}  // namespace kvn::live
