/*
 * Drives Main through the fixture's run, which points the data folder at a temporary directory and
 * captures both streams. The tests check exit codes, stream text, crash.json and the log file.
 * CommandsTest adds helpers that parse crash.json, or test for it, in the data folder. The cases
 * cover version, unknown and empty words, commands without a function, bad flags and -h, and
 * validate over the demo configuration with and without problems. LevelFromText is tested on its
 * own at the end.
 */
#include "app/commands.h"

#include <nlohmann/json.hpp>

#include "app/app_test_fixture.h"
#include "app/logfile.h"

namespace kvn::app {
namespace {

using nlohmann::json;

// The demo's configuration; validate does not listen, so any port serves.
const std::string kDemoConfig = demoConfig(20000);

class CommandsTest : public AppTest {
 protected:
  json crash() const { return json::parse(read(data_ / "crash.json")); }
  bool hasCrash() const { return std::filesystem::exists(data_ / "crash.json"); }
};

TEST_F(CommandsTest, VersionPrintsOneLineAndTouchesNoFile) {
  EXPECT_EQ(run({"version"}), 0);
  EXPECT_EQ(out_.str(), "korvane " + std::string(Version()) + "\n");
  EXPECT_EQ(err_.str(), "");
  // A successful command that needs no files leaves neither a log file nor a crash record in the
  // data folder.
  EXPECT_FALSE(std::filesystem::exists(data_ / "korvane.log"));
  EXPECT_FALSE(hasCrash());
}

TEST_F(CommandsTest, AnUnknownCommandFailsWithACrashRecordNamingIt) {
  // "-x" is never parsed: the unknown word fails before any flags are read, so the code is 1, not
  // 2.
  EXPECT_EQ(run({"bogus", "-x"}), 1);
  const std::string text =
      "unknown command \"bogus\" (run|login|logout|tg-login|tg-logout|tg-chats|mt5-install|"
      "mt5-setup|mt5-repair|uninstall|test-signal|history|validate|version)";
  // The test checks only the start of the output because the command list follows the error line.
  EXPECT_TRUE(err_.str().starts_with(text + "\n")) << err_.str();
  // Every command is listed with its usage.
  for (std::string_view word :
       {"run", "login", "tg-chats", "mt5-repair", "test-signal", "validate", "version"}) {
    // The pattern matches the start of a listing line: a newline, a two-space indent, the word,
    // then its padding.
    EXPECT_NE(err_.str().find(Format("\n  %s ", word)), std::string::npos) << word;
  }
  json c = crash();
  EXPECT_EQ(c["component"], "bogus");
  EXPECT_EQ(c["message"], text);
  EXPECT_EQ(c["stack"], "");
  EXPECT_EQ(c["app_version"], Version());
  EXPECT_EQ(c["os"], BuildOS());
  // The record's time comes from the fixture's ManualClock, so the expected text is fixed.
  EXPECT_EQ(c["at"], "2026-01-05T09:00:00Z");
  // The record is written with owner-only permissions.
  EXPECT_EQ(mode(data_ / "crash.json"), 0600u);
  // The error line reached the log file, which the failure opened.
  EXPECT_EQ(read(data_ / "korvane.log"), text + "\n");

  // A later version keeps the record.
  EXPECT_EQ(run({"version"}), 0);
  // A later successful command leaves the earlier crash record in place.
  EXPECT_TRUE(hasCrash());
}

TEST_F(CommandsTest, AnEmptyWordIsAnUnknownCommandWithAnEmptyComponent) {
  EXPECT_EQ(run({""}), 1);
  // %q renders the empty word as a pair of quotes.
  EXPECT_TRUE(err_.str().starts_with("unknown command \"\" (")) << err_.str();
  EXPECT_EQ(crash()["component"], "");
}

TEST_F(CommandsTest, NoWordOrAFlagFirstIsRunWhichIsNotInThisBuild) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"-minimized"}, {"-headless", "x"}}) {
    EXPECT_EQ(run(args), 1);
    // The whole error output is one line: no command list, because the word was found in the
    // table.
    EXPECT_EQ(err_.str(), "run: not available in this build\n");
    EXPECT_EQ(crash()["component"], "run");
  }
}

