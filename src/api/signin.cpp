// The sign-in requests: password sign-in, sign-out, the two-factor calls, the browser
// sign-in's start and token exchange, and the computer-code request.
#include "api/signin.h"

#include "api/client.h"
#include "api/client_shared.h"
#include "api/device.h"
#include "api/json_internal.h"
#include "api/records_internal.h"
#include "base/log.h"

namespace kvn::api {

using wire::json;

namespace {

// Adds the device fields when a device key can be had.
void addDevice(json& body, const std::string& key) {
  // An empty key means none could be had, since DeviceKeyNow gives "" without a data directory or
  // on failure; both device fields are then left out rather than sent with an empty key.
  if (key.empty()) return;
  body["device_key"] = key;
  body["device_name"] = DeviceName();
}

// Used where the answer's content is not needed: the text only passes through wire::DecodeObject,
// and nothing from it is kept.
Status ignoreAnswer(std::string_view text) {
  return wire::DecodeObject(text);
}

}  // namespace

// The key is read again from the data directory on each call, through the shared filesystem. A
// failure is logged as a warning and becomes "", so the sign-in goes ahead without device fields
// instead of failing.
std::string Client::DeviceKeyNow() const {
  if (shared_->data_dir.empty()) return "";
  Result<std::string> key = DeviceKey(*shared_->fs, shared_->data_dir);
  if (!key.ok()) {
    log::Warn("device key unavailable", {{"err", key.error()}});
    return "";
  }
  return *key;
}

Result<License> Client::Login(const Context& ctx, std::string_view email, std::string_view password,
                              std::string_view code, std::optional<bool> move) {
  json body{{"email", std::string(email)}, {"password", std::string(password)}};
  // An empty code means none was given, so the first attempt's body has no `code` and the service
  // can ask for one.
  if (!code.empty()) body["code"] = std::string(code);
  // Both nullopt and false leave `move` out; only true sends it.
  if (move.value_or(false)) body["move"] = true;
  addDevice(body, DeviceKeyNow());
  KVN_ASSIGN_OR_RETURN(std::string text, wire::Encode(body));
  LoginResponse got;
  // Transport errors and errors from ReadLoginResponse return here, before the client's token is
  // touched.
  KVN_RETURN_IF_ERROR(call(ctx, "POST", "/api/app/login", text, [&](std::string_view t) -> Status {
    KVN_ASSIGN_OR_RETURN(json a, wire::Decode(t));
    return ReadLoginResponse(t, a, got);
  }));
  // This is checked before the token, so an answer asking for a second factor gives ErrTwoFactor
  // and the current token stays as it was.
  if (got.two_factor_required) return ErrTwoFactor;
  // An answer without a token signs nobody in: it must not read as a success.
  if (got.token.empty()) return ErrNoSignIn;
  // The only place the token is replaced; every failing path keeps the earlier one.
  SetToken(std::move(got.token));
  return std::move(got.license);
}

Status Client::Logout(const Context& ctx) {
  // The request must go out before the token is cleared, because the service revokes the token the
  // request carries.
  Status st = call(ctx, "POST", "/api/app/logout", "{}", ignoreAnswer);
  // Cleared whatever the request's outcome, so a sign-out without a network still forgets the
  // session locally; the request's status is still returned.
  SetToken("");
  return st;
}

Result<api::TwoFactorStatus> Client::TwoFactorStatus(const Context& ctx) {
  api::TwoFactorStatus out;
  KVN_RETURN_IF_ERROR(
      call(ctx, "GET", "/api/app/2fa", std::nullopt, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
        KVN_RETURN_IF_ERROR(wire::Read(a, "enabled", out.enabled));
        return wire::Read(a, "pending", out.pending);
      }));
  return out;
}

Result<TwoFactorSetup> Client::TwoFactorEnable(const Context& ctx) {
  TwoFactorSetup out;
  KVN_RETURN_IF_ERROR(
      call(ctx, "POST", "/api/app/2fa/enable", "{}", [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
        KVN_RETURN_IF_ERROR(wire::Read(a, "qr_svg", out.qr_svg));
        KVN_RETURN_IF_ERROR(wire::Read(a, "key", out.key));
        // `recovery_codes` may be missing or null, which leaves the list empty. A value that is
        // not a list, or any element that is not text, fails the whole answer.
        auto codes = a.find("recovery_codes");
        if (codes == a.end() || codes->is_null()) return OkStatus();
        if (!codes->is_array()) {
          return Errorf("json: member %q is %s, not a list", "recovery_codes", codes->type_name());
        }
        for (const json& c : *codes) {
          if (!c.is_string()) {
            return Errorf("json: member %q holds %s, not text", "recovery_codes", c.type_name());
          }
          out.recovery_codes.push_back(c.get<std::string>());
        }
        return OkStatus();
      }));
  return out;
}

