// A test's local time zone: puts the process in a POSIX time zone while it lives and puts the
// earlier zone back after. Tests that read local time (history lines, record times) use it;
// it changes process-wide state, so tests holding one must not run beside other local-time
// readers in the same process.
#pragma once

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kvn::testzone {

class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace kvn::testzone
