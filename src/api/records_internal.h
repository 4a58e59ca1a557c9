// Readers of records that more than one endpoint file of the api module reads (not for
// other modules).
#pragma once

#include <optional>
#include <string_view>

#include "api/account.h"
#include "api/json_internal.h"
#include "api/service.h"
#include "api/signin.h"

namespace kvn::api {

// The account-wide settings record (api/account.cpp).
Status ReadAccountSettings(const wire::json& v, AccountSettings& s);
// An update offer record (api/account.cpp).
Status ReadVersionInfo(const wire::json& v, VersionInfo& out);
// The `progression` member of an object text (api/service.cpp): none when absent or null.
Result<std::optional<Progression>> ReadProgressionMember(std::string_view object_text);
// A sign-in answer (api/status.cpp): `a` is `text` decoded, and must be an object.
Status ReadLoginResponse(std::string_view text, const wire::json& a, LoginResponse& out);

}  // namespace kvn::api