Status Client::TwoFactorConfirm(const Context& ctx, std::string_view code) {
  KVN_ASSIGN_OR_RETURN(std::string body, wire::Encode(json{{"code", std::string(code)}}));
  // No reader is given, so the result comes from call alone and nothing from the answer is kept.
  return call(ctx, "POST", "/api/app/2fa/confirm", body, {});
}

Status Client::TwoFactorDisable(const Context& ctx, std::string_view password,
                                std::string_view code) {
  KVN_ASSIGN_OR_RETURN(std::string body, wire::Encode(json{{"password", std::string(password)},
                                                           {"code", std::string(code)}}));
  return call(ctx, "POST", "/api/app/2fa/disable", body, {});
}

Result<BrowserStart> Client::BrowserLoginStart(const Context& ctx, std::string_view challenge,
                                               int port) {
  // `challenge` and `port` go as given, and the device fields are added exactly as in Login.
  json body{{"challenge", std::string(challenge)}, {"port", port}};
  addDevice(body, DeviceKeyNow());
  KVN_ASSIGN_OR_RETURN(std::string text, wire::Encode(body));
  BrowserStart out;
  KVN_RETURN_IF_ERROR(
      call(ctx, "POST", "/api/app/browser-login", text, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
        KVN_RETURN_IF_ERROR(wire::Read(a, "id", out.id));
        return wire::Read(a, "url", out.url);
      }));
  // Without an id no loopback request can ever match, and without an address the user has
  // nowhere to sign in.
  if (out.id.empty()) return bad("POST", "/api/app/browser-login", "no attempt id", std::nullopt);
  if (out.url.empty()) return bad("POST", "/api/app/browser-login", "no address", std::nullopt);
  return out;
}

// Unlike Login, this neither checks two_factor_required nor requires a token, and it does not set
// the client's token: the whole answer goes back to the caller.
Result<LoginResponse> Client::BrowserLoginToken(const Context& ctx, std::string_view id,
                                                std::string_view code, std::string_view verifier) {
  KVN_ASSIGN_OR_RETURN(std::string body, wire::Encode(json{{"id", std::string(id)},
                                                           {"code", std::string(code)},
                                                           {"verifier", std::string(verifier)}}));
  LoginResponse out;
  KVN_RETURN_IF_ERROR(
      call(ctx, "POST", "/api/app/browser-login/token", body, [&](std::string_view t) -> Status {
        KVN_ASSIGN_OR_RETURN(json a, wire::Decode(t));
        return ReadLoginResponse(t, a, out);
      }));
  return out;
}

Result<PairAnswer> Client::PairRequest(const Context& ctx, std::string_view proof,
                                       std::string_view device_key, std::string_view device_name) {
  // The device key and name come from the caller, not from DeviceKeyNow.
  KVN_ASSIGN_OR_RETURN(std::string body,
                       wire::Encode(json{{"proof", std::string(proof)},
                                         {"device_key", std::string(device_key)},
                                         {"device_name", std::string(device_name)}}));
  PairAnswer out;
  KVN_RETURN_IF_ERROR(call(ctx, "POST", "/api/app/pair", body, [&](std::string_view t) -> Status {
    KVN_ASSIGN_OR_RETURN(json a, wire::AnswerObject(t));
    KVN_RETURN_IF_ERROR(wire::Read(a, "minutes", out.minutes));
    // `wait` may be missing or null, which leaves out.wait empty; any other value that is not an
    // object fails the answer.
    auto w = a.find("wait");
    if (w == a.end() || w->is_null()) return OkStatus();
    if (!w->is_object()) {
      return Errorf("json: member %q is %s, not an object", "wait", w->type_name());
    }
    PairAnswer::Wait& wait = out.wait.emplace();
    KVN_RETURN_IF_ERROR(wire::Read(*w, "hub", wait.hub));
    KVN_RETURN_IF_ERROR(wire::Read(*w, "param", wait.param));
    KVN_RETURN_IF_ERROR(wire::Read(*w, "topic", wait.topic));
    KVN_RETURN_IF_ERROR(wire::Read(*w, "token", wait.token));
    std::string expires;
    KVN_RETURN_IF_ERROR(wire::Read(*w, "expires_at", expires));
    // An empty or missing expires_at keeps the zero time point; any other text must parse as RFC
    // 3339 or the answer fails.
    if (!expires.empty()) {
      std::optional<TimePoint> at = ParseRFC3339(expires);
      if (!at) return Errorf("json: member %q is no time: %q", "expires_at", expires);
      wait.expires_at = *at;
    }
    return OkStatus();
  }));
  return out;
}

}  // namespace kvn::api
