#include "mt5/install.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "mt5/fault.h"
#include "mt5/test_tree.h"

namespace kvn::mt5 {
namespace {

void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

std::string installer() {
  std::string b(0x400, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, 0x40);
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  b[0x40 + 6] = 1;
  put32(b, 0x40 + 24 + 16, 0x200);
  put32(b, 0x40 + 24 + 20, 0x200);
  return b;
}

// A loopback download service: /ok, /missing, /short (cut off), /notpe.
struct Downloads {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  Downloads() {
    server.Get("/ok", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(installer(), "application/octet-stream");
    });
    server.Get("/notpe", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<html>captive portal</html>", "text/html");
    });
    server.Get("/short", [](const httplib::Request&, httplib::Response& r) {
      r.set_content_provider(0x400, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // the connection drops midway
                               const std::string half = installer().substr(0, 0x100);
                               sink.write(half.data(), half.size());
                               return true;
                             });
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Downloads() {
    server.stop();
    thread.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

struct Fixture {
  testing::Tree tree;
  Downloads service;
  api::Transport transport{SystemClock::Instance()};
  log::Logger logger;
  Fixture() { logger.SetSinks({}); }
  Result<fs::path> Get(InstallerSource s) {
    return downloadSetup(Context::Background(), transport, s, logger);
  }
};

TEST(InstallerDownload, WholeInstallerIsKeptOwnerOnly) {
  Fixture f;
  auto got = f.Get({f.service.Url("/ok"), 0x400, ""});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(testing::Read(*got), installer());
  EXPECT_EQ(testing::ModeOf(*got), 0700u);
  EXPECT_TRUE(got->filename().string().starts_with("kvn-mt5setup-"));
}

TEST(InstallerDownload, RefusesWhatIsNotThePublishedInstaller) {
  Fixture f;
  auto missing = f.Get({f.service.Url("/missing"), 0, ""});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(KindOf(missing.error()), kDownload);
  EXPECT_EQ(missing.error().Text(), "mt5: installer download returned 404 Not Found");

  for (const InstallerSource& s :
       {InstallerSource{f.service.Url("/short"), 0, ""},
        InstallerSource{f.service.Url("/notpe"), 0, ""},
        InstallerSource{f.service.Url("/ok"), 0x401, ""},
        InstallerSource{f.service.Url("/ok"), 0, std::string(64, '0')}}) {
    auto got = f.Get(s);
    ASSERT_FALSE(got.ok()) << s.url;
    EXPECT_EQ(KindOf(got.error()), kDownload) << s.url;
  }
  EXPECT_TRUE(fs::is_empty(f.tree.tmp)) << "nothing that could be started is left";
}

}  // namespace
}  // namespace kvn::mt5
