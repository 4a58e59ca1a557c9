/*
 * Reads or creates the profile folder's bridge token. Token asks ReadToken first, so an existing
 * token is kept. Only when none reads does it hex-encode 16 secure random bytes and write the
 * result atomically.
 */
#include "bridge/token.h"

#include <array>
#include <cstdint>

#include "base/ids.h"
#include "base/numbers.h"
#include "platform/fs.h"

namespace kvn::bridge {

std::string ReadToken(const std::filesystem::path& folder) {
  auto data = platform::DefaultFS().ReadFile(folder / kTokenFile);
  if (!data.ok()) return "";
  auto t = TrimSpace(*data);
  // A missing or unreadable file, or trimmed content of any other length, reads as no token, so
  // Token replaces it.
  return t.size() == 32 ? std::string(t) : std::string();
}

Result<std::string> Token(const std::filesystem::path& folder) {
  if (auto t = ReadToken(folder); !t.empty()) return t;
  std::array<std::uint8_t, 16> raw{};
  KVN_RETURN_IF_ERROR(SecureRandom(raw));
  std::string token = HexEncode(raw);
  auto st = platform::WriteFileAtomic(platform::DefaultFS(), folder / kTokenFile, token,
                                      platform::kFileMode);
  if (!st.ok()) return Error("bridge: cannot write the bridge token: " + st.error().Text());
  return token;
}

}  // namespace kvn::bridge
