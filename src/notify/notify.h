// The notice centre: the notices the window lists for the user (what became of a signal,
// a terminal that went away, an account that needs a login, a finished dry run).
//
// Owns: the ring of the newest 200 notices with its read mark and the last id given, and
// the file "notifications.json" ({"seq", "read", "ring"}) that keeps them, rewritten whole
// after every change (temporary file, owner-only, then renamed over it).
//
// Callers: `run` opens one centre per process on the data folder's file and points its
// post hook at the event bus (NoticeEvent); each running profile posts through a
// `Poster` bound to it (made by the supervisor, narrowed to a listener by the pipeline);
// the window lists, marks read and clears; the supervisor marks read up to a time when the
// website says so. Celebrations are only flashed through the hook, never stored.
//
// Absence: a default-made `Hub` is the absent centre (no data folder) and a default-made
// `Poster` the absent poster; every operation on them does nothing or gives the empty
// answer.
//
// Threads: any thread may call any operation. One lock (State::mu) guards the ring, the
// ids, the read mark and the hook; the file is written after it is released, under a
// second lock that only orders writes (a write never replaces a newer state with an older
// one). The hook runs on the posting thread after both locks are released, so it may call
// the centre again. Two notices posted at once reach the hook in either order; their ids
// follow the order in which they were stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "events/events.h"
#include "i18n/translator.h"
#include "platform/fs.h"

namespace kvn::notify {

// A notice's level: "info", "warn" or "error" (kept as text: a file may hold any).
using Level = std::string;
inline constexpr std::string_view kInfo = "info";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kError = "error";

// How many notices the centre keeps.
inline constexpr std::size_t kRingSize = 200;

// One notice. JSON keys in order: "id", "at" (RFC 3339), "profile", "name", "level",
// "text", "text_en", "kind", "signal", "about" (the last four left out when empty).
struct Notice {
  std::uint64_t ID = 0;   // 1 upward when stored; 0 on a flashed notice
  TimePoint At{};         // when it was posted
  std::string Profile{};  // the profile's key
  std::string Name{};     // the profile's name, or "<profile> · <listener>"
  std::string Level{};    // "info", "warn", "error" (the Level values)
  std::string Text{};     // in the user's language
  std::string TextEN{};   // the English form; empty when equal to Text
  std::string Kind{};     // "celebrate" for a celebration, else empty
  std::string Signal{};   // a signal the user may place anyway
  std::string About{};    // what an urgent notice is about (a signal id)

  friend bool operator==(const Notice&, const Notice&) = default;
};

void to_json(nlohmann::json& j, const Notice& n);
// Throws nlohmann's type errors on a wrong kind of value; a missing key keeps its default.
void from_json(const nlohmann::json& j, Notice& n);

// The "notice" event of the bus for a notice (profile = the notice's, data = the notice).
events::Event NoticeEvent(const Notice& n);

// What List gives: the stored notices, newest first, and how many are unread.
struct Listing {
  std::vector<Notice> Notices;
  std::size_t Unread = 0;
};

struct Options {
  const Clock* clock = nullptr;        // null: the system clock
  platform::FileSystem* fs = nullptr;  // null: the real file system
};

class Poster;

class Hub {
 public:
  // The absent centre.
  Hub() = default;

  // A centre on `path`. A file that cannot be read, is too large or does not decode gives
  // an empty centre (ids again from 1) that overwrites the file at its first save.
  // Otherwise the last id, the read mark and every stored notice but celebrations are
  // taken from it. An empty path keeps the centre in memory only.
  static Hub Open(const std::filesystem::path& path, Options opts = {});

  explicit operator bool() const { return s_ != nullptr; }

  // Sets the hook that receives every new notice, stored or flashed.
  void SetOnPost(std::function<void(const Notice&)> hook) const;

  // A poster for a profile; an absent centre gives an absent poster.
  Poster For(std::string key, std::string name) const;

  Listing List() const;
  // Everything given so far is read.
  void MarkRead() const;
  // Raises the read mark to the highest id of the stored notices posted no later than
  // `t` + 2 seconds; true when the mark moved (and the file was saved).
  bool MarkReadUpTo(TimePoint t) const;
  // The time of the newest stored notice; the zero time when none.
  TimePoint Newest() const;
  // Empties the ring and marks everything read; ids go on.
  void Clear() const;

 private:
  friend class Poster;
  struct State;
  explicit Hub(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void post(Notice n) const;
  void flash(Notice n) const;
  std::shared_ptr<State> s_;
};

class Poster {
 public:
  // The absent poster.
  Poster() = default;

  explicit operator bool() const { return static_cast<bool>(h_); }
  const std::string& Key() const { return key_; }
  const std::string& Name() const { return name_; }

  // A poster whose notices carry the name "<name> · <listener>"; an absent poster or an
  // empty listener name gives this poster back.
  Poster Listener(std::string_view listener) const;

  // Each does nothing when the poster is absent or the line's text is empty.
  void Info(const i18n::Line& l) const;
  void Warn(const i18n::Line& l) const;
  void Error(const i18n::Line& l) const;
  // A "warn" notice offering to place `signal` anyway.
  void Anyway(std::string signal, const i18n::Line& l) const;
  // An "error" notice about `subject`.
  void Urgent(std::string subject, const i18n::Line& l) const;
  // Flashes an "info" celebration through the hook; it is not stored.
  void Celebrate(const i18n::Line& l) const;

 private:
  friend class Hub;
  Poster(Hub h, std::string key, std::string name)
      : h_(std::move(h)), key_(std::move(key)), name_(std::move(name)) {}
  Notice make(std::string_view level, const i18n::Line& l) const;

  Hub h_;
  std::string key_;
  std::string name_;
};

}  // namespace kvn::notify
