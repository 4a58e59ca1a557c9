// A temporary data folder and an Env over it, for the command tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "app/commands.h"
#include "base/format.h"
#include "platform/fs.h"

namespace kvn::app {

// The demo's configuration (scripts/demo-config.toml), its bridge listening on `port`.
inline std::string demoConfig(int port) {
  Result<std::string> text = platform::DefaultFS().ReadFile(KVN_DEMO_CONFIG);
  if (!text.ok()) return {};  // the tests that use it then fail on an empty configuration
  std::string out = std::move(*text);
  const std::string marker = "@PORT@";
  for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at)) {
    out.replace(at, marker.size(), Format("%d", port));
  }
  return out;
}

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvn-app-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    data_ = root_ / "data";
    logger_.SetSinks({});
  }
  ~AppTest() override { std::filesystem::remove_all(root_); }

  DataDirFn dataDir() {
    return [this]() -> Result<std::filesystem::path> {
      if (no_data_dir_) return Error("data dir: no home folder");
      std::filesystem::create_directories(data_);
      return data_;
    };
  }

  // Runs the command line; its output is in out_ and err_.
  int run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    Env env{.out = out_,
            .err = err_,
            .data_dir = dataDir(),
            .fs = fs(),
            .clock = clock_,
            .logger = logger_};
    return Main(args, env);
  }

  virtual platform::FileSystem& fs() { return platform::DefaultFS(); }

  std::string read(const std::filesystem::path& p) const {
    Result<std::string> r = platform::DefaultFS().ReadFile(p);
    return r.ok() ? *r : std::string();
  }
  void write(const std::filesystem::path& p, std::string_view text) const {
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(platform::DefaultFS().WriteFile(p, text, 0600, false).ok());
  }
  static unsigned mode(const std::filesystem::path& p) {
    return static_cast<unsigned>(std::filesystem::status(p).permissions()) & 0777u;
  }

  std::filesystem::path root_, data_;
  bool no_data_dir_ = false;
  ManualClock clock_;
  log::Logger logger_;
  std::ostringstream out_, err_;
};

}  // namespace kvn::app
