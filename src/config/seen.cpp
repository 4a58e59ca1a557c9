// The marker files of the settings page: the acknowledged shape, the synced mark and the
// last seen announcement of moved defaults.
#include "config/seen.h"
#include "base/json_depth.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/numbers.h"

namespace kvn::config {

namespace {

using Json = nlohmann::json;

// An unresolved folder and a failed read both read as absent; the cause is dropped.
std::optional<std::string> readMarker(platform::FileSystem& fsys, const DataDir& dir,
                                      const char* name) {
  if (!dir.ok()) return std::nullopt;
  auto data = fsys.ReadFile(*dir / name);
  if (!data.ok()) return std::nullopt;
  return std::move(*data);
}

// An unresolved folder returns the resolver's own error unchanged; otherwise the write goes
// through WriteOwnerOnly.
Status writeMarker(platform::FileSystem& fsys, const DataDir& dir, const char* name,
                   std::string_view data) {
  if (!dir.ok()) return dir.error();
  return platform::WriteOwnerOnly(fsys, *dir / name, data);
}

}  // namespace

std::optional<Shape> SeenSettings(platform::FileSystem& fsys, const DataDir& dir) {
  std::optional<std::string> data = readMarker(fsys, dir, kSeenFile);
  if (!data) return std::nullopt;
  Json j;
  // Nesting depth is checked before parsing, so an over-deep file reads as damaged instead of
  // being parsed.
  if (JsonTooDeep(*data)) return std::nullopt;
  try {
    j = Json::parse(*data);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  auto fields = j.find("fields");
  if (fields == j.end()) return std::nullopt;
  // The "fields" member is turned back into text for ReadShape, with invalid UTF-8 replaced rather
  // than thrown. An empty shape reads as absent, like a missing file.
  auto shape = ReadShape(fields->dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!shape.ok() || shape->empty()) return std::nullopt;
  return std::move(*shape);
}

Status SaveSeen(platform::FileSystem& fsys, const DataDir& dir, const Shape& shape) {
  return writeMarker(fsys, dir, kSeenFile, "{\"fields\":" + ShapeJson(shape) + "}");
}

bool Synced(platform::FileSystem& fsys, const DataDir& dir) {
  if (!dir.ok()) return true;
  return fsys.Stat(*dir / kSyncedFile).ok();
}

Status MarkSynced(platform::FileSystem& fsys, const DataDir& dir, const Clock& clock) {
  // Flooring to whole seconds drops any fraction, so 09:00:00.750 is written as 09:00:00Z.
  const TimePoint now = std::chrono::floor<std::chrono::seconds>(clock.Now());
  return writeMarker(fsys, dir, kSyncedFile, FormatRFC3339(now) + "\n");
}

std::optional<std::int64_t> MovedSeen(platform::FileSystem& fsys, const DataDir& dir) {
  std::optional<std::string> data = readMarker(fsys, dir, kMovedSeenFile);
  if (!data) return std::nullopt;
  Json j;
  if (JsonTooDeep(*data)) return std::nullopt;
  try {
    j = Json::parse(*data);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  // Only a JSON integer passes. A number too large for 64 bits is parsed as a floating-point value
  // by nlohmann, so it is rejected like 7.5.
  if (j.is_number_integer()) return j.get<std::int64_t>();
  return std::nullopt;
}

Status SaveMovedSeen(platform::FileSystem& fsys, const DataDir& dir, std::int64_t n) {
  return writeMarker(fsys, dir, kMovedSeenFile, std::to_string(n));
}

void healRetiredChoices(Config& cfg, platform::FileSystem& fsys, const DataDir& dir) {
  healRetiredChoices(cfg, SeenSettings(fsys, dir));
}

}  // namespace kvn::config
