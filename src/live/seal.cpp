/*
 * Seals a secret to a P-256 public key and opens it again with the matching private key. Seal
 * makes a fresh ephemeral key and agrees a shared secret with the recipient by ECDH. It derives a
 * 32-byte AES-256-GCM key with HKDF-SHA256, using the 13-byte label as info, then encrypts with a
 * random 12-byte nonce and the caller's additional data, which must match on opening. The record
 * is JSON holding a version and base64 of the ephemeral point, nonce and ciphertext-plus-tag;
 * OpenSealed checks it and reverses the steps, and LoadKey keeps the private scalar in a file,
 * making one only when none exists.
 */
#include "live/seal.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <vector>

#include "base/base64.h"
#include "base/ids.h"

namespace kvn::live {

namespace {

// A P-256 scalar and an ECDH shared secret are both 32 bytes.
constexpr std::size_t kScalarSize = 32;
// An uncompressed point: the byte 4, then the 32-byte x and y.
constexpr std::size_t kPointSize = 65;
// AES-GCM here takes a 12-byte nonce and appends a 16-byte tag to the ciphertext.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kLabelSize = 13;
// Records over 1 MiB (1 << 20 bytes) are refused before any JSON parsing.
constexpr std::size_t kMaxRecord = 1 << 20;

// Deleters so that each OpenSSL object is freed on every return path.
struct BNFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KDFFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KDFCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// The shared_ptr<void> keeps the EVP_PKEY alive while any PrivateKey or PublicKey copy holds it;
// the last one frees it.
std::shared_ptr<void> own(EVP_PKEY* k) {
  return std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Null when OpenSSL cannot create the group; callers check for it.
std::unique_ptr<EC_GROUP, GroupFree> p256() {
  return std::unique_ptr<EC_GROUP, GroupFree>(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
}

// An EVP_PKEY of P-256 from its parts (the scalar may be null for a public key).
Result<EVP_PKEY*> fromData(const BIGNUM* priv, std::string_view point) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return Error("sealed secrets: out of memory");
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  if (priv != nullptr) OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv);
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // A scalar selects a key pair, otherwise a public-only key. Any failure in the parameters, the
  // context or the key gives one error.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    return Error("sealed secrets: the key cannot be built");
  }
  return key;
}

// The 32-byte key of the cipher between `priv` and `pub`.
Result<std::array<unsigned char, 32>> sealCipher(const SealSettings& s, const PrivateKey& priv,
                                                 const PublicKey& pub) {
  if (s.label.size() != kLabelSize) {
    return Error("sealed secrets: the key-derivation label is not 13 bytes");
  }
  // handle() gives a const pointer, while the derive calls take non-const keys.
  auto* mine = static_cast<EVP_PKEY*>(const_cast<void*>(priv.handle()));
  auto* theirs = static_cast<EVP_PKEY*>(const_cast<void*>(pub.handle()));
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> dh(EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr));
  std::array<unsigned char, kScalarSize> shared{};
  std::size_t n = shared.size();
  if (!dh || EVP_PKEY_derive_init(dh.get()) != 1 ||
      EVP_PKEY_derive_set_peer(dh.get(), theirs) != 1 ||
      EVP_PKEY_derive(dh.get(), shared.data(), &n) != 1 || n != shared.size()) {
    return Error("sealed secrets: the key agreement failed");
  }
  std::unique_ptr<EVP_KDF, KDFFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  std::unique_ptr<EVP_KDF_CTX, KDFCtxFree> kctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  std::array<unsigned char, 32> out{};
  // No salt parameter: HKDF then uses a block of zeros, which is what an empty salt is.
  std::string digest = "SHA256";
  // The label goes in as HKDF info, so a different label yields an unrelated key from the same key
  // pair.
  std::string info = s.label;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(), shared.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  bool ok = kctx && EVP_KDF_derive(kctx.get(), out.data(), out.size(), params) == 1;
  // The raw shared secret is wiped whether or not derivation worked.
  OPENSSL_cleanse(shared.data(), shared.size());
  if (!ok) return Error("sealed secrets: the key derivation failed");
  return out;
}

// Copies decoded bytes into a string unchanged.
std::string text(const std::vector<std::uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

}  // namespace

