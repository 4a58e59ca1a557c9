// JSON helpers of the api module's own .cpp files (not for other modules): encoding a
// request body, decoding an answer, and reading members with their types checked.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kvn::api::wire {

using nlohmann::json;

// The compact JSON text of v; an encoding failure (such as text that is not UTF-8) is
// returned as an error.
Result<std::string> Encode(const json& v);
// Parses a whole JSON text. Refused before parsing: a text that begins with a UTF-8
// byte-order mark, and one nested deeper than 128 levels, where each dot of a member name
// counts as a level.
Result<json> Decode(std::string_view text);
// Parses a JSON text that must be an object (the answer of an endpoint that ignores it).
Status DecodeObject(std::string_view text);
// Parses a JSON text that must be an object, and gives it.
Result<json> AnswerObject(std::string_view text);

// Member readers: an absent member or a JSON null leaves `out` as it is; a member of the
// wrong type is an error naming the key.
Status Read(const json& obj, std::string_view key, std::string& out);
Status Read(const json& obj, std::string_view key, std::int64_t& out);
Status Read(const json& obj, std::string_view key, bool& out);
Status Read(const json& obj, std::string_view key, std::optional<double>& out);
Status Read(const json& obj, std::string_view key, double& out);
Status Read(const json& obj, std::string_view key, std::vector<double>& out);

// The exact text of every element of a JSON array text, in order; the array text must
// be well formed (it comes from a text the JSON parser accepted).
std::vector<std::string_view> RawElements(std::string_view array_text);
// The exact text of the member `key` of a JSON object text (the last one when the key
// repeats), or nullopt.
std::optional<std::string_view> RawMember(std::string_view object_text, std::string_view key);

// Standard Base64 with padding, and its reader (white space is not allowed; an invalid
// text is an error).
std::string Base64(std::string_view bytes);
Result<std::string> FromBase64(std::string_view text);

}  // namespace kvn::api::wire
