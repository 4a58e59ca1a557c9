// Whether the program runs under Wine. Read by the configuration (the remote switches are
// held on under Wine), the expert bridge, terminal management and the window, which adjust
// their own behaviour there.
#pragma once

#include <functional>
#include <mutex>

namespace kvn::wine {

// The Wine probe of this process (platform::ProbeWine), worked out once on first use; that
// answer holds for the life of the process. Safe from any thread.
bool Detected();

// Makes Detected() answer `detected` while this object lives, and the earlier answer
// again afterwards; for tests of code that behaves differently under Wine. Create and
// destroy it on the test's own thread, outside any concurrent use of Detected().
class ScopedOverride {
 public:
  explicit ScopedOverride(bool detected);
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;
  ~ScopedOverride();

 private:
  int previous_;
};

// Asks `ask` on the first call of Detected() only and keeps its answer. Detected() above is
// one of these over the platform's probe. Detected() is safe from any thread.
class Probe {
 public:
  explicit Probe(std::function<bool()> ask);
  bool Detected();

 private:
  std::function<bool()> ask_;
  std::once_flag once_;
  bool answer_ = false;  // written once under once_, read after it
};

}  // namespace kvn::wine
