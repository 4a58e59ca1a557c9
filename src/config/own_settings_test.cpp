/*
 * Checks the own-settings file's save, load and drop, and the pure functions ApplyOwn and
 * OwnChanges, against fixed expectations. The OwnFile fixture gives each test a fresh folder made
 * by mkdtemp under the system temp directory and removes it whole in TearDown; all file work goes
 * through platform::DefaultFS. NoRename and NoSyncDir wrap that filesystem and fail one call each,
 * so a save can be broken at the rename or after it. The ApplyOwn and OwnChanges tests touch no
 * files: they use the small ServerMap from testMap and compare the returned scopes and change
 * lists.
 */
#include "config/own_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.h"

namespace kvn::config {
namespace {

namespace fs = std::filesystem;

class OwnFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing six X characters in place, so it needs a writable buffer, and
    // the finished name is read back from the same string.
    std::string tmpl = (fs::temp_directory_path() / "kvn-own-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // remove_all also takes any ".tmp" file a test left behind.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "settings.own.json"; }
  platform::FileSystem& fsys() { return platform::DefaultFS(); }

  fs::path dir_;
};

// Values are raw JSON text. Profile 42 has two scopes and a nested object, which must come back as
// an object and not as a quoted string.
const OwnSettings kOwn = {
    {42,
     {{"general", {{"risk.fixed_cash", "40"}, {"symbols.map", R"({"GOLD":"XAUUSD"})"}}},
      {"listener_L1", {{"risk.runner.start", "1.5"}}}}},
    {7, {{"general", {{"risk.sizing_mode", "\"fixed_cash\""}}}}},
};

TEST_F(OwnFile, SavedOwnerOnlyAndReadBack) {
  ASSERT_TRUE(SaveOwn(fsys(), dir_, kOwn).ok());
  EXPECT_EQ(fsys().Stat(file())->mode, 0600u);
  EXPECT_FALSE(platform::Exists(fsys(), dir_ / "settings.own.json.tmp"));
  EXPECT_EQ(LoadOwn(fsys(), dir_), kOwn);
  // The expected text puts "42" before "7", so the object keys come out in byte order of their
  // text, not in the numeric order of the map. Values appear as parsed JSON: "40" becomes the
  // number 40, and the symbol map becomes a nested object.
  EXPECT_EQ(*fsys().ReadFile(file()),
            R"({"42":{"general":{"risk.fixed_cash":40,"symbols.map":{"GOLD":"XAUUSD"}},)"
            R"("listener_L1":{"risk.runner.start":1.5}},)"
            R"("7":{"general":{"risk.sizing_mode":"fixed_cash"}}})");
}

TEST_F(OwnFile, LeftoverTemporaryDoesNotLoosenTheMode) {
  // A stale temporary file with mode 0644 and junk content. The saved file must still end up 0600,
  // which holds because SaveOwn removes the leftover before creating its own.
  ASSERT_TRUE(fsys().WriteFile(dir_ / "settings.own.json.tmp", "stale", 0644, false).ok());
  ASSERT_TRUE(SaveOwn(fsys(), dir_, kOwn).ok());
  EXPECT_EQ(fsys().Stat(file())->mode, 0600u);
}

TEST_F(OwnFile, MissingOrBrokenFileReadsAsMissing) {
  EXPECT_EQ(LoadOwn(fsys(), dir_), std::nullopt);
  // In order: empty text, cut-off JSON, an array at the top, a profile id that is not a number, a
  // profile that is not an object, a scope that is not an object, an id with trailing letters, and
  // a string at the top. Each must read as missing.
  const char* broken[] = {
      "",
      "{",
      "[1]",
      R"({"abc": {}})",
      R"({"5": [1]})",
      R"({"5": {"general": 3}})",
      R"({"5x": {}})",
      "\"text\"",
  };
  for (const char* text : broken) {
    ASSERT_TRUE(fsys().WriteFile(file(), text, 0600, false).ok());
    EXPECT_EQ(LoadOwn(fsys(), dir_), std::nullopt) << text;
  }
  // JSON null, even with surrounding spaces, is the one non-object that is accepted, and it loads
  // as an empty set rather than nullopt.
  ASSERT_TRUE(fsys().WriteFile(file(), " null ", 0600, false).ok());
  EXPECT_EQ(LoadOwn(fsys(), dir_), OwnSettings{});
}

// Fails every rename.
class NoRename : public platform::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  // Only the rename fails; the temporary file is still written, so the failure comes after the new
  // data is on disk under the ".tmp" name.
  Status Rename(const fs::path&, const fs::path&) override {
    return Error("rename: injected failure");
  }
};

TEST_F(OwnFile, FailedSaveKeepsThePreviousFile) {
  ASSERT_TRUE(SaveOwn(fsys(), dir_, kOwn).ok());
  NoRename failing(fsys());
  // Saving an empty set here means a later load of kOwn proves the old file was not replaced.
  Status st = SaveOwn(failing, dir_, OwnSettings{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "rename: injected failure");
  EXPECT_EQ(LoadOwn(fsys(), dir_), kOwn);

  // "{oops" is not JSON. The error names the file, profile id, scope and key, and the previous
  // file stays as it was.
  OwnSettings bad = {{1, {{"general", {{"risk.fixed_cash", "{oops"}}}}}};
  st = SaveOwn(fsys(), dir_, bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "settings.own.json: profile 1 general risk.fixed_cash: the value is not json");
  EXPECT_EQ(LoadOwn(fsys(), dir_), kOwn);
}

// Fails every folder sync.
class NoSyncDir : public platform::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  Status SyncDir(const fs::path&) override { return Error("fsync: injected failure"); }
};

// The rename has put the new file in place; a folder that cannot be synced only leaves its
// survival of a power cut in doubt, so the save stands and the doubt is logged.
TEST_F(OwnFile, AFolderSyncFailureAfterTheRenameIsLoggedNotAFailure) {
  // CaptureLog collects the log lines written during the test, so that Has can look for both
  // phrases of the warning.
  log::CaptureLog log;
  NoSyncDir failing(fsys());
  ASSERT_TRUE(SaveOwn(failing, dir_, kOwn).ok());
  EXPECT_EQ(LoadOwn(fsys(), dir_), kOwn);
  EXPECT_TRUE(log.sink().Has({"own settings folder not synced", "injected failure"}));
}

TEST_F(OwnFile, DropRemovesAndMissingIsFine) {
  ASSERT_TRUE(SaveOwn(fsys(), dir_, kOwn).ok());
  ASSERT_TRUE(DropOwn(fsys(), dir_).ok());
  EXPECT_FALSE(platform::Exists(fsys(), file()));
  EXPECT_TRUE(DropOwn(fsys(), dir_).ok());
  // A path that runs through a folder that does not exist still counts as a missing file.
  Status st = DropOwn(fsys(), dir_ / "not-a-folder" / "deeper");
  EXPECT_TRUE(st.ok());  // missing is missing, however deep
}

// Defaults for two profile keys and one listener key. If parsing fails, EXPECT records the failure
// and an empty map is returned, so the remaining checks still run and fail on their own.
ServerMap testMap() {
  auto m = ReadServerMap(R"({"profile": {
      "risk.fixed_cash": {"default": 25},
      "symbols.whitelist": {"default": []}},
    "listener": {"entry_mode": {"default": "market"}}})");
  EXPECT_TRUE(m.ok());
  return m.ok() ? *m : ServerMap{};
}

