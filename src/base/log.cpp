/*
 * Builds one text record per log call as space-separated key=value pairs: time, level and msg,
 * then the caller's fields. A Logger hands each record to all of its sinks. The Logger filters by
 * level under its own lock and reads its clock and sinks there. Default() is the shared instance,
 * and CaptureLog swaps its sinks for an in-memory one.
 */
#include "base/log.h"

#include <algorithm>
#include <cstdio>

#include "base/numbers.h"

namespace kvn::log {

// Unknown or empty text falls back to kInfo; " WARNING " is trimmed and lowered to "warning" and
// gives kWarn.
Level ParseLevel(std::string_view s) {
  std::string l = ToLower(TrimSpace(s));
  if (l == "debug") return Level::kDebug;
  if (l == "warn" || l == "warning") return Level::kWarn;
  if (l == "error") return Level::kError;
  return Level::kInfo;
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// Each field value is rendered once, here, with %v, so the record keeps only text.
Field::Field(std::string_view k, const FormatArg& v) : key(k), value(FormatArgs("%v", {v})) {}

namespace {
bool NeedsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    // Space, control bytes, DEL, quotes and '=' would break the key=value split. Bytes from 0x80
    // up do not, so UTF-8 text stays bare.
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}
void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuote(v))
    out += Quote(v);
  else
    out += v;
}
}  // namespace

std::string Record(TimePoint at, Level l, std::string_view msg,
                   std::initializer_list<Field> fields) {
  std::string out = "time=";
  std::string t = FormatUTC9(at);  // trim to milliseconds
  out += t.substr(0, 23) + "Z";
  out += " level=";
  out += LevelName(l);
  out += " msg=";
  AppendValue(out, msg);
  for (const auto& f : fields) {
    out.push_back(' ');
    out += f.key;
    out.push_back('=');
    AppendValue(out, f.value);
  }
  return out;
}

void MemorySink::Write(std::string_view record) {
  std::lock_guard g(mu_);
  std::string r(record);
  // Log appends a newline to each record, so one trailing newline is dropped here before storing.
  if (!r.empty() && r.back() == '\n') r.pop_back();
  records_.push_back(std::move(r));
}

std::vector<std::string> MemorySink::Records() const {
  std::lock_guard g(mu_);
  return records_;
}

// True when a single record contains every part; parts spread over different records do not match.
bool MemorySink::Has(std::initializer_list<std::string_view> parts) const {
  std::lock_guard g(mu_);
  return std::any_of(records_.begin(), records_.end(), [&](const std::string& r) {
    return std::all_of(parts.begin(), parts.end(),
                       [&](std::string_view p) { return r.find(p) != std::string::npos; });
  });
}

void MemorySink::Clear() {
  std::lock_guard g(mu_);
  records_.clear();
}

namespace {
class Stderr : public Sink {
 public:
  void Write(std::string_view record) override {
    // A failing standard error stream is never reported.
    std::fwrite(record.data(), 1, record.size(), stderr);
    std::fflush(stderr);
  }
};
}  // namespace

std::shared_ptr<Sink> StderrSink() {
  static std::shared_ptr<Sink> s = std::make_shared<Stderr>();
  return s;
}

namespace {
// The no-op deleter lets a shared_ptr point at the singleton clock without ever deleting it.
std::shared_ptr<const Clock> systemClock() {
  // Never destroyed, like the clock it holds.
  static const auto* c =
      new std::shared_ptr<const Clock>(&SystemClock::Instance(), [](const Clock*) {});
  return *c;
}
}  // namespace

Logger::Logger() : clock_(systemClock()), sinks_{StderrSink()} {}

void Logger::SetLevel(Level l) {
  std::lock_guard g(mu_);
  level_ = l;
}
Level Logger::GetLevel() const {
  std::lock_guard g(mu_);
  return level_;
}
void Logger::SetClock(std::shared_ptr<const Clock> clock) {
  if (!clock) clock = systemClock();
  std::lock_guard g(mu_);
  // Swapping moves the old clock into the parameter, so it is released only after the lock is
  // dropped.
  std::swap(clock_, clock);
}
void Logger::SetSinks(std::vector<std::shared_ptr<Sink>> sinks) {
  std::lock_guard g(mu_);
  sinks_ = std::move(sinks);
}
void Logger::AddSink(std::shared_ptr<Sink> sink) {
  std::lock_guard g(mu_);
  sinks_.push_back(std::move(sink));
}
void Logger::RemoveSink(const std::shared_ptr<Sink>& sink) {
  std::lock_guard g(mu_);
  std::erase(sinks_, sink);
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Field> fields) {
  std::lock_guard g(mu_);
  if (l < level_ || sinks_.empty()) return;
  std::string line = Record(clock_->Now(), l, msg, fields);
  line.push_back('\n');
  // Sinks are written while the lock is held, so a record reaches every sink before another call's
  // record does.
  for (auto& s : sinks_) s->Write(line);
}

Logger& Default() {
  static Logger* logger = new Logger();  // never destroyed: tasks may log during exit
  return *logger;
}

// The constructor replaces all of Default()'s sinks and lowers its level to kDebug. The destructor
// restores only the standard error sink and kInfo.
CaptureLog::CaptureLog() : sink_(std::make_shared<MemorySink>()) {
  Default().SetSinks({sink_});
  Default().SetLevel(Level::kDebug);
}
CaptureLog::~CaptureLog() {
  Default().SetSinks({StderrSink()});
  Default().SetLevel(Level::kInfo);
}

}  // namespace kvn::log