Result<PrivateKey> PrivateKey::FromScalar(std::string_view scalar) {
  if (scalar.size() != kScalarSize) {
    // Example: a 31-byte input gives "a private key is 32 bytes, not 31".
    return Errorf("sealed secrets: a private key is %d bytes, not %d", kScalarSize, scalar.size());
  }
  auto group = p256();
  std::unique_ptr<BIGNUM, BNFree> d(
      BN_bin2bn(bytes(scalar), static_cast<int>(scalar.size()), nullptr));
  if (!group || !d) return Error("sealed secrets: out of memory");
  // A valid scalar lies in 1 to order − 1; zero, or anything at or above the group order, is
  // refused.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return Error("sealed secrets: the private key is not a valid P-256 scalar");
  }
  std::unique_ptr<EC_POINT, PointFree> q(EC_POINT_new(group.get()));
  std::array<unsigned char, kPointSize> point{};
  // Computes Q = d·G with the generator. point2oct returns the length it wrote, which must be the
  // full 65 bytes.
  if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(),
                         point.size(), nullptr) != point.size()) {
    return Error("sealed secrets: the public key cannot be computed");
  }
  PrivateKey k;
  k.pub_.assign(reinterpret_cast<const char*>(point.data()), point.size());
  // The key pair is built from the scalar and the point just computed, so pub_ matches the private
  // key.
  KVN_ASSIGN_OR_RETURN(EVP_PKEY * key, fromData(d.get(), k.pub_));
  k.key_ = own(key);
  return k;
}

Result<PrivateKey> PrivateKey::Generate() {
  // Draw scalars until one is in range (all but a vanishing few are).
  for (int i = 0; i < 64; ++i) {
    std::array<std::uint8_t, kScalarSize> raw{};
    KVN_RETURN_IF_ERROR(SecureRandom(raw), "sealed secrets: new key");
    Result<PrivateKey> k =
        FromScalar(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    OPENSSL_cleanse(raw.data(), raw.size());
    if (k.ok()) return k;
  }
  return Error("sealed secrets: the random source gives no usable key");
}

std::string PrivateKey::Scalar() const {
  BIGNUM* d = nullptr;
  std::string out(kScalarSize, '\0');
  if (EVP_PKEY_get_bn_param(static_cast<EVP_PKEY*>(key_.get()), OSSL_PKEY_PARAM_PRIV_KEY, &d) ==
      1) {
    // BN_bn2binpad left-pads with zeros to 32 bytes, so small scalars keep a fixed length.
    BN_bn2binpad(d, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  }
  // BN_clear_free wipes the scalar's memory and accepts null when the read failed.
  BN_clear_free(d);
  return out;
}

PublicKey PrivateKey::Public() const {
  PublicKey p;
  p.point_ = pub_;
  p.key_ = key_;  // the key pair serves as the public key too
  return p;
}

Result<PublicKey> PublicKey::FromPoint(std::string_view point) {
  // The size and leading-byte check catch compressed or wrong-length points before OpenSSL parses
  // them.
  if (point.size() != kPointSize || point[0] != 4) {
    return Error("sealed secrets: a public key is a 65-byte uncompressed P-256 point");
  }
  auto group = p256();
  std::unique_ptr<EC_POINT, PointFree> q(group ? EC_POINT_new(group.get()) : nullptr);
  if (!q) return Error("sealed secrets: out of memory");
  if (EC_POINT_oct2point(group.get(), q.get(), bytes(point), point.size(), nullptr) != 1 ||
      EC_POINT_is_on_curve(group.get(), q.get(), nullptr) != 1) {
    return Error("sealed secrets: the public key is not a point on P-256");
  }
  KVN_ASSIGN_OR_RETURN(EVP_PKEY * key, fromData(nullptr, point));
  PublicKey p;
  p.point_ = std::string(point);
  p.key_ = own(key);
  return p;
}

std::string PublicKey::Text() const {
  return Base64Encode(point_);
}

Result<PrivateKey> LoadKey(platform::FileSystem& fsys, const std::filesystem::path& path) {
  // At most two rounds: one to make the key, one to read a file another process created in the
  // meantime.
  for (int tries = 0; tries < 2; ++tries) {
    Result<std::string> content = fsys.ReadFile(path);
    // A file that exists but holds a wrong length or an out-of-range scalar is returned as an
    // error, not replaced.
    if (content.ok()) return PrivateKey::FromScalar(*content);
    // Only an absent file makes a new key: a key that is there but cannot be read now
    // (permissions, a locked or failing disk) must not be replaced.
    if (!Is(content.error(), platform::ErrNotExist)) return content.error();
    KVN_ASSIGN_OR_RETURN(PrivateKey key, PrivateKey::Generate());
    std::string scalar = key.Scalar();
    // CreateExclusive fails with ErrExist rather than overwrite, so two processes never both keep
    // different keys.
    Status st = fsys.CreateExclusive(path, scalar, platform::kFileMode);
    // The scalar copy is wiped whether or not the write worked.
    OPENSSL_cleanse(scalar.data(), scalar.size());
    if (st.ok()) return key;
    // Another process made the file in the meantime: its key is the key.
    if (!Is(st.error(), platform::ErrExist)) return st.error();
  }
  return Error("sealed secrets: the key file keeps changing");
}

Result<PublicKey> SealKey(std::string_view text) {
  // Expects base64 of the 65-byte point, as PublicKey::Text gives it.
  KVN_ASSIGN_OR_RETURN(std::vector<std::uint8_t> point, Base64Decode(text));
  return PublicKey::FromPoint(
      std::string_view(reinterpret_cast<const char*>(point.data()), point.size()));
}

Result<std::string> Seal(const SealSettings& s, const PublicKey& to, std::string_view secret,
                         std::string_view additional) {
  // A new ephemeral key each call, so two seals of the same secret differ.
  KVN_ASSIGN_OR_RETURN(PrivateKey eph, PrivateKey::Generate());
  KVN_ASSIGN_OR_RETURN(auto key, sealCipher(s, eph, to));
  std::array<std::uint8_t, kNonceSize> iv{};
  KVN_RETURN_IF_ERROR(SecureRandom(iv), "sealed secrets: nonce");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  // Example: a 10-byte secret gives a 26-byte ct, with the 16-byte tag written after the 10
  // ciphertext bytes.
  std::string ct(secret.size() + kTagSize, '\0');
  int n = 0;
  int tail = 0;
  auto* out = reinterpret_cast<unsigned char*>(ct.data());
  // An update with a null output feeds the additional data into the tag only; in GCM the final
  // call writes no bytes.
  bool ok =
      c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) == 1 &&
      EVP_EncryptUpdate(c.get(), nullptr, &n, bytes(additional),
                        static_cast<int>(additional.size())) == 1 &&
      EVP_EncryptUpdate(c.get(), out, &n, bytes(secret), static_cast<int>(secret.size())) == 1 &&
      EVP_EncryptFinal_ex(c.get(), out + n, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + secret.size()) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return Error("sealed secrets: encryption failed");
  // Every value spliced into the text is base64 or a fixed literal, so no JSON escaping is needed.
  return R"({"v":1,"epk":")" + eph.Public().Text() + R"(","iv":")" + Base64Encode(iv) +
         R"(","ct":")" + Base64Encode(ct) + R"("})";
}

