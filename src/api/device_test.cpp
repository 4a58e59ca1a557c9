/*
 * Tests the device identity and token helpers against a real temporary folder, reading files back
 * byte for byte and checking their modes. The Device fixture gives each test its own TempFolder,
 * and Read turns any read failure into "<missing>" so a missing file can be compared like content.
 * UnreadableKey wraps a file system so that device.key reads fail and writes are counted, which
 * shows that a read fault never leads to a new key.
 */
#include "api/device.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "api/api_fixture_test.h"
#include "platform/fs.h"

namespace kvn::api {
namespace {

namespace pf = kvn::platform;

class Device : public ::testing::Test {
 protected:
  std::string Read(std::string_view name) {
    auto r = pf::DefaultFS().ReadFile(dir_.path / name);
    return r.ok() ? *r : std::string("<missing>");
  }
  void Write(std::string_view name, std::string_view data) {
    ASSERT_TRUE(pf::WriteOwnerOnly(pf::DefaultFS(), dir_.path / name, data).ok());
  }
  TempFolder dir_;
};

// Accepts only the characters of the alphabet base64URL draws from.
bool IsURLBase64(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TEST_F(Device, AKeyIsMadeOnceOwnerOnlyAndKeptAfterwards) {
  auto key = DeviceKey(pf::DefaultFS(), dir_.path);
  ASSERT_TRUE(key.ok()) << key.error().Text();
  // 36 random bytes encode to 48 characters with no padding.
  EXPECT_EQ(key->size(), 48u);
  EXPECT_TRUE(IsURLBase64(*key)) << *key;
  EXPECT_EQ(Read("device.key"), *key + "\n");
  auto info = pf::DefaultFS().Stat(dir_.path / "device.key");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mode & 0777, 0600u);
  // A second call reads the stored key back instead of making a new one.
  EXPECT_EQ(*DeviceKey(pf::DefaultFS(), dir_.path), *key);
}

TEST_F(Device, AStoredKeyIsUsedTrimmedAndAShortOneIsReplaced) {
  std::string forty(40, 'k');
  // Surrounding spaces and the line feed are trimmed, and 40 characters meet the 32-character
  // minimum.
  Write("device.key", "  " + forty + " \n");
  EXPECT_EQ(*DeviceKey(pf::DefaultFS(), dir_.path), forty);

  // 31 characters fall one short, so a fresh 48-character key replaces them in the file.
  Write("device.key", std::string(31, 's') + "\n");
  auto key = DeviceKey(pf::DefaultFS(), dir_.path);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->size(), 48u);
  EXPECT_EQ(Read("device.key"), *key + "\n");
}

// A file that is already there keeps its mode when it is truncated and rewritten; the
// secret files must end owner-only whatever mode they had.
TEST_F(Device, EverySecretFileEndsOwnerOnlyAfterEveryWrite) {
  auto mode = [&](std::string_view name) {
    auto info = pf::DefaultFS().Stat(dir_.path / name);
    return info.ok() ? info->mode & 0777 : 0u;
  };
  // The token file starts out as 0644, readable by group and others, before SaveToken rewrites it.
  ASSERT_TRUE(pf::DefaultFS().WriteFile(dir_.path / "session.token", "old\n", 0644, false).ok());
  ASSERT_TRUE(SaveToken(pf::DefaultFS(), dir_.path, "tok-new").ok());
  EXPECT_EQ(mode("session.token"), 0600u);
  EXPECT_EQ(Read("session.token"), "tok-new\n");

  // "short" is below the minimum, so DeviceKey rewrites this 0644 file.
  ASSERT_TRUE(pf::DefaultFS().WriteFile(dir_.path / "device.key", "short\n", 0644, false).ok());
  auto key = DeviceKey(pf::DefaultFS(), dir_.path);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->size(), 48u);
  EXPECT_EQ(mode("device.key"), 0600u);
}

// A key file that is there but cannot be read.
class UnreadableKey : public pf::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  Result<std::string> ReadFile(const pf::fs::path& p) override {
    // Matches by file name only, so device.key fails in any folder while other files read through.
    if (p.filename() == "device.key") {
      // The OSError detail travels inside the error, so the test can still find it with As after
      // DeviceKey wraps it.
      return Error::Typed("open device.key: input/output error", pf::OSError{5});
    }
    return t_.ReadFile(p);
  }
  Status WriteFile(const pf::fs::path& p, std::string_view d, std::uint32_t m, bool s) override {
    ++writes;
    return t_.WriteFile(p, d, m, s);
  }
  int writes = 0;
};

TEST_F(Device, AKeyFileThatCannotBeReadIsNeverReplaced) {
  std::string stored(40, 'z');
  Write("device.key", stored + "\n");
  UnreadableKey fsys(pf::DefaultFS());
  auto key = DeviceKey(fsys, dir_.path);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().Text(), "device key: open device.key: input/output error");
  EXPECT_NE(As<pf::OSError>(key.error()), nullptr);
  // No write reached the wrapper, and the stored text is still the one written above.
  EXPECT_EQ(fsys.writes, 0);
  EXPECT_EQ(Read("device.key"), stored + "\n");
  // InstallStamp turns the key error into an empty stamp.
  EXPECT_EQ(InstallStamp(fsys, dir_.path), "");
}

