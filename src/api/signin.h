// The records of the sign-in requests: the answer every sign-in gives (LoginResponse, also
// the core of the reclaim answer), the two-factor status and set-up, the browser sign-in's
// start answer and the answer to a computer-code request.
//
// The operations are methods of Client (api/client.h, implemented in api/signin.cpp): one
// request each, keeping no state but the session token they set or clear. The flows that
// need the live hub and a loopback server (browser sign-in, waiting for a computer-code
// answer) are in signin/signin.h. May be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/status.h"
#include "base/clock.h"

namespace kvn::api {

// What every sign-in answers: the new session token ("" when no sign-in happened), the
// account status and whether a second factor is still needed.
struct LoginResponse {
  std::string token;
  License license;
  bool two_factor_required = false;
};

struct TwoFactorStatus {
  bool enabled = false;
  bool pending = false;
};

// What the window shows while the user sets up a second factor.
struct TwoFactorSetup {
  std::string qr_svg;  // SVG markup of a QR code
  std::string key;
  std::vector<std::string> recovery_codes;
};

// The browser sign-in's start answer: the attempt's id and the address the browser opens.
struct BrowserStart {
  std::string id;
  std::string url;
};

// The answer to a computer-code request: how long it waits for the website's answer and,
// optionally, the hub line on which that answer is announced.
struct PairAnswer {
  std::int64_t minutes = 0;
  struct Wait {
    std::string hub, param, topic, token;
    TimePoint expires_at{};  // the zero time point when none was given
  };
  std::optional<Wait> wait;
};

}  // namespace kvn::api
