// The account, live-link and support endpoints of the fake vendor service, answering as
// the real service does: the session token is checked on every signed-in path (401
// without a known one), a status check for an unknown website profile is a 404, a banned
// account says so in its status, reclaim knows only the device keys it was told, uploaded
// events are acknowledged up to the highest one taken, error reports are kept, and the
// contact form's proof of work is checked. Sign-in works as on the service: a wrong
// password is a 401, an account with a second factor asks for its code and refuses
// another, sign-out revokes the token, a browser sign-in's code is spent by its first
// exchange and the exchange checks the S256 verifier, and a computer code is taken once
// and then waits for the website's user to accept or decline the computer.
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

  // --- sign-in ---

  // An account that signs in with this password. With a second-factor code the second
  // factor is on: a sign-in without a code is asked for one, one with another code is
  // refused.
  void AddAccount(std::string email, std::string password, std::string two_factor_code = "");
  // The code the account's authenticator shows now (sign-in, confirming and turning off).
  void SetTwoFactorCode(const std::string& email, std::string code);
  // Whether the account's second factor is on.
  bool TwoFactorOn(const std::string& email) const;

  // A browser sign-in attempt as the program started it.
  struct BrowserAttempt {
    std::string id;
    std::string challenge;
    std::int64_t port = 0;
    std::string code;  // "" until the website signed somebody in
    std::string email;
    bool spent = false;
  };
  std::vector<BrowserAttempt> BrowserAttempts() const;
  // The website signs `email` in for attempt `id`: the code the browser brings to the
  // program's loopback page ("" for an unknown attempt).
  std::string BrowserSignedIn(const std::string& id, const std::string& email);
  // Token exchanges that gave a token.
  int Exchanges() const;

  // A computer code made in the website's account area for `email`: the service expects
  // the SHA-256 of `label` followed by the code's 12 characters (written as normalised).
  void MakeComputerCode(const std::string& label, const std::string& code, std::string email);
  // What the pairing answer says: its minutes and the JSON object text of its `wait`
  // ("" for none).
  void SetPairAnswer(std::int64_t minutes, std::string wait_json);
  // The website's user accepts or declines the computer whose request waits.
  void AnswerPair(const std::string& device_key, bool accept);

  // Whether signed-in endpoints accept the token now.
  bool TokenValid(const std::string& token) const;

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
  // The account behind a signed-in request's token, or nullptr.  mu_ held.
  struct Account;
  Account* ownerOf(const Received& r);
  std::string newToken(const std::string& email);  // mu_ held
  void installSignIn(FakeVendor& v);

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

  struct Account {
    std::string password;
    std::string code;  // the authenticator's code now
    bool two_factor = false;
    bool pending = false;
  };
  std::map<std::string, Account> accounts_;    // by e-mail
  std::map<std::string, std::string> owners_;  // token -> e-mail
  std::vector<BrowserAttempt> attempts_;
  int exchanges_ = 0;
  int tokens_made_ = 0;
  std::map<std::string, std::string> codes_;  // proof -> e-mail, until taken
  std::int64_t pair_minutes_ = 10;
  std::string pair_wait_;
  struct Asking {
    std::string email;
    enum class State { kWaiting, kAccepted, kDeclined } state = State::kWaiting;
  };
  std::map<std::string, Asking> asking_;  // device key -> request
};

}  // namespace kvn::fake_vendor
