/*
 * Tests for sealed secrets and the install key file. Each SealTest case gets a fresh private key
 * from SetUp, and `sealed` seals to that key's public half with the default settings. The cases
 * cover the round trip, and the failures of a changed additional data, another key or another
 * label. They also cover the record's layout, the size of an empty secret's record and the error
 * text of each malformed record. The key-file cases cover making the file once, its mode and
 * bytes, and refusing a corrupt or unreadable file without touching it.
 */
#include "live/seal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "base/base64.h"
#include "base/ids.h"

namespace kvn::live {
namespace {

namespace fs = std::filesystem;

// A folder of its own per test, named with a fresh id; the destructor uses the error_code overload
// so a failed clean-up cannot throw out of a destructor.
struct TempFolder {
  fs::path path = fs::temp_directory_path() / ("kvn-seal-" + NewID());
  TempFolder() { fs::create_directories(path); }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Binary mode returns the stored bytes unchanged, including the zero and 0xff bytes written by the
// corrupt-file case.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SealTest : public ::testing::Test {
 protected:
  // An ASSERT here aborts the test before any case runs without a key.
  void SetUp() override {
    auto k = PrivateKey::Generate();
    ASSERT_TRUE(k.ok());
    key_ = *k;
  }
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void;
  // on failure "" is returned and the caller's own check then fails.
  std::string sealed(std::string_view secret, std::string_view aad) {
    auto r = Seal(settings_, key_->Public(), secret, aad);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : "";
  }
  SealSettings settings_;
  std::optional<PrivateKey> key_;
};

// One record, then three ways it must not open, all reported as ErrNotForThisApp because AES-GCM
// authentication fails.
TEST_F(SealTest, RoundTripsAndBindsTheAdditionalData) {
  std::string rec = sealed("qr-link-123", "telegram.login.qr");
  auto back = OpenSealed(settings_, *key_, rec, "telegram.login.qr");
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, "qr-link-123");

  // Only the additional data differs from the sealing call.
  auto other_kind = OpenSealed(settings_, *key_, rec, "telegram.login.code");
  ASSERT_FALSE(other_kind.ok());
  EXPECT_TRUE(Is(other_kind.error(), ErrNotForThisApp));
  EXPECT_EQ(other_kind.error().Text(), "the secret was not sealed for this app");

  // A different private key derives a different shared secret.
  auto stranger = PrivateKey::Generate();
  ASSERT_TRUE(stranger.ok());
  EXPECT_TRUE(
      Is(OpenSealed(settings_, *stranger, rec, "telegram.login.qr").error(), ErrNotForThisApp));
  // A record sealed with another label (another scheme) does not open either.
  SealSettings other{"ANOTHERLABEL1"};
  // The label feeds HKDF's info, so another 13-byte label derives another AES key.
  EXPECT_TRUE(Is(OpenSealed(other, *key_, rec, "telegram.login.qr").error(), ErrNotForThisApp));

  // The record's keys stand in their fixed order; two seals never repeat key and nonce.
  EXPECT_TRUE(rec.starts_with(R"({"v":1,"epk":")")) << rec;
  EXPECT_NE(rec.find(R"(","iv":")"), std::string::npos);
  EXPECT_NE(rec.find(R"(","ct":")"), std::string::npos);
  // A fresh one-time key and nonce on every call make two seals of the same secret differ.
  EXPECT_NE(sealed("qr-link-123", "telegram.login.qr"), rec);
}

// AES-GCM output is the plaintext's length plus a 16-byte tag, so an empty secret leaves only the
// tag; Base64 of 16 bytes is 24 characters (six 4-character groups, the last padded).
TEST_F(SealTest, EmptySecretIsOnlyTheTag) {
  std::string rec = sealed("", "k");
  // The +6 skips the six characters of "ct":" to reach the value.
  auto doc_ct = rec.substr(rec.find(R"("ct":")") + 6);
  doc_ct = doc_ct.substr(0, doc_ct.find('"'));
  EXPECT_EQ(doc_ct.size(), 24u);
  auto back = OpenSealed(settings_, *key_, rec, "k");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "");
}

TEST_F(SealTest, MalformedRecordsAreRefusedWithTheirTexts) {
  std::string good = sealed("s", "k");
  // The +7 skips "epk":"; 88 is the Base64 length of the 65-byte point, so this copies a valid epk
  // for the other cases.
  std::string epk = good.substr(good.find(R"("epk":")") + 7, 88);
  // Valid Base64 of 16 bytes, so only the nonce-length rule can refuse it.
  std::string iv16 = Base64Encode(std::string(16, 'x'));
  // Any 20 bytes serve, since these cases are refused before authentication.
  std::string ct = Base64Encode(std::string(20, 'y'));
  struct Case {
    const char* name;
    std::string record;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"not JSON", "sealed!", "not a sealed secret"},
      {"not an object", "[1]", "not a sealed secret"},
      {"version 2",
       R"({"v":2,"epk":")" + epk + R"(","iv":"AAAAAAAAAAAAAAAA","ct":")" + ct + R"("})",
       "not a sealed secret"},
      {"version missing", R"({"epk":")" + epk + R"("})", "not a sealed secret"},
      {"nonce of 16 bytes",
       R"({"v":1,"epk":")" + epk + R"(","iv":")" + iv16 + R"(","ct":")" + ct + R"("})",
       "not a sealed secret"},
      {"epk and ct not Base64", R"({"v":1,"epk":"@@@@","iv":"AAAAAAAAAAAAAAAA","ct":"$$$$"})",
       "illegal base64 data at input byte 0\nillegal base64 data at input byte 0"},
  };
  // ASSERT inside the loop stops the test at the first record that wrongly opens; the name tells
  // which one.
  for (const auto& c : cases) {
    auto r = OpenSealed(settings_, *key_, c.record, "k");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.err) << c.name;
  }
  // Altering one byte of the ciphertext fails authentication.
  std::size_t at = good.find(R"("ct":")") + 6;
  std::string altered = good;
  // Swapping A and B always changes that character and keeps it valid Base64, so the first
  // ciphertext byte changes and only authentication can catch it.
  altered[at] = altered[at] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(Is(OpenSealed(settings_, *key_, altered, "k").error(), ErrNotForThisApp));
}

// The text is Base64 of the 65-byte point: 22 groups of 4 give 88 characters.
TEST_F(SealTest, PublicKeyTextIsTheUncompressedPoint) {
  std::string t = key_->Public().Text();
  EXPECT_EQ(t.size(), 88u);
  auto back = SealKey(t);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Point(), key_->Public().Point());
  // Sealing to the key read back opens with the private key.
  auto rec = Seal(settings_, *back, "x", "k");
  ASSERT_TRUE(rec.ok());
  // value_or("") turns a failed open into a mismatch instead of reading an error's value.
  EXPECT_EQ(OpenSealed(settings_, *key_, *rec, "k").value_or(""), "x");

