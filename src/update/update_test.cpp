/*
 * Exercises the updater's decisions that need no download: version parsing and Newer, settings
 * taken from the configuration, refusal of weak or malformed public keys, the Offer table for a
 * running 2.0.0, and Check against the fake update server over HTTP. The key tests call OpenSSL
 * directly to show that a refused key really accepts a forged signature and that the fake server's
 * real key does not.
 */
#include "update/update.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "api/client.h"
#include "base/base64.h"
#include "config/config.h"
#include "testing/fake_update/fake_update.h"

namespace kvn::update {
namespace {

// Each case either yields three numbers or the exact error text; the last case has a 20-digit
// patch, past the 18-digit limit of the number reader.
TEST(Versions, ReadAsThreeNumbers) {
  struct Case {
    std::string text;
    std::optional<VersionNumbers> want;
    std::string error;
  };
  const Case cases[] = {
      {"1.2.3", VersionNumbers{1, 2, 3}, ""},
      {"v1.2.3", VersionNumbers{1, 2, 3}, ""},
      {"1.8.2-beta", VersionNumbers{1, 8, 2}, ""},
      {"10.0.12", VersionNumbers{10, 0, 12}, ""},
      {"", std::nullopt, "empty version"},
      {"1.2", std::nullopt, "version \"1.2\" is not MAJOR.MINOR.PATCH"},
      {"v1.2", std::nullopt, "version \"1.2\" is not MAJOR.MINOR.PATCH"},
      {"dev", std::nullopt, "version \"dev\" is not MAJOR.MINOR.PATCH"},
      {"1..3", std::nullopt, "version \"1..3\" is not MAJOR.MINOR.PATCH"},
      {"1.2.99999999999999999999", std::nullopt,
       "version \"1.2.99999999999999999999\" is not MAJOR.MINOR.PATCH"},
  };
  for (const Case& c : cases) {
    auto v = parseVersion(c.text);
    if (c.want) {
      ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().Text();
      EXPECT_EQ(*v, *c.want) << c.text;
    } else {
      ASSERT_FALSE(v.ok()) << c.text;
      EXPECT_EQ(v.error().Text(), c.error);
    }
  }
  // Newer compares numerically and ignores a leading v, while an unparsable side such as "dev"
  // gives false in either position.
  EXPECT_TRUE(Newer("1.10.0", "1.9.9"));
  EXPECT_FALSE(Newer("1.9.9", "1.10.0"));
  EXPECT_FALSE(Newer("1.2.3", "v1.2.3"));
  EXPECT_TRUE(Newer("2.0.0", "v1.99.99"));
  EXPECT_FALSE(Newer("2.0.0", "dev"));
  EXPECT_FALSE(Newer("dev", "1.0.0"));
}

// The default configuration carries the placeholder key; SettingsFrom copies whatever key is set
// and leaves the website at its placeholder.
TEST(Settings, ComeFromTheConfiguration) {
  config::Config c = config::Default();
  EXPECT_EQ(c.server.update_key, config::kPlaceholderUpdateKey);
  EXPECT_EQ(SettingsFrom(c).public_key, config::kPlaceholderUpdateKey);
  EXPECT_EQ(SettingsFrom(c).website, kPlaceholderWebsite);
  c.server.update_key = "some other key";
  EXPECT_EQ(SettingsFrom(c).public_key, "some other key");
}

// Whether a signature made without any private key (the identity point as R, S = 0)
// verifies for some message against `key`: true for a key of small order.
bool forgeable(const std::vector<std::uint8_t>& key) {
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  // A key the library refuses to load counts as not forgeable.
  if (k == nullptr) return false;
  std::uint8_t sig[64] = {1};  // R = (0, 1), the identity; S = 0
  bool any = false;
  // Tries 64 one-byte messages and stops at the first that verifies; the real key checked below
  // must reject all of them.
  for (int m = 0; m < 64 && !any; ++m) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    const unsigned char msg[1] = {static_cast<unsigned char>(m)};
    // This is the same init and verify sequence as Updater::verify, so the outcome matches what
    // the updater itself would accept.
    any = EVP_DigestVerifyInit(c, nullptr, nullptr, nullptr, k) == 1 &&
          EVP_DigestVerify(c, sig, sizeof sig, msg, sizeof msg) == 1;
    EVP_MD_CTX_free(c);
  }
  EVP_PKEY_free(k);
  return any;
}

TEST(Keys, PlaceholderAndSmallOrderKeysAreRefused) {
  // The placeholder and every key of small order: a forged signature verifies against each,
  // so the updater refuses them all.
  std::vector<std::string> weak = {std::string(config::kPlaceholderUpdateKey)};
  // For each first byte, builds a 32-byte key whose fill and last byte follow that first byte,
  // then adds the same key with the top bit of byte 31 set, which smallOrder masks away.
  for (std::uint8_t first : {0x01, 0xec, 0xed, 0xee}) {
    std::vector<std::uint8_t> k(32, first <= 1 ? 0x00 : 0xff);
    k[0] = first;
    k[31] = first <= 1 ? 0x00 : 0x7f;
    weak.push_back(Base64Encode(k));
    k[31] |= 0x80;  // the other sign
    weak.push_back(Base64Encode(k));
  }
  weak.push_back("JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/AU=");  // order 8
  weak.push_back("xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA3o=");  // order 8
  auto placeholder = Base64Decode(config::kPlaceholderUpdateKey);
  ASSERT_TRUE(placeholder.ok());
  EXPECT_TRUE(forgeable(*placeholder));
  // Each weak key must fail New with ErrPublicKey and its fixed text, showing that both sign
  // variants are caught.
  for (const std::string& key : weak) {
    auto raw = Base64Decode(key);
    ASSERT_TRUE(raw.ok() && raw->size() == 32) << key;
    Options o;
    o.settings.public_key = key;
    auto u = Updater::New("1.2.3", nullptr, o);
    ASSERT_FALSE(u.ok()) << key;
    EXPECT_TRUE(Is(u.error(), ErrPublicKey));
    EXPECT_EQ(u.error().Text(), "embedded public key is invalid");
  }
  // Strings that are not Base64 of exactly 32 bytes fail in loadKey's decode or size check, with
  // the same fixed error.
  for (std::string key :
       {"", "AAAA", "not base64!", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="}) {
    Options o;
    o.settings.public_key = key;
    auto u = Updater::New("1.2.3", nullptr, o);
    ASSERT_FALSE(u.ok()) << key;
    EXPECT_TRUE(Is(u.error(), ErrPublicKey)) << key;
  }
  // A real key is taken, and it is not forgeable.
  fake_update::FakeUpdateServer server;
  // The server need not be started to provide its key; that key must load and must resist the
  // forgery.
  auto real = Base64Decode(server.PublicKey());
  ASSERT_TRUE(real.ok());
  EXPECT_FALSE(forgeable(*real));
  Options o;
  o.settings.public_key = server.PublicKey();
  EXPECT_TRUE(Updater::New("1.2.3", nullptr, o).ok());
}

// With default options the key is the placeholder, yet the error is the version's, because New
// parses the version first.
TEST(Keys, DevelopmentBuildGetsNoUpdater) {
  auto u = Updater::New("dev", nullptr);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().Text(), "current version: version \"dev\" is not MAJOR.MINOR.PATCH");
}

// Builds updaters on the fake server's public key without starting the server; sig_ is 64 bytes of
// 's', enough for Offer's size check because Offer never verifies it.
class OfferTest : public ::testing::Test {
 protected:
  std::unique_ptr<Updater> updater(std::string current) {
    Options o;
    o.settings.public_key = server_.PublicKey();
    auto u = Updater::New(current, nullptr, o);
    EXPECT_TRUE(u.ok());
    return std::move(*u);
  }
  fake_update::FakeUpdateServer server_;
  const std::string sig_ = Base64Encode(std::string(64, 's'));
};

// The running version is 2.0.0 throughout; an empty error means a usable offer, "none" means no
// offer, and anything else is the exact error text.
TEST_F(OfferTest, NewerUsableOffersOnly) {
  auto u = updater("2.0.0");
  struct Case {
    std::string latest, minimum, url, sig;
    std::string error;  // "" for an offer, "none" for no offer
    bool mandatory = false;
  };
  // One byte short of the required 64.
  const std::string sig63 = Base64Encode(std::string(63, 's'));
  const Case cases[] = {
      {"2.0.0", "", "https://x/b", sig_, "none"},
      {"1.9.9", "", "https://x/b", sig_, "none"},
      {"v2.0.0", "", "", "", "none"},  // not newer: nothing else is looked at
      {"2.0.1", "", "https://x/b", sig_, ""},
      {"2.2.0", "2.1.0", "https://x/b", sig_, "", true},
      {"2.2.0", "2.0.0", "https://x/b", sig_, "", false},
      {"2.2.0", "soon", "https://x/b", sig_, "", false},
      {"2.0.1", "", "https://x/b", sig63, "server offered 2.0.1 with an unusable signature"},
      {"2.0.1", "", "https://x/b", "***", "server offered 2.0.1 with an unusable signature"},
      {"2.0.1", "", "", sig_, "server offered 2.0.1 without a binary URL"},
      {"", "", "https://x/b", sig_, "server latest version: empty version"},
      {"2.1", "", "https://x/b", sig_,
       "server latest version: version \"2.1\" is not MAJOR.MINOR.PATCH"},
  };
  for (const Case& c : cases) {
    auto o = u->Offer(c.latest, c.minimum, "https://x/download", c.url, c.sig);
    if (!c.error.empty() && c.error != "none") {
      ASSERT_FALSE(o.ok()) << c.latest;
      EXPECT_EQ(o.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(o.ok()) << c.latest << ": " << o.error().Text();
    if (c.error == "none") {
      EXPECT_FALSE(o->has_value()) << c.latest;
      continue;
    }
    ASSERT_TRUE(o->has_value()) << c.latest;
    EXPECT_EQ((*o)->Version, c.latest);
    EXPECT_EQ((*o)->BinaryURL, c.url);
    EXPECT_EQ((*o)->Signature, std::string(64, 's'));
    EXPECT_EQ((*o)->Mandatory, c.mandatory) << c.latest << " minimum " << c.minimum;
  }
}

// Check goes over HTTP to the started fake server, so the whole path from the endpoint to Offer is
// exercised.
TEST_F(OfferTest, CheckAsksTheVersionEndpoint) {
  ASSERT_TRUE(server_.Start().ok());
  auto client = api::Client::New(server_.BaseURL(), "1.2.3");
  ASSERT_TRUE(client.ok());
  Options o;
  o.settings.public_key = server_.PublicKey();
  auto u = Updater::New("1.2.3", *client, o);
  ASSERT_TRUE(u.ok());

  // Nothing published: the endpoint's own error is passed on.
  auto none = (*u)->Check(Context::Background());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "GET /api/app/version: unexpected answer: no latest version");

  // Minimum 1.2.5 is above the running 1.2.3, so the offer is mandatory.
  server_.Publish("1.3.0", "build bytes", "1.2.5");
  auto offer = (*u)->Check(Context::Background());
  ASSERT_TRUE(offer.ok()) << offer.error().Text();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->Version, "1.3.0");
  EXPECT_EQ((*offer)->BinaryURL, server_.BuildURL());
  // The decoded signature, encoded again, must equal the server's own signature of the published
  // bytes.
  EXPECT_EQ(Base64Encode((*offer)->Signature), server_.Sign("build bytes"));
  EXPECT_TRUE((*offer)->Mandatory);

  // Publishing the running version makes Check return no offer.
  server_.Publish("1.2.3", "same");
  auto same = (*u)->Check(Context::Background());
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->has_value());
}

}  // namespace
}  // namespace kvn::update
