/*
 * Implements the vendor's licence, device reclaim and pairing, sign-in and two-factor, browser
 * sign-in, event upload, error report and contact endpoints as functions installed on a
 * FakeVendor. Their state lives in FakeService fields under mu_, which most handlers take after
 * parsing the body. Test-side setters script accounts, tokens, codes and answers, and getters read
 * back what handlers recorded. Tokens come from newToken, AddToken or KnowDevice and are checked
 * by signedIn, and ownerOf also maps them to an account. Pairing runs MakeComputerCode, then
 * /api/app/pair, then AnswerPair, then /api/app/reclaim. Browser sign-in runs browser-login, then
 * BrowserSignedIn, then browser-login/token.
 */
#include "testing/fake_vendor/service.h"

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/base64.h"
#include "base/ids.h"

namespace kvn::fake_vendor {

using nlohmann::json;

namespace {

Reply unauthorised() {
  return Reply{401, R"({"message":"unauthenticated"})"};
}

// Validation failures answer 422 with the reason as the message.
Reply badRequest(std::string_view what) {
  return Reply{422, json{{"message", std::string(what)}}.dump()};
}

// The raw 32-byte digest, not hex. It is used as is by the S256 check and hex-encoded by
// hexSHA256.
std::string sha256(const std::string& s) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(d.data()), len);
}

std::string hexSHA256(const std::string& s) {
  std::string d = sha256(s);
  return HexEncode(std::span(reinterpret_cast<const std::uint8_t*>(d.data()), d.size()));
}

std::string fromBase64(const std::string& t) {
  // The buffer covers three bytes per four-character group. EVP_DecodeBlock's count includes a
  // zero byte for each padding '=', so those are trimmed: a last group ending "==" counts 3 and
  // keeps 1. A negative count yields "", which then fails JSON parsing in the caller.
  std::string out(3 * (t.size() / 4) + 3, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  if (n < 0) return "";
  std::size_t len = static_cast<std::size_t>(n);
  if (t.ends_with("=="))
    len -= 2;
  else if (t.ends_with("="))
    len -= 1;
  out.resize(len);
  return out;
}

}  // namespace

// The caller must hold mu_. The token is the text after the 7 characters of "Bearer ".
bool FakeService::signedIn(const Received& r) const {
  std::optional<std::string> auth = r.Header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return false;
  return tokens_.contains(auth->substr(7));
}