TEST_F(CommandsTest, CommandsOfALaterBuildSaySo) {
  for (std::string word : {"login", "logout", "tg-login", "tg-logout", "tg-chats", "mt5-install",
                           "mt5-setup", "mt5-repair", "uninstall"}) {
    EXPECT_EQ(run({word}), 1) << word;
    EXPECT_EQ(err_.str(), word + ": not available in this build\n");
    EXPECT_EQ(crash()["component"], word);
  }
}

TEST_F(CommandsTest, ABadFlagExitsTwoWithTheUsageAndNoCrashRecord) {
  // A bad flag takes the FlagExit path: code 2, the error plus the usage, and no crash record.
  EXPECT_EQ(run({"validate", "-nope"}), 2);
  EXPECT_EQ(err_.str(),
            "flag provided but not defined: -nope\nUsage of validate:\n  -config string\n    "
            "\tpath to the "
            "TOML config (default: the per-user data directory)\n");
  EXPECT_FALSE(hasCrash());
  // -h prints the usage and exits 0, also without a record.
  EXPECT_EQ(run({"validate", "-h"}), 0);
  EXPECT_TRUE(err_.str().starts_with("Usage of validate:"));
  EXPECT_FALSE(hasCrash());
}

TEST_F(CommandsTest, ValidatePassesTheDemoFileAndWarnsOfUnknownKeys) {
  const auto path = root_ / "demo.toml";
  // The unknown key is reported as profile.source.colour, and the warning goes to standard output
  // while validation still passes.
  write(path, std::string(kDemoConfig) + "colour = \"red\"\n");
  EXPECT_EQ(run({"validate", "-config", path.string()}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "warning: ignored unknown config keys: profile.source.colour\n" +
                            path.string() + ": configuration OK (1 source)\n");
  EXPECT_FALSE(hasCrash());
}

TEST_F(CommandsTest, ValidateReadsTheDataFoldersFileByDefault) {
  write(data_ / "config.toml", kDemoConfig);
  EXPECT_EQ(run({"validate"}), 0) << err_.str();
  // Without -config, validate reads config.toml from the data folder.
  EXPECT_EQ(out_.str(), (data_ / "config.toml").string() + ": configuration OK (1 source)\n");
}

TEST_F(CommandsTest, ValidatePrintsEveryProblemOfTheFile) {
  std::string bad(kDemoConfig);
  // 16 is the length of "fixed_lots = 0.1"; that text is replaced by two invalid settings so that
  // two problems appear.
  bad.replace(bad.find("fixed_lots = 0.1"), 16, "fixed_lots = -1\nmax_open_positions = -5");
  write(data_ / "config.toml", bad);
  EXPECT_EQ(run({"validate"}), 1);
  // Both problems are reported, so validate does not stop at the first one.
  EXPECT_NE(err_.str().find("risk.fixed_lots must be > 0"), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("risk.max_open_positions must be > 0"), std::string::npos)
      << err_.str();
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(crash()["component"], "validate");
}

TEST_F(CommandsTest, ValidateFailsOnAMissingFileAndWithoutADataFolder) {
  // dataDir creates the data folder empty, so config.toml is missing and reading it fails.
  EXPECT_EQ(run({"validate"}), 1);
  EXPECT_NE(err_.str().find("reading config: "), std::string::npos) << err_.str();
  no_data_dir_ = true;
  // With no data folder, the folder's error is printed bare as the only line.
  EXPECT_EQ(run({"validate"}), 1);
  EXPECT_EQ(err_.str(), "data dir: no home folder\n");
}

TEST(LevelFromText, OnlyExactLowerCaseNamesCount) {
  EXPECT_EQ(LevelFromText("debug"), log::Level::kDebug);
  EXPECT_EQ(LevelFromText("warn"), log::Level::kWarn);
  EXPECT_EQ(LevelFromText("error"), log::Level::kError);
  for (std::string_view t : {"DEBUG", "", "info", "warning", " debug"})
    EXPECT_EQ(LevelFromText(t), log::Level::kInfo) << t;
}

}  // namespace
}  // namespace kvn::app
