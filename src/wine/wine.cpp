/*
 * Answers whether the process runs under Wine by asking the platform probe once, unless a test
 * override is active.
 */
#include "wine/wine.h"

#include <atomic>
#include <utility>

#include "platform/wine.h"

namespace kvn::wine {
namespace {

// -1: no override; 0 or 1: the answer a test asked for.
std::atomic<int> overridden{-1};

}  // namespace

Probe::Probe(std::function<bool()> ask) : ask_(std::move(ask)) {}

bool Probe::Detected() {
  std::call_once(once_, [this] { answer_ = ask_(); });
  return answer_;
}

bool Detected() {
  // The override is read on every call, before the probe, so a test can switch the answer even
  // after the probe has run.
  if (int o = overridden.load(std::memory_order_acquire); o >= 0) return o == 1;
  static Probe probe(platform::ProbeWine);
  return probe.Detected();
}

// exchange returns the earlier value, so nested overrides restore in reverse order.
ScopedOverride::ScopedOverride(bool detected)
    : previous_(overridden.exchange(detected ? 1 : 0, std::memory_order_acq_rel)) {}

ScopedOverride::~ScopedOverride() {
  overridden.store(previous_, std::memory_order_release);
}

}  // namespace kvn::wine
