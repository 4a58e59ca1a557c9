/*
 * Turns configuration and server answers into update decisions. Version strings are parsed into
 * three numbers that compare field by field. The configured Base64 public key is decoded, screened
 * against small-order encodings and loaded as an OpenSSL Ed25519 key. Updater::New combines the
 * version and key with defaults for the clock, file layer and HTTP client. Check fetches the
 * service's version info and hands it to Offer, which accepts only a strictly newer, well-formed
 * offer, and verify later checks a build's bytes against the loaded key.
 */
#include "update/update.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "api/client.h"
#include "base/base64.h"
#include "base/format.h"
#include "live/http.h"

namespace kvn::update {

// Only the key is copied; website keeps its member default, kPlaceholderWebsite.
Settings SettingsFrom(const config::Config& c) {
  Settings s;
  s.public_key = c.server.update_key;
  return s;
}

namespace {

// Reads a run of decimal digits at the front of `s` (at most 18, so that it fits).
std::optional<std::int64_t> number(std::string_view& s) {
  std::size_t n = 0;
  std::int64_t v = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
    // Reaching a 19th digit fails the whole read: 18 digits stay below 2^63 - 1 (about 9.2e18), so
    // v cannot overflow, and the 20-digit patch in the tests lands here.
    if (n == 18) return std::nullopt;
    v = v * 10 + (s[n] - '0');
    ++n;
  }
  // No digit at all, as in the empty middle of "1..3", is a failure; s is consumed only after a
  // successful read, so on failure it is left untouched.
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

// The encodings of the eight points of small order, without the sign bit of the last byte:
// y = 0, 1, the two order-8 values, p - 1, and the non-canonical p and p + 1
// (p = 2^255 - 19). A signature "verifies" against such a key without any private key.
constexpr std::array<std::array<std::uint8_t, 32>, 7> kSmallOrder = {{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

// Precondition: key holds at least 32 bytes, which loadKey ensures by checking the size first. The
// top bit of byte 31 is masked off, so both sign variants of every row match.
bool smallOrder(const std::vector<std::uint8_t>& key) {
  for (const auto& bad : kSmallOrder) {
    bool same = (key[31] & 0x7f) == bad[31];
    for (std::size_t i = 0; same && i < 31; ++i) same = key[i] == bad[i];
    if (same) return true;
  }
  return false;
}

Result<std::shared_ptr<void>> loadKey(std::string_view text) {
  auto raw = Base64Decode(text);
  // The order matters: smallOrder reads 32 bytes, so it runs only after the size check; every
  // failure maps to the one fixed ErrPublicKey.
  if (!raw.ok() || raw->size() != 32 || smallOrder(*raw)) return ErrPublicKey;
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size());
  if (k == nullptr) return ErrPublicKey;
  // The deleter frees the OpenSSL key when the last shared copy is dropped; the stored type is
  // void, so users cast it back as verify does.
  return std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

}  // namespace

Result<VersionNumbers> parseVersion(std::string_view text) {
  if (text.empty()) return Error("empty version");
  // Only one "v" is dropped, and the error messages quote the text after it, so "v1.2" reports
  // "1.2".
  if (text.front() == 'v') text.remove_prefix(1);
  std::string_view rest = text;
  VersionNumbers v;
  // Pointers into v let one loop fill major, minor and patch in order; every part after the first
  // must follow a dot.
  std::int64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (rest.empty() || rest.front() != '.') {
        return Errorf("version %q is not MAJOR.MINOR.PATCH", text);
      }
      rest.remove_prefix(1);
    }
    auto n = number(rest);
    if (!n) return Errorf("version %q is not MAJOR.MINOR.PATCH", text);
    *parts[i] = *n;
  }
  // Anything after the third number is left unread, so "1.8.2-beta" gives 1.8.2.
  return v;
}

bool Newer(std::string_view a, std::string_view b) {
  auto va = parseVersion(a);
  auto vb = parseVersion(b);
  // Both sides must parse, so "dev" on either side gives false; the defaulted <=> compares
  // numerically, so 1.10.0 beats 1.9.9.
  return va.ok() && vb.ok() && *va > *vb;
}

Result<std::unique_ptr<Updater>> Updater::New(std::string_view current,
                                              std::shared_ptr<api::Client> client, Options opts) {
  // The version is checked before the key, so "dev" with the placeholder key reports the version
  // error.
  KVN_ASSIGN_OR_RETURN(VersionNumbers cur, parseVersion(current), "current version");
  KVN_ASSIGN_OR_RETURN(std::shared_ptr<void> key, loadKey(opts.settings.public_key));
  std::unique_ptr<Updater> u(new Updater());
  u->current_ = cur;
  u->client_ = std::move(client);
  u->clock_ = opts.clock != nullptr ? opts.clock : &SystemClock::Instance();
  u->fs_ = opts.fs != nullptr ? opts.fs : &platform::DefaultFS();
  u->program_ = std::move(opts.program);
  // own_http_ owns a client only when none was supplied; after this, http_ points at whichever
  // client is in use.
  if (opts.http != nullptr) {
    u->http_ = opts.http;
  } else {
    // No time limit of its own: the download's limits bound it.
    u->own_http_ = std::make_unique<live::HttpClient>(Duration{0}, u->clock_);
    u->http_ = u->own_http_.get();
  }
  u->key_ = std::move(key);
  return u;
}

Updater::~Updater() = default;

Result<std::optional<Available>> Updater::Check(const Context& ctx) {
  // A null client is accepted by New, so the missing client is reported here instead.
  if (!client_) return Error("update check: no service client");
  KVN_ASSIGN_OR_RETURN(api::VersionInfo v, client_->Version(ctx));
  // The endpoint's error is returned unwrapped; its five fields go to Offer unchanged, the unused
  // download URL included.
  return Offer(v.latest, v.minimum, v.download_url, v.binary_url, v.signature);
}

Result<std::optional<Available>> Updater::Offer(std::string_view latest, std::string_view minimum,
                                                std::string_view /*download_url*/,
                                                std::string_view binary_url,
                                                std::string_view signature) const {
  KVN_ASSIGN_OR_RETURN(VersionNumbers offered, parseVersion(latest), "server latest version");
  // An offer that is not newer returns an empty result before the signature and URL are examined,
  // so an equal or older offer with bad fields is not an error.
  if (!(current_ < offered)) return std::optional<Available>();
  auto sig = Base64Decode(signature);
  // Exactly 64 decoded bytes are required, the Ed25519 signature size; 63 bytes or non-Base64 text
  // both fail here.
  if (!sig.ok() || sig->size() != 64) {
    return Errorf("server offered %s with an unusable signature", latest);
  }
  if (binary_url.empty()) return Errorf("server offered %s without a binary URL", latest);
  Available a;
  a.Version = std::string(latest);
  a.BinaryURL = std::string(binary_url);
  a.Signature.assign(sig->begin(), sig->end());
  auto min = parseVersion(minimum);
  // Mandatory only for a minimum that parses and is strictly above the running version: running
  // 2.0.0 with minimum 2.1.0 gives true, while 2.0.0 or "soon" gives false.
  a.Mandatory = min.ok() && current_ < *min;
  return std::optional<Available>(std::move(a));
}

bool Updater::verify(std::string_view data, std::string_view signature) const {
  if (signature.size() != 64) return false;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c == nullptr) return false;
  // Plain Ed25519: no pre-hash, no context.
  const bool ok =
      EVP_DigestVerifyInit(c, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_.get())) == 1 &&
      EVP_DigestVerify(c, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1;
  // The context is freed whether init or verify failed; any library return other than 1 counts as
  // rejection.
  EVP_MD_CTX_free(c);
  return ok;
}

}  // namespace kvn::update
