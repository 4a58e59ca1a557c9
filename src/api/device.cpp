/*
 * Keeps this install's identity and sign-in on disk and builds the small strings sent with
 * requests. DeviceKey reads device.key through storedKey and, when no usable key is there, draws
 * one with SecureRandom, encodes it with base64URL and writes it owner-only; StoredDeviceKey only
 * reads, and InstallStamp hashes whatever DeviceKey returns. Both key paths hold keyMutex from
 * read to write. The token functions use session.token without that lock, and LoadToken trims the
 * line feed SaveToken appends.
 */
#include "api/device.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "base/ids.h"
#include "base/numbers.h"
#include "platform/host.h"

namespace kvn::api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeyFile = "device.key";
constexpr std::string_view kTokenFile = "session.token";
constexpr std::size_t kMinKeyLength = 32;

std::mutex& keyMutex() {
  static std::mutex mu;
  return mu;
}

// URL-safe Base64 without padding.
std::string base64URL(std::span<const std::uint8_t> in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Whole 3-byte groups become 4 characters each: 36 random bytes are 12 groups, giving 48
  // characters with nothing left over.
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // A tail of 1 byte gives 2 characters and a tail of 2 bytes gives 3; no '=' padding is added.
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

}  // namespace

namespace {

Result<std::string> storedKey(platform::FileSystem& fsys, const fs::path& p) {
  Result<std::string> r = fsys.ReadFile(p);
  if (r.ok()) {
    std::string_view key = TrimSpace(*r);
    // A text shorter than kMinKeyLength after trimming counts as no key, which makes DeviceKey
    // replace it: 31 characters give "", 40 give those 40.
    return key.size() >= kMinKeyLength ? std::string(key) : std::string();
  }
  // Only a missing file means no key; any other read error is passed on as "device key: <cause>".
  if (Is(r.error(), platform::ErrNotExist)) return std::string();
  return Wrap(r.error(), "device key");
}

}  // namespace

Result<std::string> StoredDeviceKey(platform::FileSystem& fsys, const fs::path& data_dir) {
  if (data_dir.empty()) return std::string();
  std::lock_guard lk(keyMutex());
  return storedKey(fsys, data_dir / kKeyFile);
}

Result<std::string> DeviceKey(platform::FileSystem& fsys, const fs::path& data_dir) {
  if (data_dir.empty()) return Error("device key: no data folder");
  fs::path p = data_dir / kKeyFile;
  // The lock spans the read, the random draw and the write, so a second caller in this process
  // waits and then finds the key the first one stored.
  std::lock_guard lk(keyMutex());
  // A file that is there but cannot be read is kept, so that the install keeps its
  // identity once the fault clears.
  KVN_ASSIGN_OR_RETURN(std::string stored, storedKey(fsys, p));
  if (!stored.empty()) return stored;
  std::array<std::uint8_t, 36> raw{};
  KVN_RETURN_IF_ERROR(SecureRandom(raw), "device key");
  std::string key = base64URL(raw);
  // The folder is made only after a key was drawn, and the file gets the key plus one line feed.
  KVN_RETURN_IF_ERROR(fsys.MakeDirs(data_dir, platform::kDirMode), "device key");
  KVN_RETURN_IF_ERROR(platform::WriteOwnerOnly(fsys, p, key + "\n"), "device key");
  return key;
}

std::string InstallStamp(platform::FileSystem& fsys, const fs::path& data_dir) {
  // Goes through DeviceKey, so asking for a stamp makes and stores a key when none exists yet.
  Result<std::string> key = DeviceKey(fsys, data_dir);
  if (!key.ok() || key->empty()) return "";
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(key->data(), key->size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    return "";
  }
  // Only the first 4 of the 32 digest bytes are kept, giving 8 hex digits.
  return HexEncode(std::span<const std::uint8_t>(digest.data(), 4));
}

const std::string& RunID() {
  static const std::string id = [] {
    std::array<std::uint8_t, 12> raw{};
    if (!SecureRandom(raw).ok()) {
      // Without the secure source the run id is still needed; fall back to the clock's
      // nanoseconds so that runs stay apart.
      std::uint64_t t =
          static_cast<std::uint64_t>(SystemClock::Instance().Now().time_since_epoch().count());
      // Only bytes 0 to 7 are overwritten, least significant first, from the 64-bit nanosecond
      // count.
      for (int i = 0; i < 8; ++i) raw[i] = static_cast<std::uint8_t>(t >> (8 * i));
    }
    return HexEncode(raw);
  }();
  return id;
}

std::string DeviceName() {
  Result<std::string> h = platform::HostName();
  return h.ok() ? std::string(TrimSpace(*h)) : std::string();
}

std::string SystemName() {
  // A set but blank KVN_HOST_OS falls through to the operating system's name.
  if (const char* v = std::getenv("KVN_HOST_OS"); v != nullptr) {
    std::string_view t = TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  Result<std::string> os = platform::OSName();
  return os.ok() ? std::string(TrimSpace(*os)) : std::string();
}

Status SaveToken(platform::FileSystem& fsys, const fs::path& data_dir, std::string_view token) {
  if (data_dir.empty()) return Error("session token: no data folder");
  KVN_RETURN_IF_ERROR(fsys.MakeDirs(data_dir, platform::kDirMode));
  std::string data(token);
  data += '\n';
  return platform::WriteOwnerOnly(fsys, data_dir / kTokenFile, data);
}

Result<std::string> LoadToken(platform::FileSystem& fsys, const fs::path& data_dir) {
  if (data_dir.empty()) return Error("session token: no data folder");
  Result<std::string> r = fsys.ReadFile(data_dir / kTokenFile);
  if (!r.ok()) {
    if (Is(r.error(), platform::ErrNotExist)) return std::string();
    return r.error();
  }
  return std::string(TrimSpace(*r));
}

Status ClearToken(platform::FileSystem& fsys, const fs::path& data_dir) {
  if (data_dir.empty()) return OkStatus();
  Status s = fsys.Remove(data_dir / kTokenFile);
  if (!s.ok() && !Is(s.error(), platform::ErrNotExist)) return s;
  return OkStatus();
}

Status KeepToken(platform::FileSystem& fsys, const fs::path& data_dir, std::string_view token) {
  if (token.empty()) return OkStatus();
  // An empty data folder makes LoadToken fail, so a non-empty token then gives that error.
  KVN_ASSIGN_OR_RETURN(std::string stored, LoadToken(fsys, data_dir));
  // An existing non-empty token wins: "old" stays when "new" arrives.
  if (!stored.empty()) return OkStatus();
  return SaveToken(fsys, data_dir, token);
}

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Each byte of a multi-byte character is escaped on its own, so "ë" (bytes C3 AB) becomes
      // "%C3%AB"; c >> 4 and c & 15 both stay within 0..15.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace kvn::api
