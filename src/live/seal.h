// Sealed secrets: values encrypted and authenticated for the holder of one P-256 private
// key. The website seals commands' parameters to this install's key; the program seals
// sign-in details to a web page's key. The record format binds both sides:
//
//   {"v":1,"epk":"<sender's one-time public key>","iv":"<12-byte nonce>","ct":"<AES-GCM
//   ciphertext and 16-byte tag>"}   (standard Base64 values, keys in this order)
//
// The cipher: P-256 Diffie-Hellman (the product point's X), HKDF-SHA256 (empty salt, the
// 13-byte label of SealSettings as info, 32 bytes), AES-256-GCM. The additional data is the
// kind of the command concerned; it is not carried in the record.
//
// Owns: the install key file (`seal.key`: exactly the 32-byte big-endian private scalar,
// owner-only). Callers: the live remote link (LoadKey at start, OpenSealed for commands)
// and the window's remote commands (SealKey, Seal).
//
// Everything here is a pure function of its arguments except the secure random source and
// the key file; keys are immutable once made and may be shared by all threads.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/fs.h"

namespace kvn::live {

// The key-derivation label is fixed by the website (13 ASCII bytes, the same for every
// install). It is a setting so the value the website uses is configured, not compiled in;
// until then this placeholder stands, which the website will not open.
inline constexpr std::string_view kPlaceholderSealLabel = "PLACEHOLDER13";

struct SealSettings {
  std::string label{kPlaceholderSealLabel};
};

// The record's version is not 1, it is not JSON, or its nonce has the wrong length.
inline const Error ErrNotSealed = Error::Fixed("not a sealed secret");
// The record's authentication failed: another key, other additional data, or altered.
inline const Error ErrNotForThisApp = Error::Fixed("the secret was not sealed for this app");

class PublicKey;

// A P-256 private key (with its public half).
class PrivateKey {
 public:
  // The 32-byte big-endian scalar; refused unless 0 < scalar < the group order.
  static Result<PrivateKey> FromScalar(std::string_view scalar);
  // A fresh key from the secure random source.
  static Result<PrivateKey> Generate();
  std::string Scalar() const;
  PublicKey Public() const;
  const void* handle() const { return key_.get(); }  // the library's key (EVP_PKEY*)

 private:
  std::shared_ptr<void> key_;
  std::string pub_;  // the 65-byte uncompressed point
};

// A P-256 public key.
class PublicKey {
 public:
  // The 65-byte uncompressed point (4, X, Y); refused unless it lies on the curve.
  static Result<PublicKey> FromPoint(std::string_view point);
  // The public-key text: standard Base64 of the 65-byte point (88 characters).
  std::string Text() const;
  const std::string& Point() const { return point_; }
  const void* handle() const { return key_.get(); }

 private:
  friend class PrivateKey;
  std::shared_ptr<void> key_;
  std::string point_;
};

// The install key at `path`. A file that is there is the key: content that is not a valid
// scalar is an error and the file is left untouched; a file that exists but cannot be read
// is an error too (never a reason to make a new key). Only when the file is absent is a new
// key made and written (created exclusively, mode 0600); a write error is returned.
Result<PrivateKey> LoadKey(platform::FileSystem& fsys, const std::filesystem::path& path);

// Reads a public-key text: standard Base64 of a 65-byte uncompressed point on the curve.
Result<PublicKey> SealKey(std::string_view text);

// Seals `secret` to `to` with the additional data: a fresh key pair and nonce each time.
Result<std::string> Seal(const SealSettings& s, const PublicKey& to, std::string_view secret,
                         std::string_view additional);

// Opens a record sealed to `key`. Fails with ErrNotSealed (not JSON, v not 1, nonce not 12
// bytes), with the Base64 errors of epk, iv and ct together (one line each, in that order),
// with the point's error, or with ErrNotForThisApp when authentication fails.
Result<std::string> OpenSealed(const SealSettings& s, const PrivateKey& key,
                               std::string_view record, std::string_view additional);

}  // namespace kvn::live