// An empty RawJSON stands for an absent value, which the absent-value case uses to delete a key.
Change value(std::string scope, std::string key, RawJSON v) {
  return Change{.Scope = std::move(scope), .Key = std::move(key), .Value = std::move(v)};
}

TEST(ApplyOwn, ValueChanges) {
  const ScopedValues own = {{"general", {{"risk.fixed_cash", "40"}}},
                            {"listener_L1", {{"entry_mode", "\"limit\""}}}};
  struct Case {
    std::string name;
    Change change;
    ScopedValues want;
  };
  // "25.0" equals the default 25 as a number, so the key goes, and the emptied "general" scope
  // goes with it. Defaults are compared only in "general", so the listener's "market" stays. " 1.5
  // " is stored as "1.5", so the stored text is the re-written JSON, not the input.
  const Case cases[] = {
      {"general value equal to the map default is removed with its scope",
       value("general", "risk.fixed_cash", "25.0"),
       {{"listener_L1", {{"entry_mode", "\"limit\""}}}}},
      {"general value set",
       value("general", "risk.fixed_cash", "30"),
       {{"general", {{"risk.fixed_cash", "30"}}}, {"listener_L1", {{"entry_mode", "\"limit\""}}}}},
      {"general key the map lacks is kept",
       value("general", "risk.unknown", "25"),
       {{"general", {{"risk.fixed_cash", "40"}, {"risk.unknown", "25"}}},
        {"listener_L1", {{"entry_mode", "\"limit\""}}}}},
      {"listener value equal to the listener default is kept",
       value("listener_L1", "entry_mode", "\"market\""),
       {{"general", {{"risk.fixed_cash", "40"}}}, {"listener_L1", {{"entry_mode", "\"market\""}}}}},
      {"absent value removes the key",
       value("listener_L1", "entry_mode", ""),
       {{"general", {{"risk.fixed_cash", "40"}}}}},
      {"new scope",
       value("listener_L2", "risk.runner.start", " 1.5 "),
       {{"general", {{"risk.fixed_cash", "40"}}},
        {"listener_L1", {{"entry_mode", "\"limit\""}}},
        {"listener_L2", {{"risk.runner.start", "1.5"}}}}},
  };
  for (const Case& c : cases) {
    // A span of one element built from the change's address.
    auto got = ApplyOwn(own, testMap(), std::span(&c.change, 1));
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->Own, c.want) << c.name;
    EXPECT_TRUE(got->Passed.empty()) << c.name;
  }
}