void FakeService::Install(FakeVendor& v) {
  // An X-KVN-Profile header must name a profile added with AddProfile. A POST must carry a
  // "profiles" array, but its contents are not inspected. Both methods answer with license_ text
  // unchanged.
  auto license = [this](const Received& r) -> Reply {
    std::lock_guard lk(mu_);
    if (!signedIn(r)) return unauthorised();
    if (std::optional<std::string> p = r.Header("X-KVN-Profile")) {
      if (!profiles_.contains(std::stoll(*p)))
        return Reply{404, R"({"message":"no such profile"})"};
    }
    if (r.method == "POST") {
      json b = json::parse(r.body, nullptr, false);
      if (!b.is_object() || !b.contains("profiles") || !b["profiles"].is_array()) {
        return badRequest("profiles must be a list");
      }
    }
    return Reply{200, license_};
  };
  v.Handle("GET", "/api/app/license", license);
  v.Handle("POST", "/api/app/license", license);

  // A pending pairing for the key takes precedence over a known device. While waiting, it answers
  // asked true with no token. Once answered, the entry is erased, so the outcome is given once:
  // declined gives asked false, and accepted gives a new token for the pairing's email. Otherwise
  // a known device with an empty token answers asked false, and any other device token is made
  // valid again.
  v.Handle("POST", "/api/app/reclaim", [this](const Received& r) -> Reply {
    json b = json::parse(r.body, nullptr, false);
    if (!b.is_object() || !b.contains("device_key") || !b["device_key"].is_string()) {
      return badRequest("device_key is required");
    }
    std::lock_guard lk(mu_);
    if (auto a = asking_.find(b["device_key"].get<std::string>()); a != asking_.end()) {
      Asking ask = a->second;
      if (ask.state == Asking::State::kWaiting) return Reply{200, R"({"token":"","asked":true})"};
      asking_.erase(a);
      if (ask.state == Asking::State::kDeclined) {
        return Reply{200, R"({"token":"","asked":false})"};
      }
      return Reply{200,
                   json{{"token", newToken(ask.email)}, {"license", json::parse(license_)}}.dump()};
    }
    auto it = devices_.find(b["device_key"].get<std::string>());
    if (it == devices_.end()) return Reply{404, R"({"message":"unknown device"})"};
    if (it->second.empty()) return Reply{200, R"({"token":"","asked":false})"};
    tokens_.insert(it->second);
    return Reply{200, json{{"token", it->second}, {"license", json::parse(license_)}}.dump()};
  });

  installSignIn(v);

  // uploads_ counts before the refusal check, so refused attempts are counted too. take_ caps how
  // many events one request stores, and a negative value means no cap. ack is the highest stored
  // seq, or 0 if none was stored. Example: with take_ 2 and seqs 5, 6, 7, the first two are stored
  // and ack is 6. Events stored before a malformed one stay stored.
  v.Handle("POST", "/api/app/live/events", [this](const Received& r) -> Reply {
    std::lock_guard lk(mu_);
    if (!signedIn(r)) return unauthorised();
    ++uploads_;
    if (refuse_events_) return Reply{503, R"({"message":"busy"})"};
    json b = json::parse(r.body, nullptr, false);
    if (!b.is_object() || !b.contains("events") || !b["events"].is_array()) {
      return badRequest("events must be a list");
    }
    std::int64_t ack = 0;
    int taken = 0;
    for (const json& e : b["events"]) {
      if (take_ >= 0 && taken >= take_) break;
      if (!e.is_object() || !e.contains("seq") || !e["seq"].is_number_integer() ||
          !e.contains("type") || !e.contains("at") || !e.contains("data")) {
        return badRequest("an event lacks seq, type, at or data");
      }
      Event got;
      got.seq = e["seq"].get<std::int64_t>();
      if (e.contains("profile")) got.profile = e["profile"].get<std::int64_t>();
      got.type = e["type"].get<std::string>();
      got.at = e["at"].get<std::string>();
      got.data = e["data"].dump();
      events_.push_back(std::move(got));
      ack = std::max(ack, events_.back().seq);
      ++taken;
    }
    return Reply{200, json{{"ack", ack}}.dump()};
  });

  v.Handle("POST", "/api/app/errors", [this](const Received& r) -> Reply {
    std::lock_guard lk(mu_);
    if (!signedIn(r)) return unauthorised();
    json b = json::parse(r.body, nullptr, false);
    if (!b.is_object() || !b.contains("component") || !b.contains("message")) {
      return badRequest("component and message are required");
    }
    reports_.push_back(r.body);
    return Reply{200, R"({"ok":true})"};
  });

  // The salt is derived from the configured answer, and the challenge is the hex SHA-256 of salt
  // plus answer. The client must find the number that reproduces that digest.
  v.Handle("GET", "/captcha", [this](const Received&) -> Reply {
    std::lock_guard lk(mu_);
    salt_ = "salt-" + std::to_string(captcha_answer_);
    std::string challenge = hexSHA256(salt_ + std::to_string(captcha_answer_));
    return Reply{200, json{{"salt", salt_}, {"challenge", challenge}, {"signature", "sig"}}.dump()};
  });
  // "captcha" is Base64 of a JSON object. Its salt must equal the one last issued, and the digest
  // of salt plus its "number" must equal its "challenge" member.
  v.Handle("POST", "/api/app/contact", [this](const Received& r) -> Reply {
    json b = json::parse(r.body, nullptr, false);
    if (!b.is_object() || !b.contains("captcha") || !b["captcha"].is_string()) {
      return badRequest("captcha is required");
    }
    json proof = json::parse(fromBase64(b["captcha"].get<std::string>()), nullptr, false);
    std::lock_guard lk(mu_);
    if (!proof.is_object() || !proof.contains("number") || !proof.contains("salt") ||
        proof["salt"] != salt_ ||
        hexSHA256(salt_ + std::to_string(proof["number"].get<std::int64_t>())) !=
            proof.value("challenge", "")) {
      return badRequest("the captcha is not solved");
    }
    contacts_.push_back(r.body);
    return Reply{200, R"({"message":"thanks, we will write back"})"};
  });
}

