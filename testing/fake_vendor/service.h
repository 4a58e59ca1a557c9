// The account, live-link and support endpoints of the fake vendor service, answering as
// the real service does: the session token is checked on every signed-in path (401
// without a known one), a status check for an unknown website profile is a 404, a banned
// account says so in its status, reclaim knows only the device keys it was told, uploaded
// events are acknowledged up to the highest one taken, error reports are kept, and the
// contact form's proof of work is checked.
//
// Installs its handlers on a FakeVendor (Install) and keeps what it received; scripted
// answers set with FakeVendor::Answer on other paths stay as they are.
//
// Thread-safe: the handlers run on the server's threads, tests read from theirs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/fake_vendor/fake_vendor.h"

namespace kvn::fake_vendor {

class FakeService {
 public:
  struct Event {
    std::int64_t seq = 0;
    std::optional<std::int64_t> profile;
    std::string type;
    std::string at;
    std::string data;  // the JSON text as received (compact)
  };

  // Puts the handlers on `v`.
  void Install(FakeVendor& v);

  // A token the service accepts.
  void AddToken(std::string token);
  void DropToken(const std::string& token);
  // The website profiles the account has (a status check naming another is a 404).
  void AddProfile(std::int64_t id);
  // The account-status answer's members (a JSON object text); "status" decides a ban.
  void SetLicense(std::string json_object);
  // A device key that reclaim knows, and the token it gives ("" for "not signed back in").
  void KnowDevice(std::string key, std::string token);

  // Uploads: while refusing, the endpoint answers 503; at most `take` events of each
  // upload are taken (all when negative), in order.
  void RefuseEvents(bool refuse);
  void TakeAtMost(int take);
  std::vector<Event> Events() const;
  int Uploads() const;

  // Error reports as received (their JSON texts).
  std::vector<std::string> Reports() const;

  // The contact form: the captcha's answer number the next challenge is made for.
  void CaptchaAnswer(std::int64_t n);
  std::vector<std::string> Contacts() const;

 private:
  bool signedIn(const Received& r) const;

  mutable std::mutex mu_;  // guards every member
  std::set<std::string> tokens_;
  std::set<std::int64_t> profiles_;
  std::string license_ = "{}";
  std::map<std::string, std::string> devices_;
  bool refuse_events_ = false;
  int take_ = -1;
  std::vector<Event> events_;
  int uploads_ = 0;
  std::vector<std::string> reports_;
  std::int64_t captcha_answer_ = 1000;
  std::string salt_;
  std::vector<std::string> contacts_;
};

}  // namespace kvn::fake_vendor
