/*
 * parse builds a set named "test-signal" with a string flag, a boolean flag and an int flag, then
 * returns their values and the remaining words, or the parse error. The first table checks
 * accepted forms and where parsing stops. The second checks each refusal's exact text and the help
 * requests. The last test checks the exit codes and output of ParseOrExit.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kvn::app {
namespace {

struct Parsed {
  std::string source;
  bool keep = false;
  std::int64_t n = 0;
  std::vector<std::string> rest;
};

Result<Parsed> parse(std::vector<std::string> args) {
  FlagSet fs("test-signal");
  std::string* source = fs.String("source", "", "source id");
  bool* keep = fs.Bool("keep", false, "leave the orders");
  // n defaults to 20, so every case that leaves it unset expects 20.
  std::int64_t* n = fs.Int("n", 20, "number of events to show");
  Status s = fs.Parse(args);
  if (!s.ok()) return s.error();
  // Args is copied into the result before the set, which owns it, is destroyed.
  return Parsed{*source, *keep, *n, fs.Args()};
}

TEST(Flags, ReadsTheSingleDashStyle) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::string source;
    bool keep;
    std::int64_t n;
    V rest;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "", false, 20, {}},
           {{"-source", "gold", "long", "GOLD"}, "gold", false, 20, {"long", "GOLD"}},
           {{"--source=gold", "-n=3"}, "gold", false, 3, {}},
           {{"-keep", "-n", "-4"}, "", true, -4, {}},
           {{"-keep=false", "x"}, "", false, 20, {"x"}},
           {{"-keep=true"}, "", true, 20, {}},
           // A boolean takes no separate value: "false" is the first argument.
           {{"-keep", "false"}, "", true, 20, {"false"}},
           // "--" ends the flags; "-" alone and the first plain word stop them.
           {{"-n", "5", "--", "-keep"}, "", false, 5, {"-keep"}},
           {{"-", "-keep"}, "", false, 20, {"-", "-keep"}},
           {{"buy", "-keep"}, "", false, 20, {"buy", "-keep"}},
           {{"-source", "-keep"}, "-keep", false, 20, {}},
       }) {
    // joined names the failing case in each assertion message.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    Result<Parsed> p = parse(c.args);
    ASSERT_TRUE(p.ok()) << joined << p.error().Text();
    EXPECT_EQ(p->source, c.source) << joined;
    EXPECT_EQ(p->keep, c.keep) << joined;
    EXPECT_EQ(p->n, c.n) << joined;
    EXPECT_EQ(p->rest, c.rest) << joined;
  }
}

TEST(Flags, RefusesWhatDoesNotParse) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // The overflow case exceeds the int64 maximum; the triple dash and the "=" without a name both
  // fail the syntax check.
  for (const Case& c : std::vector<Case>{
           {{"-nope"}, "flag provided but not defined: -nope"},
           {{"-n"}, "flag needs an argument: -n"},
           {{"-n", "many"}, "invalid value \"many\" for flag -n: parse error"},
           {{"-n=99999999999999999999"},
            "invalid value \"99999999999999999999\" for flag -n: value out of range"},
           {{"-keep=maybe"}, "invalid boolean value \"maybe\" for -keep: parse error"},
           {{"---keep"}, "bad flag syntax: ---keep"},
           {{"-=x"}, "bad flag syntax: -=x"},
       }) {
    Result<Parsed> p = parse(c.args);
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_EQ(p.error().Text(), c.text);
  }
  // Help is asked for in both the single-dash and double-dash forms.
  EXPECT_TRUE(Is(parse({"-h"}).error(), ErrHelp));
  EXPECT_TRUE(Is(parse({"--help"}).error(), ErrHelp));
}

TEST(Flags, ParseOrExitGivesTwoForABadFlagAndZeroForHelp) {
  FlagSet fs("history");
  fs.Int("n", 20, "number of events to show");
  fs.String("config", "", "path to the TOML config");
  std::ostringstream err;
  EXPECT_EQ(ParseOrExit(fs, {"-x"}, err), 2);
  // The map orders config before n; config's empty default adds no suffix, while n shows (default
  // 20).
  EXPECT_EQ(err.str(),
            "flag provided but not defined: -x\n"
            "Usage of history:\n"
            "  -config string\n    \tpath to the TOML config\n"
            "  -n int\n    \tnumber of events to show (default 20)\n");
  err.str("");
  EXPECT_EQ(ParseOrExit(fs, {"-help"}, err), 0);
  EXPECT_TRUE(err.str().starts_with("Usage of history:\n"));
  // A successful parse returns -1.
  EXPECT_EQ(ParseOrExit(fs, {"-n", "3"}, err), -1);
}

}  // namespace
}  // namespace kvn::app