// The caller must hold mu_. A token counts only when it is both owned and still valid, so tokens
// from AddToken, which have no owner, and tokens removed by DropToken get 401 from the two-factor
// endpoints.
FakeService::Account* FakeService::ownerOf(const Received& r) {
  std::optional<std::string> auth = r.Header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return nullptr;
  auto o = owners_.find(auth->substr(7));
  if (o == owners_.end() || !tokens_.contains(o->first)) return nullptr;
  auto a = accounts_.find(o->second);
  return a == accounts_.end() ? nullptr : &a->second;
}

std::string FakeService::newToken(const std::string& email) {
  // The caller must hold mu_. The counter keeps tokens unique even for one email: the first token
  // for a@b is "tok-1-a@b".
  std::string token = "tok-" + std::to_string(++tokens_made_) + "-" + email;
  tokens_.insert(token);
  owners_[token] = email;
  return token;
}

namespace {

// The text member `key` of a request body, or nullopt when absent or not text.
std::optional<std::string> textOf(const json& b, const char* key) {
  if (!b.is_object() || !b.contains(key) || !b[key].is_string()) return std::nullopt;
  return b[key].get<std::string>();
}

// Checks only length and alphabet, with no padding allowed. Forty-three characters is the unpadded
// base64url length of a 32-byte digest.
bool urlSafeBase64Of(const std::string& s, std::size_t len) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

bool lowerHex(const std::string& s, std::size_t len) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

// two_factor_required is always false here, since this answer means the sign-in is complete.
Reply signedInAnswer(const std::string& token, const std::string& license) {
  return Reply{
      200, json{{"token", token}, {"license", json::parse(license)}, {"two_factor_required", false}}
               .dump()};
}

}  // namespace

