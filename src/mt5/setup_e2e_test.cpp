// End to end: the expert is set up in a terminal, then the simulated expert reads its inputs
// from the chart file the set-up wrote (as the real expert gets them from MetaTrader) and
// greets the bridge.
#include <gtest/gtest.h>

#include <cstdlib>

#include "bridge/server.h"
#include "mt5/setup.h"
#include "mt5/test_tree.h"
#include "testing/sim_expert/sim_expert.h"

namespace kvn::mt5 {
namespace {

// The inputs of the program's expert block of a chart file, as MetaTrader hands them over.
sim::Inputs inputsOfChart(const Lines& chart) {
  sim::Inputs in;
  bool ours = false, inputs = false;
  for (const auto& raw : chart) {
    const std::string_view l = Trim(raw);
    if (l == "<expert>") ours = false;
    if (l == "name=KorvaneBridge") ours = true;
    if (l == "<inputs>") inputs = ours;
    if (l == "</inputs>") inputs = false;
    if (!inputs) continue;
    const auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(l.substr(0, eq)), value(l.substr(eq + 1));
    if (key == "InpHost") in.InpHost = value;
    if (key == "InpTransport") in.InpTransport = value;
    if (key == "InpPort") in.InpPort = std::atoi(value.c_str());
    if (key == "InpToken") in.InpToken = value;
    if (key == "InpOwner") in.InpOwner = value;
    if (key == "InpProfile") in.InpProfile = value;
    if (key == "InpMagic") in.InpMagic = std::atoll(value.c_str());
    if (key == "InpAccountPushSeconds") in.InpAccountPushSeconds = std::atoi(value.c_str());
  }
  return in;
}

TEST(SetupEndToEnd, SimulatedExpertWithTheChartInputsIsAdmitted) {
  testing::Tree t;
  const fs::path exe = t.Install("MetaTrader 5");
  const fs::path data = exe.parent_path();
  fs::create_directories(data / "logs");

  auto listened = bridge::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(listened.ok()) << listened.error().Text();
  std::unique_ptr<bridge::Server> server = std::move(*listened);
  const std::string token = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
  server->SetToken(token);
  server->SetBinding(9, 42);

  log::Logger logger;
  logger.SetSinks({});
  for (const std::string link : {"socket", "pipe"}) {
    ASSERT_TRUE(
        configure(exe, data, std::nullopt, {server->Port(), token, link, 9, 42}, logger).ok());
    const auto charts = chartFiles(data / "MQL5" / "Profiles" / "Charts" / "Default");
    ASSERT_EQ(charts.size(), 1u);
    const sim::Inputs in = inputsOfChart(testing::ReadText(charts[0]));
    EXPECT_EQ(in.InpTransport, link);
    EXPECT_EQ(in.InpOwner, "9");

    sim::SimExpert expert(in, sim::Identity{});
    ASSERT_TRUE(expert.Connect().ok()) << link;
    auto greeting = expert.AwaitGreeting();
    ASSERT_TRUE(greeting.has_value()) << link;
    EXPECT_EQ(greeting->Kind, "WELCOME") << link;
    expert.Disconnect();
  }

  // A chart written for another token is turned away.
  ASSERT_TRUE(configure(exe, data, std::nullopt,
                        {server->Port(), "00000000000000000000000000000000", "socket", 9, 42},
                        logger)
                  .ok());
  const auto charts = chartFiles(data / "MQL5" / "Profiles" / "Charts" / "Default");
  sim::SimExpert stranger(inputsOfChart(testing::ReadText(charts[0])), sim::Identity{});
  ASSERT_TRUE(stranger.Connect().ok());
  auto refused = stranger.AwaitGreeting();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Kind, "ERROR");
}

}  // namespace
}  // namespace kvn::mt5
