#include "testing/fake_vendor/service.h"

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <array>

namespace kvn::fake_vendor {

using nlohmann::json;

namespace {

Reply unauthorised() {
  return Reply{401, R"({"message":"unauthenticated"})"};
}

Reply badRequest(std::string_view what) {
  return Reply{422, json{{"message", std::string(what)}}.dump()};
}

std::string hexSHA256(const std::string& s) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

std::string fromBase64(const std::string& t) {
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

bool FakeService::signedIn(const Received& r) const {
  std::optional<std::string> auth = r.Header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return false;
  return tokens_.contains(auth->substr(7));
}

void FakeService::Install(FakeVendor& v) {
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

  v.Handle("POST", "/api/app/reclaim", [this](const Received& r) -> Reply {
    json b = json::parse(r.body, nullptr, false);
    if (!b.is_object() || !b.contains("device_key") || !b["device_key"].is_string()) {
      return badRequest("device_key is required");
    }
    std::lock_guard lk(mu_);
    auto it = devices_.find(b["device_key"].get<std::string>());
    if (it == devices_.end()) return Reply{404, R"({"message":"unknown device"})"};
    if (it->second.empty()) return Reply{200, R"({"token":"","asked":false})"};
    tokens_.insert(it->second);
    return Reply{200, json{{"token", it->second}, {"license", json::parse(license_)}}.dump()};
  });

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

  v.Handle("GET", "/captcha", [this](const Received&) -> Reply {
    std::lock_guard lk(mu_);
    salt_ = "salt-" + std::to_string(captcha_answer_);
    std::string challenge = hexSHA256(salt_ + std::to_string(captcha_answer_));
    return Reply{200, json{{"salt", salt_}, {"challenge", challenge}, {"signature", "sig"}}.dump()};
  });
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

void FakeService::AddToken(std::string token) {
  std::lock_guard lk(mu_);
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
  captcha_answer_ = n;
}
std::vector<std::string> FakeService::Contacts() const {
  std::lock_guard lk(mu_);
  return contacts_;
}

}  // namespace kvn::fake_vendor