  // Right length and 0x04 prefix, so only the on-curve check is left to refuse it.
  std::string off_curve(65, '\x01');
  off_curve[0] = 4;
  EXPECT_FALSE(SealKey(Base64Encode(off_curve)).ok());
  EXPECT_FALSE(
      SealKey(Base64Encode(key_->Public().Point().substr(0, 33))).ok());  // compressed size
  EXPECT_FALSE(SealKey("not base64!").ok());
}

// "short" is 5 bytes; Seal checks the label before any key agreement and names the 13-byte rule in
// its error.
TEST(SealLabel, MustBeThirteenBytes) {
  auto k = PrivateKey::Generate();
  ASSERT_TRUE(k.ok());
  auto r = Seal(SealSettings{"short"}, k->Public(), "x", "k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "sealed secrets: the key-derivation label is not 13 bytes");
}

// --- the install key file ---

class FailingRead : public platform::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  // Every read fails with EACCES, so LoadKey sees an existing file it cannot read.
  Result<std::string> ReadFile(const fs::path& p) override {
    return Error::Typed("open " + p.string() + ": permission denied", platform::OSError{EACCES});
  }
};

// The first call finds no file and writes one; the second must read it back instead of making a
// new key.
TEST(LoadKey, MakesTheFileOnceAndReusesIt) {
  TempFolder dir;
  fs::path p = dir.path / "seal.key";
  auto first = LoadKey(platform::DefaultFS(), p);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  std::string stored = readAll(p);
  EXPECT_EQ(stored.size(), 32u);
  EXPECT_EQ(stored, first->Scalar());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits from st_mode and leaves only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = LoadKey(platform::DefaultFS(), p);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Public().Text(), first->Public().Text());
}

// Three bad contents: a wrong length, and the two ends of the scalar range that FromScalar
// refuses.
TEST(LoadKey, ACorruptOrUnreadableFileIsAnErrorAndStays) {
  TempFolder dir;
  fs::path p = dir.path / "seal.key";
  for (std::string content :
       {std::string(31, '\x07'), std::string(32, '\0'), std::string(32, '\xff')}) {
    // trunc rewrites the file for each content, so no earlier case leaves bytes behind.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    auto r = LoadKey(platform::DefaultFS(), p);
    EXPECT_FALSE(r.ok()) << content.size();
    // A refused file is left byte for byte as it was.
    EXPECT_EQ(readAll(p), content);
  }
  // An existing key that cannot be read now is kept, not replaced by a new one.
  auto good = LoadKey(platform::DefaultFS(), dir.path / "k2");
  ASSERT_TRUE(good.ok());
  std::string kept = readAll(dir.path / "k2");
  FailingRead failing(platform::DefaultFS());
  auto r = LoadKey(failing, dir.path / "k2");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("permission denied"), std::string::npos);
  // The unchanged bytes show that no new key was written over the unreadable one.
  EXPECT_EQ(readAll(dir.path / "k2"), kept);
}

}  // namespace
}  // namespace kvn::live
