#include "notify/notify.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "signal/signal.h"

namespace kvn::notify {

namespace {

using nlohmann::json;

// A notices file larger than this is not read (200 notices take a few hundred KiB).
constexpr std::uint64_t kMaxFileBytes = 16u << 20;
// Notices posted this long after the time given to MarkReadUpTo still count as read.
constexpr auto kReadSlack = std::chrono::seconds(2);

constexpr std::string_view kCelebrate = "celebrate";
constexpr std::string_view kSeparator = " \u00b7 ";

// Ids and marks above this are refused: the window's page reads them as JavaScript numbers,
// and a counter near the top of its range would wrap.
constexpr std::uint64_t kMaxID = std::uint64_t{1} << 53;

// A counter of the file: a whole number from 0 to kMaxID; anything else throws.
std::uint64_t counter(const json& v) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > kMaxID) {
    throw json::type_error::create(302, "a counter is not a whole number in range", &v);
  }
  return v.get<std::uint64_t>();
}

std::uint64_t counterAt(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? 0 : counter(*it);
}

std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void to_json(json& j, const Notice& n) {
  j = json::object();
  j["id"] = n.ID;
  j["at"] = FormatRFC3339(n.At);
  j["profile"] = n.Profile;
  j["name"] = n.Name;
  j["level"] = n.Level;
  j["text"] = n.Text;
  if (!n.TextEN.empty()) j["text_en"] = n.TextEN;
  if (!n.Kind.empty()) j["kind"] = n.Kind;
  if (!n.Signal.empty()) j["signal"] = n.Signal;
  if (!n.About.empty()) j["about"] = n.About;
}

void from_json(const json& j, Notice& n) {
  if (!j.is_object()) throw json::type_error::create(302, "a notice is not an object", &j);
  auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
  };
  n.ID = counterAt(j, "id");
  std::string at;
  text("at", at);
  if (!at.empty()) {
    Result<TimePoint> t = signal::ParseTime(at);
    if (!t.ok()) throw json::type_error::create(302, "a notice's time does not read", &j);
    n.At = *t;
  }
  text("profile", n.Profile);
  text("name", n.Name);
  text("level", n.Level);
  text("text", n.Text);
  text("text_en", n.TextEN);
  text("kind", n.Kind);
  text("signal", n.Signal);
  text("about", n.About);
}

events::Event NoticeEvent(const Notice& n) {
  return events::Event{
      .Type = "notice", .Profile = n.Profile, .At = n.At, .Data = events::MakePayload(n)};
}

struct Hub::State {
  std::filesystem::path path;
  const Clock* clock = &SystemClock::Instance();
  platform::FileSystem* fs = &platform::DefaultFS();

  std::mutex mu;  // guards everything below up to file_mu
  std::uint64_t seq = 0;
  std::uint64_t read = 0;
  std::vector<Notice> ring;  // oldest first
  std::function<void(const Notice&)> on_post;
  std::uint64_t version = 0;  // raised by every change that is saved

  std::mutex file_mu;         // orders writes of the file; taken without mu held
  std::uint64_t written = 0;  // the version last written (guarded by file_mu)

  // The file's text of the current state; mu held.
  std::string encode() const {
    json j = json::object();
    j["seq"] = seq;
    j["read"] = read;
    j["ring"] = ring.empty() ? json(nullptr) : json(ring);
    return dump(j);
  }

  // Takes a snapshot to save; mu held.
  std::pair<std::uint64_t, std::string> changed() {
    ++version;
    return {version, encode()};
  }

  // Writes a snapshot unless a newer one was written already; mu not held. A failure
  // leaves the notices in memory; the next change writes the whole file again.
  void save(const std::pair<std::uint64_t, std::string>& snap) {
    if (path.empty()) return;
    std::lock_guard lk(file_mu);
    if (snap.first <= written) return;
    // A temporary left by a crash may carry other permissions; the new one is made 0600.
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    (void)fs->Remove(tmp);  // usually absent
    if (platform::WriteFileAtomic(*fs, path, snap.second, platform::kFileMode).ok()) {
      written = snap.first;
    }
  }
};

Hub Hub::Open(const std::filesystem::path& path, Options opts) {
  auto s = std::make_shared<State>();
  s->path = path;
  if (opts.clock != nullptr) s->clock = opts.clock;
  if (opts.fs != nullptr) s->fs = opts.fs;
  if (path.empty()) return Hub(std::move(s));

  Result<platform::FileInfo> info = s->fs->Stat(path);
  if (!info.ok() || info->size > kMaxFileBytes) return Hub(std::move(s));
  Result<std::string> raw = s->fs->ReadFile(path);
  if (!raw.ok()) return Hub(std::move(s));
  try {
    json j = json::parse(*raw);
    if (!j.is_object()) return Hub(std::move(s));
    std::uint64_t seq = counterAt(j, "seq");
    std::uint64_t read = counterAt(j, "read");
    std::vector<Notice> ring;
    if (auto it = j.find("ring"); it != j.end() && !it->is_null())
      ring = it->get<std::vector<Notice>>();
    std::erase_if(ring, [](const Notice& n) { return n.Kind == kCelebrate; });
    // Ids never repeat, also after a file whose last id is behind its notices.
    for (const Notice& n : ring) seq = std::max(seq, n.ID);
    s->seq = seq;
    s->read = read;
    s->ring = std::move(ring);
  } catch (const json::exception&) {
    // Not the record: the centre starts empty and the next save overwrites the file.
  }
  return Hub(std::move(s));
}