Result<std::string> OpenSealed(const SealSettings& s, const PrivateKey& key,
                               std::string_view record, std::string_view additional) {
  if (record.size() > kMaxRecord) return ErrNotSealed;
  // Parsing with exceptions off marks bad JSON as discarded instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(record, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return ErrNotSealed;
  std::array<std::string, 3> fields;
  const std::array<const char*, 3> names = {"epk", "iv", "ct"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto it = doc.find(names[i]);
    // A missing or null field stays empty and fails at a later check.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return ErrNotSealed;
    fields[i] = it->get<std::string>();
  }
  auto v = doc.find("v");
  // Only the integer 1 is accepted as the version.
  if (v == doc.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) {
    return ErrNotSealed;
  }
  std::vector<Error> errs;
  std::array<std::string, 3> raw;
  // All three fields are decoded before failing, so one error reports every bad field.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    Result<std::vector<std::uint8_t>> d = Base64Decode(fields[i]);
    if (d.ok()) {
      raw[i] = text(*d);
    } else {
      errs.push_back(d.error());
    }
  }
  if (!errs.empty()) {
    std::string joined;
    for (const auto& e : errs) joined += (joined.empty() ? "" : "\n") + e.Text();
    // The joined text puts each decode error on its own line, while the wrapped errors stay
    // available for matching.
    return Error::Wrapping(joined, errs);
  }
  // The ephemeral point must be a valid P-256 point before the key agreement runs.
  KVN_ASSIGN_OR_RETURN(PublicKey epk, PublicKey::FromPoint(raw[0]));
  KVN_ASSIGN_OR_RETURN(auto k, sealCipher(s, key, epk));
  const std::string& iv = raw[1];
  const std::string& ct = raw[2];
  if (iv.size() != kNonceSize) return ErrNotSealed;
  // A ct shorter than the tag cannot hold one, and this returns ErrNotForThisApp rather than
  // ErrNotSealed.
  if (ct.size() < kTagSize) return ErrNotForThisApp;
  std::size_t body = ct.size() - kTagSize;
  std::string plain(body, '\0');
  // Example: a 26-byte ct gives a 10-byte body and the last 16 bytes as the tag.
  std::string tag = ct.substr(body);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  int n = 0;
  int tail = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  bool ok = c &&
            EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, k.data(), bytes(iv)) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &n, bytes(additional),
                              static_cast<int>(additional.size())) == 1 &&
            EVP_DecryptUpdate(c.get(), out, &n, bytes(ct), static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.get(), out + n, &tail) == 1;
  OPENSSL_cleanse(k.data(), k.size());
  if (!ok) {
    // Any partly decrypted text is wiped before the failure is returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return ErrNotForThisApp;
  }
  return plain;
}

}  // namespace kvn::live
