/*
 * Checks say::Error against the real English catalog. Each case builds an error chain the way its
 * producers do: %w wrapping, a typed network failure under curl's text, an API answer, or a
 * terminal Fault. It then compares the result with the catalog text of the expected key, so both a
 * wrong key and a key missing from the catalog fail. The last case passes a French translator and
 * shows that the translator handed in is the one that words the text.
 */
#include "say/say.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "api/errors.h"
#include "base/format.h"
#include "bridge/server.h"
#include "mt5/fault.h"
#include "platform/fs.h"

namespace kvn::say {
namespace {

const i18n::T& en() {
  return i18n::English();
}

// The English message of a catalog key, checked to be in the catalog.
std::string message(std::string_view key) {
  // S gives back the key itself when the catalog has no entry for it, so equality with the key
  // marks a missing entry.
  std::string text = en().S(key);
  EXPECT_NE(text, key) << key << " is not in the English catalog";
  return text;
}

// Two layers of %w wrapping, so a match has to look past both outer texts to the identity
// underneath.
kvn::Error twice(const kvn::Error& e) {
  return Errorf("place gold: %w", Errorf("bridge request ORDER: %w", e));
}

api::NetError net(api::NetError::Kind kind, int os_errno = 0) {
  api::NetError n;
  n.kind = kind;
  n.OSErrno = os_errno;
  return n;
}

// The NetError is the typed payload of a curl failure under one more wrapping, so Error has to
// find it by type below the top of the chain.
kvn::Error netFailure(api::NetError n) {
  return Errorf("GET /v1/status: %w", kvn::Error::Typed("curl: request failed", n));
}

// A real answer of the service, wrapped once; its Status decides between err.reach.server and no
// wording at all.
kvn::Error answer(int status) {
  api::APIError a;
  a.Status = status;
  a.Message = Format("GET /v1/status: HTTP %d", status);
  return Errorf("status poll: %w", api::MakeAPIError(a));
}

TEST(Say, NothingOrAnUnknownErrorGivesTheEmptyText) {
  EXPECT_EQ(Error(en(), std::nullopt), "");
  EXPECT_EQ(Error(en(), Errorf("config.toml: line 3: expected '='")), "");
  // platform::ErrNotExist is not among the failures say words, so even wrapped it gives the empty
  // text.
  EXPECT_EQ(Error(en(), Errorf("wrapped: %w", platform::ErrNotExist)), "");
}

TEST(Say, FixedFailuresWrappedTwiceMapToTheirKeys) {
  struct Case {
    kvn::Error err;
    std::string_view key;
  };
  for (const Case& c : {
           Case{bridge::ErrNoExpert, "refused.mt5_off"},
           Case{bridge::ErrExpertGone, "err.mt5_dropped"},
           Case{bridge::ErrOtherAccount, "err.account_held"},
           Case{bridge::ErrExpertTooOld, "err.ea_old"},
           Case{bridge::ErrNoAnswer, "err.mt5_timeout"},
           Case{api::ErrSessionExpired, "err.session"},
           Case{api::ErrTwoFactor, "err.two_factor"},
           Case{api::ErrUnverified, "err.unverified"},
           Case{api::ErrCodeShape, "err.code_shape"},
           Case{api::ErrCodeNotAccepted, "err.code_not_accepted"},
           Case{api::ErrTermsRequired, "err.terms"},
       }) {
    // Each key is checked bare and again under two wrappings, which shows the match reaches any
    // depth.
    EXPECT_EQ(Error(en(), c.err), message(c.key)) << c.err.Text();
    EXPECT_EQ(Error(en(), twice(c.err)), message(c.key)) << c.err.Text();
  }
}

TEST(Say, ErrorsAreMatchedByIdentityNotText) {
  // Both errors carry a fixed failure's text but not its identity (%s copies only the text), so
  // neither matches.
  EXPECT_EQ(Error(en(), kvn::Error("no EA connected")), "");
  EXPECT_EQ(Error(en(), Errorf("%s", bridge::ErrNoExpert.Text())), "");
}

TEST(Say, ABridgeTimeoutIsWordedAsTheTerminalsNotAsTheService) {
  // The bridge's deadline failure wraps both the context's deadline and its own failure.
  kvn::Error timeout =
      Errorf("bridge request %s: %w (%w)", "GET_SPEC", ErrDeadlineExceeded, bridge::ErrNoAnswer);
  // The chain holds ErrDeadlineExceeded as well as ErrNoAnswer; the terminal's timeout key must
  // win over any wording of a service timeout.
  EXPECT_EQ(Error(en(), Errorf("spec XAUUSD: %w", timeout)), message("err.mt5_timeout"));
}

TEST(Say, FaultsCarryTheirCauseOneLevelDown) {
  kvn::Error denied = Errorf("open /mt5/config/common.ini: permission denied");
  kvn::Error setup = mt5::MakeFault(mt5::kSetup, Errorf("mt5: write start-up file: %w", denied));
  EXPECT_EQ(Error(en(), Errorf("profile gold: %w", setup)),
            en().S("mt5.err.setup", "open /mt5/config/common.ini: permission denied"));

  kvn::Error launch = mt5::MakeFault(mt5::kLaunch, Errorf("mt5: wine not found"));
  // This cause wraps nothing, so its own text is the argument.
  EXPECT_EQ(Error(en(), launch), en().S("mt5.err.launch", "mt5: wine not found"));

  kvn::Error not_found = mt5::MakeFault(mt5::kNotFound, mt5::ErrTerminalNotFound);
  EXPECT_EQ(Error(en(), not_found), message("mt5.err.not_found"));
  // not_found takes no argument; a "%!" marker in the output would show the argument count does
  // not fit the text.
  EXPECT_EQ(Error(en(), not_found).find("%!"), std::string::npos);
}

TEST(Say, EveryFaultKindHasItsMessage) {
  for (std::string_view kind :
       {mt5::kCopy, mt5::kDownload, mt5::kInstaller, mt5::kInstallerSlow, mt5::kLaunch,
        mt5::kNoChart, mt5::kNoInstall, mt5::kNotFound, mt5::kSetup, mt5::kStillRunning}) {
    std::string text = Error(en(), mt5::MakeFault(kind, Errorf("mt5: cause")));
    // Differing from the bare key proves the catalog has an entry for this kind.
    EXPECT_NE(text, "mt5.err." + std::string(kind));
    EXPECT_EQ(text.find("%!"), std::string::npos) << kind;  // arguments fit the text
  }
  // A kind the catalog does not word renders as its key.
  EXPECT_EQ(Error(en(), mt5::MakeFault("melted", Errorf("mt5: x"))), "mt5.err.melted");
}

TEST(Say, AFaultWinsOverAFixedFailureInsideIt) {
  kvn::Error both =
      mt5::MakeFault(mt5::kStillRunning, Errorf("mt5: close first: %w", bridge::ErrNoExpert));
  // The Fault rule comes first, so the ErrNoExpert it wraps is not what gets worded.
  EXPECT_EQ(Error(en(), both), message("mt5.err.still_running"));
}

TEST(Say, FailedConnectionsAreWordedByTheirReason) {
  struct Case {
    kvn::Error err;
    std::string_view key;
  };
  for (const Case& c : {
           Case{netFailure(net(api::NetError::Kind::kDNS)), "err.reach.dns"},
           Case{netFailure(net(api::NetError::Kind::kCert)), "err.reach.cert"},
           Case{netFailure(net(api::NetError::Kind::kProxy)), "err.reach.proxy"},
           Case{netFailure(net(api::NetError::Kind::kSocket, ECONNREFUSED)), "err.reach.refused"},
           Case{netFailure(net(api::NetError::Kind::kSocket, ENETUNREACH)), "err.reach.offline"},
           Case{netFailure(net(api::NetError::Kind::kEOF)), "err.reach.cut"},
           Case{netFailure(net(api::NetError::Kind::kTimeout)), "err.reach.timeout"},
           Case{answer(503), "err.reach.server"},
           // A transport failure with no reason of its own.
           Case{netFailure(net(api::NetError::Kind::kOther)), "err.unreachable"},
       }) {
    EXPECT_EQ(Error(en(), c.err), message(c.key)) << c.err.Text();
  }
}

TEST(Say, AnAnswerOfTheServiceIsNeverWordedAsUnreachable) {
  // No status may read as unreachable, 503 included, which has its own err.reach.server case
  // above.
  for (int status : {400, 403, 404, 409, 429, 500, 502, 503, 520}) {
    std::string text = Error(en(), answer(status));
    EXPECT_NE(text, message("err.unreachable")) << status;
  }
  // Client and plain server errors get no wording, so the caller shows the answer's own text.
  EXPECT_EQ(Error(en(), answer(400)), "");
  EXPECT_EQ(Error(en(), answer(500)), "");
}

TEST(Say, WordsInTheTranslatorsLanguage) {
  Result<i18n::T> fr = i18n::Load("fr");
  ASSERT_TRUE(fr.ok());
  // The expected texts come from the same French translator, so the test does not depend on the
  // French wording itself.
  EXPECT_EQ(Error(*fr, twice(api::ErrSessionExpired)), fr->S("err.session"));
  EXPECT_EQ(Error(*fr, netFailure(net(api::NetError::Kind::kDNS))), fr->S("err.reach.dns"));
}

}  // namespace
}  // namespace kvn::say