void Hub::SetOnPost(std::function<void(const Notice&)> hook) const {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->on_post = std::move(hook);
}

Poster Hub::For(std::string key, std::string name) const {
  if (!s_) return Poster();
  return Poster(*this, std::move(key), std::move(name));
}

void Hub::post(Notice n) const {
  std::pair<std::uint64_t, std::string> snap;
  std::function<void(const Notice&)> hook;
  {
    std::lock_guard lk(s_->mu);
    n.ID = ++s_->seq;
    n.At = s_->clock->Now();
    s_->ring.push_back(n);
    if (s_->ring.size() > kRingSize) {
      s_->ring.erase(s_->ring.begin(), s_->ring.end() - static_cast<std::ptrdiff_t>(kRingSize));
    }
    snap = s_->changed();
    hook = s_->on_post;
  }
  s_->save(snap);
  if (hook) hook(n);
}

void Hub::flash(Notice n) const {
  std::function<void(const Notice&)> hook;
  {
    std::lock_guard lk(s_->mu);
    n.ID = 0;
    n.At = s_->clock->Now();
    hook = s_->on_post;
  }
  if (hook) hook(n);
}

Listing Hub::List() const {
  Listing out;
  if (!s_) return out;
  std::lock_guard lk(s_->mu);
  out.Notices.assign(s_->ring.rbegin(), s_->ring.rend());
  out.Unread = static_cast<std::size_t>(std::count_if(
      s_->ring.begin(), s_->ring.end(), [&](const Notice& n) { return n.ID > s_->read; }));
  return out;
}

void Hub::MarkRead() const {
  if (!s_) return;
  std::pair<std::uint64_t, std::string> snap;
  {
    std::lock_guard lk(s_->mu);
    s_->read = s_->seq;
    snap = s_->changed();
  }
  s_->save(snap);
}

bool Hub::MarkReadUpTo(TimePoint t) const {
  if (!s_) return false;
  std::pair<std::uint64_t, std::string> snap;
  {
    std::lock_guard lk(s_->mu);
    std::uint64_t mark = s_->read;
    for (const Notice& n : s_->ring) {
      if (n.At <= t + kReadSlack) mark = std::max(mark, n.ID);
    }
    if (mark == s_->read) return false;
    s_->read = mark;
    snap = s_->changed();
  }
  s_->save(snap);
  return true;
}

TimePoint Hub::Newest() const {
  if (!s_) return {};
  std::lock_guard lk(s_->mu);
  return s_->ring.empty() ? TimePoint{} : s_->ring.back().At;
}

void Hub::Clear() const {
  if (!s_) return;
  std::pair<std::uint64_t, std::string> snap;
  {
    std::lock_guard lk(s_->mu);
    s_->ring.clear();
    s_->read = s_->seq;
    snap = s_->changed();
  }
  s_->save(snap);
}

Poster Poster::Listener(std::string_view listener) const {
  if (!h_ || listener.empty()) return *this;
  return Poster(h_, key_, name_ + std::string(kSeparator) + std::string(listener));
}

Notice Poster::make(std::string_view level, const i18n::Line& l) const {
  return Notice{
      .Profile = key_, .Name = name_, .Level = std::string(level), .Text = l.Text, .TextEN = l.EN};
}

void Poster::Info(const i18n::Line& l) const {
  if (h_ && !l.Text.empty()) h_.post(make(kInfo, l));
}

void Poster::Warn(const i18n::Line& l) const {
  if (h_ && !l.Text.empty()) h_.post(make(kWarn, l));
}

void Poster::Error(const i18n::Line& l) const {
  if (h_ && !l.Text.empty()) h_.post(make(kError, l));
}

void Poster::Anyway(std::string signal, const i18n::Line& l) const {
  if (!h_ || l.Text.empty()) return;
  Notice n = make(kWarn, l);
  n.Signal = std::move(signal);
  h_.post(std::move(n));
}

void Poster::Urgent(std::string subject, const i18n::Line& l) const {
  if (!h_ || l.Text.empty()) return;
  Notice n = make(kError, l);
  n.About = std::move(subject);
  h_.post(std::move(n));
}

void Poster::Celebrate(const i18n::Line& l) const {
  if (!h_ || l.Text.empty()) return;
  Notice n = make(kInfo, l);
  n.Kind = std::string(kCelebrate);
  h_.flash(std::move(n));
}

}  // namespace kvn::notify