TEST(ApplyOwn, RestoreRemovalAndPassedChanges) {
  const ScopedValues own = {{"general",
                             {{"risk.fixed_cash", "40"},
                              {"symbols.map", R"({"GOLD":"XAUUSD"})"},
                              {"risk.prop.enabled", "true"},
                              {"risk.property", "1"}}},
                            {"listener_L1", {{"entry_mode", "\"limit\""}}},
                            {"listener_L2", {{"entry_mode", "\"limit\""}}}};

  // Restore keeps "symbols.map" and "risk.prop.enabled" but drops "risk.property", so the kept
  // prefix includes the dot. Both listener scopes go as well.
  auto restored = ApplyOwn(own, testMap(), std::vector<Change>{Change{.Restore = true}});
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(
      restored->Own,
      (ScopedValues{
          {"general", {{"symbols.map", R"({"GOLD":"XAUUSD"})"}, {"risk.prop.enabled", "true"}}}}));
  EXPECT_TRUE(restored->Passed.empty());

  // With no "general" key worth keeping, nothing is left, not even an empty "general" scope.
  auto none = ApplyOwn({{"listener_L1", {{"entry_mode", "\"limit\""}}}}, testMap(),
                       std::vector<Change>{Change{.Restore = true}});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Own.empty());

  // The first three changes are passed on in their order. The last one is a value change, so it is
  // absorbed into the own settings.
  const std::vector<Change> changes = {
      Change{.Trading = false},
      Change{.Remove = "L1"},
      Change{.Listener = ServerListener{.ID = "L3", .Platform = "telegram"}},
      value("listener_L2", "entry_mode", "\"market\""),
  };
  auto got = ApplyOwn(own, testMap(), changes);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->Own.contains("listener_L1"));
  EXPECT_EQ(got->Own.at("listener_L2").at("entry_mode"), "\"market\"");
  EXPECT_EQ(got->Passed, (std::vector<Change>{changes[0], changes[1], changes[2]}));
  // The input `own` still holds "limit", so ApplyOwn worked on a copy.
  EXPECT_EQ(own.at("listener_L2").at("entry_mode"), "\"limit\"");  // input untouched
}

TEST(ApplyOwn, ValueThatIsNotJSONFailsTheCall) {
  auto got = ApplyOwn({}, testMap(), std::vector<Change>{value("general", "risk.fixed_cash", "{")});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "settings general risk.fixed_cash: the value is not json");
}

TEST(OwnChanges, GeneralFirstThenScopesInByteOrder) {
  // Scopes and keys are given out of order on purpose. "listener_A" comes before "listener_b"
  // because upper-case letters sort before lower-case ones in byte order. "risk.bad" holds "{",
  // which is not JSON, so it is left out.
  const ScopedValues own = {
      {"listener_b", {{"z", "1"}, {"a", "2"}}},
      {"general", {{"symbols.map", "{}"}, {"risk.fixed_cash", "40"}, {"risk.bad", "{"}}},
      {"listener_A", {{"entry_mode", "\"limit\""}}},
  };
  EXPECT_EQ(OwnChanges(own), (std::vector<Change>{
                                 value("general", "risk.fixed_cash", "40"),
                                 value("general", "symbols.map", "{}"),
                                 value("listener_A", "entry_mode", "\"limit\""),
                                 value("listener_b", "a", "2"),
                                 value("listener_b", "z", "1"),
                             }));
}

}  // namespace
}  // namespace kvn::config