TEST_F(Device, TheInstallStampFollowsTheKey) {
  std::string a = InstallStamp(pf::DefaultFS(), dir_.path);
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_EQ(InstallStamp(pf::DefaultFS(), dir_.path), a);
  ASSERT_TRUE(pf::DefaultFS().Remove(dir_.path / "device.key").ok());
  // Deleting the file makes the next stamp come from a newly drawn key.
  EXPECT_NE(InstallStamp(pf::DefaultFS(), dir_.path), a);

  // SHA-256 of 32 'a's begins 3ba3f5f4.
  Write("device.key", std::string(32, 'a'));
  // 32 characters with no line feed are exactly the minimum, so this text is used as the key.
  EXPECT_EQ(InstallStamp(pf::DefaultFS(), dir_.path), "3ba3f5f4");
  // An empty data folder makes DeviceKey fail, so there is no stamp.
  EXPECT_EQ(InstallStamp(pf::DefaultFS(), {}), "");
}

TEST(RunID, IsTwentyFourHexDigitsForTheWholeProcess) {
  const std::string& id = RunID();
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same address shows one static string for the whole process.
  EXPECT_EQ(&RunID(), &id);
}

TEST(SystemName, TheEnvironmentWinsUnlessItIsBlank) {
  ::setenv("KVN_HOST_OS", "  Windows 11 Pro ", 1);
  EXPECT_EQ(SystemName(), "Windows 11 Pro");
  ::setenv("KVN_HOST_OS", "   ", 1);
  // A value that is blank after trimming counts as unset; the expected name assumes a Linux test
  // host.
  EXPECT_EQ(SystemName(), "Linux");
  ::unsetenv("KVN_HOST_OS");
  EXPECT_EQ(SystemName(), "Linux");
  EXPECT_FALSE(DeviceName().empty());
}

TEST_F(Device, TheTokenFileRoundTrips) {
  EXPECT_EQ(*LoadToken(pf::DefaultFS(), dir_.path), "");  // no file: no sign-in stored
  ASSERT_TRUE(SaveToken(pf::DefaultFS(), dir_.path, "abc").ok());
  EXPECT_EQ(Read("session.token"), "abc\n");
  EXPECT_EQ(pf::DefaultFS().Stat(dir_.path / "session.token")->mode & 0777, 0600u);
  EXPECT_EQ(*LoadToken(pf::DefaultFS(), dir_.path), "abc");
  Write("session.token", "\n");
  // A file holding only a line feed trims to "", the same as no token.
  EXPECT_EQ(*LoadToken(pf::DefaultFS(), dir_.path), "");
  ASSERT_TRUE(ClearToken(pf::DefaultFS(), dir_.path).ok());
  EXPECT_EQ(Read("session.token"), "<missing>");
  // Clearing twice succeeds, since a missing file is no error.
  EXPECT_TRUE(ClearToken(pf::DefaultFS(), dir_.path).ok());  // already gone
}

TEST_F(Device, SaveTokenMakesAMissingDataFolder) {
  auto nested = dir_.path / "a" / "b";
  ASSERT_TRUE(SaveToken(pf::DefaultFS(), nested, "t").ok());
  EXPECT_EQ(*LoadToken(pf::DefaultFS(), nested), "t");
}

TEST_F(Device, KeepTokenWritesOnlyWhenNothingIsStored) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // nullopt: no file
    std::string token;
    std::string want;  // the file afterwards
  } cases[] = {
      {"empty token", std::nullopt, "", "<missing>"},
      {"another stored", "old\n", "new", "old\n"},
      {"missing file", std::nullopt, "new", "new\n"},
      {"empty file", "", "new", "new\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no token file, so earlier cases leave nothing behind.
    ASSERT_TRUE(ClearToken(pf::DefaultFS(), dir_.path).ok());
    if (c.stored) Write("session.token", *c.stored);
    ASSERT_TRUE(KeepToken(pf::DefaultFS(), dir_.path, c.token).ok());
    EXPECT_EQ(Read("session.token"), c.want);
  }
}

TEST(PathEscape, EscapesAsAURLPathSegment) {
  EXPECT_EQ(PathEscape("Windows Server"), "Windows%20Server");
  // '/', '?', '#' and '%' each become their %XX form.
  EXPECT_EQ(PathEscape("a/b?c#d%"), "a%2Fb%3Fc%23d%25");
  EXPECT_EQ(PathEscape("keep-_.~$&+,:;=@"), "keep-_.~$&+,:;=@");
  // ë is two UTF-8 bytes, escaped one by one.
  EXPECT_EQ(PathEscape("Zoë"), "Zo%C3%AB");
}

}  // namespace
}  // namespace kvn::api