void FakeService::installSignIn(FakeVendor& v) {
  // A wrong email and a wrong password get the same 401. With two-factor on, a missing or empty
  // code gets 200 with an empty token and the flag set, while a wrong code gets 422.
  v.Handle("POST", "/api/app/login", [this](const Received& r) -> Reply {
    json b = json::parse(r.body, nullptr, false);
    std::optional<std::string> email = textOf(b, "email"), password = textOf(b, "password");
    if (!email || !password) return badRequest("email and password are required");
    std::lock_guard lk(mu_);
    auto a = accounts_.find(*email);
    if (a == accounts_.end() || a->second.password != *password) {
      return Reply{401, R"({"message":"wrong email or password"})"};
    }
    if (a->second.two_factor) {
      std::optional<std::string> code = textOf(b, "code");
      if (!code || code->empty()) {
        return Reply{200, R"({"token":"","two_factor_required":true})"};
      }
      if (*code != a->second.code) return badRequest("the two-factor code is not right");
    }
    return signedInAnswer(newToken(*email), license_);
  });

  v.Handle("POST", "/api/app/logout", [this](const Received& r) -> Reply {
    std::lock_guard lk(mu_);
    if (!signedIn(r)) return unauthorised();
    // The header is known to be present, because signedIn just checked it.
    std::string token = r.Header("Authorization")->substr(7);
    tokens_.erase(token);
    owners_.erase(token);
    return Reply{200, R"({"message":"signed out"})"};
  });

  v.Handle("GET", "/api/app/2fa", [this](const Received& r) -> Reply {
    std::lock_guard lk(mu_);
    Account* a = ownerOf(r);
    if (a == nullptr) return unauthorised();
    return Reply{200, json{{"enabled", a->two_factor}, {"pending", a->pending}}.dump()};
  });
  v.Handle("POST", "/api/app/2fa/enable", [this](const Received& r) -> Reply {
    std::lock_guard lk(mu_);
    Account* a = ownerOf(r);
    if (a == nullptr) return unauthorised();
    if (a->two_factor) return badRequest("two-factor sign-in is on already");
    // Enabling only marks the set-up pending. It takes a confirm with the account's code to turn
    // two-factor sign-in on.
    a->pending = true;
    return Reply{200, json{{"qr_svg", R"(<svg xmlns="http://www.w3.org/2000/svg"></svg>)"},
                           {"key", "JBSWY3DPEHPK3PXP"},
                           {"recovery_codes", {"rc-one", "rc-two"}}}
                          .dump()};
  });
  v.Handle("POST", "/api/app/2fa/confirm", [this](const Received& r) -> Reply {
    json b = json::parse(r.body, nullptr, false);
    std::lock_guard lk(mu_);
    Account* a = ownerOf(r);
    if (a == nullptr) return unauthorised();
    if (!a->pending) return badRequest("there is no two-factor set-up to confirm");
    // When "code" is absent, the empty optional never equals the account's code, so the request
    // fails.
    if (textOf(b, "code") != a->code) return badRequest("the two-factor code is not right");
    a->pending = false;
    a->two_factor = true;
    return Reply{200, R"({"message":"two-factor sign-in is on"})"};
  });
  v.Handle("POST", "/api/app/2fa/disable", [this](const Received& r) -> Reply {
    json b = json::parse(r.body, nullptr, false);
    std::lock_guard lk(mu_);
    Account* a = ownerOf(r);
    if (a == nullptr) return unauthorised();
    // The password is checked before the state and the code, so a wrong password is reported
    // first.
    if (textOf(b, "password") != a->password) return badRequest("the password is not right");
    if (!a->two_factor) return badRequest("two-factor sign-in is off");
    if (textOf(b, "code") != a->code) return badRequest("the two-factor code is not right");
    a->two_factor = false;
    return Reply{200, R"({"message":"two-factor sign-in is off"})"};
  });

  // v is captured by reference and must outlive the handler. Attempt ids count from 1 by the
  // list's size. The port is range-checked and stored, but not used here.
  v.Handle("POST", "/api/app/browser-login", [this, &v](const Received& r) -> Reply {
    json b = json::parse(r.body, nullptr, false);
    std::optional<std::string> challenge = textOf(b, "challenge");
    if (!challenge || !urlSafeBase64Of(*challenge, 43)) {
      return badRequest("the challenge is not an S256 challenge");
    }
    if (!b.contains("port") || !b["port"].is_number_integer() ||
        b["port"].get<std::int64_t>() < 1 || b["port"].get<std::int64_t>() > 65535) {
      return badRequest("the port is not a port");
    }
    std::lock_guard lk(mu_);
    BrowserAttempt at;
    at.id = "att-" + std::to_string(attempts_.size() + 1);
    at.challenge = *challenge;
    at.port = b["port"].get<std::int64_t>();
    attempts_.push_back(at);
    return Reply{
        200,
        json{{"id", at.id}, {"url", v.BaseURL() + "/sign-in/browser?attempt=" + at.id}}.dump()};
  });
  v.Handle("POST", "/api/app/browser-login/token", [this](const Received& r) -> Reply {
    json b = json::parse(r.body, nullptr, false);
    std::optional<std::string> id = textOf(b, "id"), code = textOf(b, "code"),
                               verifier = textOf(b, "verifier");
    if (!id || !code || !verifier) return badRequest("id, code and verifier are required");
    std::lock_guard lk(mu_);
    auto at = std::find_if(attempts_.begin(), attempts_.end(),
                           [&](const BrowserAttempt& a) { return a.id == *id; });
    if (at == attempts_.end()) return Reply{404, R"({"message":"no such sign-in attempt"})"};
    // The code stays empty until BrowserSignedIn sets it, so an exchange before the browser step
    // fails.
    if (at->code.empty() || at->spent || *code != at->code) {
      return badRequest("the sign-in code is not valid");
    }
    at->spent = true;  // a code is good for one exchange, whatever its outcome
    // The S256 check: the base64url of SHA-256 of the verifier must equal the stored challenge.
    // exchanges_ counts only successful exchanges.
    if (Base64URLEncode(sha256(*verifier)) != at->challenge)
      return badRequest("the verifier does not match");
    ++exchanges_;
    return signedInAnswer(newToken(at->email), license_);
  });

  v.Handle("POST", "/api/app/pair", [this](const Received& r) -> Reply {
    json b = json::parse(r.body, nullptr, false);
    std::optional<std::string> proof = textOf(b, "proof"), key = textOf(b, "device_key");
    // The proof must be 64 lowercase hex characters, the form hexSHA256 produces in
    // MakeComputerCode.
    if (!proof || !lowerHex(*proof, 64)) return badRequest("the proof is not a digest");
    if (!key || key->size() < 32) return badRequest("device_key is required");
    std::lock_guard lk(mu_);
    auto c = codes_.find(*proof);
    if (c == codes_.end()) return Reply{401, R"({"message":"this code is not known or was used"})"};
    asking_[*key] = Asking{c->second, Asking::State::kWaiting};
    // Erased once used, so a second pairing with the same code gets 401.
    codes_.erase(c);
    json out{{"minutes", pair_minutes_}};
    // "wait" appears only when SetPairAnswer gave JSON text for it.
    if (!pair_wait_.empty()) out["wait"] = json::parse(pair_wait_);
    return Reply{200, out.dump()};
  });
}

void FakeService::AddAccount(std::string email, std::string password, std::string two_factor_code) {
  std::lock_guard lk(mu_);
  // operator[] creates the account or updates it. With no two-factor code, two-factor sign-in is
  // off, and a default code is stored for a later set-up to be confirmed with.
  Account& a = accounts_[std::move(email)];
  a.password = std::move(password);
  a.two_factor = !two_factor_code.empty();
  a.code = two_factor_code.empty() ? "000000" : std::move(two_factor_code);
}
void FakeService::SetTwoFactorCode(const std::string& email, std::string code) {
  std::lock_guard lk(mu_);
  // An unknown email gets a new account with an empty password.
  accounts_[email].code = std::move(code);
}
bool FakeService::TwoFactorOn(const std::string& email) const {
  std::lock_guard lk(mu_);
  auto a = accounts_.find(email);
  return a != accounts_.end() && a->second.two_factor;
}
std::vector<FakeService::BrowserAttempt> FakeService::BrowserAttempts() const {
  std::lock_guard lk(mu_);
  return attempts_;
}
// Returns the code the browser step would hand back, "code-" plus the id, or "" for an unknown id.
std::string FakeService::BrowserSignedIn(const std::string& id, const std::string& email) {
  std::lock_guard lk(mu_);
  for (BrowserAttempt& a : attempts_) {
    if (a.id != id) continue;
    a.email = email;
    a.code = "code-" + id;
    return a.code;
  }
  return "";
}
int FakeService::Exchanges() const {
  std::lock_guard lk(mu_);
  return exchanges_;
}
void FakeService::MakeComputerCode(const std::string& label, const std::string& code,
                                   std::string email) {
  std::lock_guard lk(mu_);
  // Keyed by the digest of label plus code, which is the proof the pairing request must send.
  codes_[hexSHA256(label + code)] = std::move(email);
}
void FakeService::SetPairAnswer(std::int64_t minutes, std::string wait_json) {
  std::lock_guard lk(mu_);
  pair_minutes_ = minutes;
  pair_wait_ = std::move(wait_json);
}
void FakeService::AnswerPair(const std::string& device_key, bool accept) {
  std::lock_guard lk(mu_);
  auto a = asking_.find(device_key);
  // Unknown device keys are ignored.
  if (a == asking_.end()) return;
  a->second.state = accept ? Asking::State::kAccepted : Asking::State::kDeclined;
}
bool FakeService::TokenValid(const std::string& token) const {
  std::lock_guard lk(mu_);
  return tokens_.contains(token);
}

void FakeService::AddToken(std::string token) {
  std::lock_guard lk(mu_);
  // Valid for signedIn checks, but without an owner, so the two-factor endpoints answer 401 to it.
  tokens_.insert(std::move(token));
}
void FakeService::DropToken(const std::string& token) {
  std::lock_guard lk(mu_);
  tokens_.erase(token);
}
void FakeService::AddProfile(std::int64_t id) {
  std::lock_guard lk(mu_);
  profiles_.insert(id);
}
void FakeService::SetLicense(std::string json_object) {
  std::lock_guard lk(mu_);
  license_ = std::move(json_object);
}
void FakeService::KnowDevice(std::string key, std::string token) {
  std::lock_guard lk(mu_);
  devices_[std::move(key)] = std::move(token);
}
void FakeService::RefuseEvents(bool refuse) {
  std::lock_guard lk(mu_);
  refuse_events_ = refuse;
}
// A negative value means no limit per upload.
void FakeService::TakeAtMost(int take) {
  std::lock_guard lk(mu_);
  take_ = take;
}
std::vector<FakeService::Event> FakeService::Events() const {
  std::lock_guard lk(mu_);
  return events_;
}
int FakeService::Uploads() const {
  std::lock_guard lk(mu_);
  return uploads_;
}
std::vector<std::string> FakeService::Reports() const {
  std::lock_guard lk(mu_);
  return reports_;
}
void FakeService::CaptchaAnswer(std::int64_t n) {
  std::lock_guard lk(mu_);
  // Takes effect at the next /captcha, which derives a fresh salt from this answer.
  captcha_answer_ = n;
}
std::vector<std::string> FakeService::Contacts() const {
  std::lock_guard lk(mu_);
  return contacts_;
}

}  // namespace kvn::fake_vendor
