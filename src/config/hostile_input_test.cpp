// The readers of outside settings (config.toml, JSON from the settings page and another
// computer, the website's settings map and profiles, the data folder's markers) against
// nesting that would overflow the stack: each is refused before a tree of it is built.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/json_depth.h"
#include "config/config.h"
#include "config/json_io.h"
#include "config/schema.h"
#include "config/seen.h"
#include "config/server_map.h"
#include "config/settings_json.h"
#include "config/toml_io.h"
#include "platform/fs.h"

namespace kvn::config {
namespace {

std::string arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string dotted(std::size_t parts) {
  std::string k = "risk";
  for (std::size_t i = 1; i < parts; ++i) k += ".a";
  return k;
}

TEST(HostileInput, DeepJsonIsRefusedBeforeItIsParsed) {
  // An ordered member that grows after a deep one: the parser copies it recursively.
  const std::string deepMember = R"({"zzz": )" + arrays(5500) + R"(, "y": 1})";
  Config cfg;
  Status st = ReadJson(deepMember, cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Is(st.error(), ErrSyntax)) << st.error().Text();
  Shared s;
  EXPECT_FALSE(ReadJson(R"({"risk": {"symbols": )" + arrays(11500) + "}}", s).ok());
  EXPECT_FALSE(settings_json::Parse(deepMember).has_value());

  // The website's settings map, a map entry's default, a profile overwrite, topics.
  EXPECT_FALSE(
      ReadServerMap(R"({"profile": {"risk.fixed_cash": {"default": )" + arrays(11500) + "}}}")
          .ok());
  EXPECT_FALSE(ReadServerProfile(R"({"overwrites": {"general": {"risk.fixed_cash": )" +
                                 arrays(11500) + "}}}")
                   .ok());
  EXPECT_FALSE(
      ReadServerProfile(R"({"listeners": [{"id": "a", "topics": )" + arrays(11500) + "}]}").ok());
  EXPECT_FALSE(ReadSchema(R"({"fields": )" + arrays(11500) + "}").ok());
}

TEST(HostileInput, DottedKeysAreBoundedLikeBrackets) {
  // config.toml: toml++ and the unknown-key report would recurse once per part.
  for (std::size_t parts : {std::size_t{5000}, std::size_t{100000}}) {
    Config cfg;
    std::vector<std::string> unused;
    Status st = ReadToml(dotted(parts) + " = 1\n", cfg, &unused);
    ASSERT_FALSE(st.ok()) << parts;
    EXPECT_TRUE(Is(st.error(), ErrSyntax));
    EXPECT_LT(st.error().Text().size(), 200u);
  }
  Config cfg;
  std::vector<std::string> unused;
  ASSERT_TRUE(ReadToml(dotted(kMaxKeyParts) + " = 1\n", cfg, &unused).ok());
  ASSERT_FALSE(unused.empty()) << "a key within the bound is only an unknown key";
  EXPECT_EQ(unused.front(), "risk");

  // The settings map: its keys become the settings tree's paths.
  auto m = ReadServerMap(R"({"profile": {")" + dotted(100000) + R"(": {"default": 1}}})");
  ASSERT_FALSE(m.ok());
  EXPECT_LT(m.error().Text().size(), 200u);
  settings_json::Json tree = settings_json::Json::object();
  settings_json::Put(tree, dotted(100000), 1);
  EXPECT_EQ(settings_json::Dump(tree), "{}");
}

TEST(HostileInput, DeepSeenMarkerReadsAsAbsent) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kvn-hostile-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  platform::FileSystem& fsys = platform::DefaultFS();
  std::string fields;
  for (int i = 0; i < 11500; ++i) fields += R"({"fields": {"a": )";
  fields += "1";
  for (int i = 0; i < 11500; ++i) fields += "}}";
  ASSERT_TRUE(platform::WriteOwnerOnly(fsys, dir / kSeenFile, fields).ok());
  EXPECT_EQ(SeenSettings(fsys, dir), std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvn::config
