// The intake of taken-up arrivals: one bounded queue served by a fixed number of workers,
// so that a pick-up of hundreds of open arrivals never starts a thread per arrival.
//
// Owns: the queue of arrivals waiting to be handled, its workers and their root context.
// Called by: the supervisor, which hands `Offer` to TakeUpArrivals as its hand function and
// stops the intake when the profile stops.
//
// Threads: Offer, Stop and Drain may be called from any thread. `mu_` guards the queue,
// the count of handlings running and the stopped flag; it is never held while a handling
// runs. A handler that throws is logged and the worker goes on with the next arrival.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/task.h"
#include "listen/pipeline.h"
#include "store/records.h"

namespace kvn::listen {

// The message a taken-up arrival comes back as: caught up, received and connected now.
MessageRef CaughtUpRef(const store::Arrival& a, TimePoint now);

class Intake {
 public:
  using Handler = std::function<void(const Context& ctx, const store::Arrival& a)>;
  struct Options {
    int Workers = 8;                             // handlings at once, 1 .. 64
    std::size_t Capacity = 500;                  // arrivals waiting, 1 .. 10000
    Duration Limit = std::chrono::seconds(300);  // each handling's time
    const kvn::Clock* Clock = &SystemClock::Instance();
    log::Logger* Log = nullptr;  // none: the process logger
  };

  Intake(Handler handler, Options opt);
  // The handler of a pipeline: HandleArrival of the arrival as a caught-up message.
  static Handler For(Pipeline& p, std::function<TimePoint()> now);
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;
  ~Intake();

  // Queues the arrival; false (nothing queued) when the queue is full or stopped: the
  // arrival stays open in the inbox for the next pick-up.
  bool Offer(const store::Arrival& a);
  // Cancels the running handlings (as the app's ending does), drops what waits, and joins
  // the workers. Later offers are refused.
  void Stop();
  // Waits until nothing waits and nothing runs (for tests and an orderly stop).
  void Drain();

 private:
  void work();

  const Handler handler_;
  const int workers_;
  const std::size_t capacity_;
  const Duration limit_;
  const kvn::Clock& clock_;
  log::Logger& log_;
  Context root_;
  std::function<void()> cancel_;

  std::mutex mu_;
  std::condition_variable cv_;        // an arrival was queued, or the intake stopped
  std::condition_variable idle_cv_;   // a handling ended
  std::deque<store::Arrival> queue_;  // guarded by mu_
  int started_ = 0;                   // guarded by mu_: workers started so far
  int running_ = 0;                   // guarded by mu_: handlings under way
  bool stopped_ = false;              // guarded by mu_
  TaskGroup tasks_;
};

}  // namespace kvn::listen
