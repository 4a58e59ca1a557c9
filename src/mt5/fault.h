// Fault: the failure of terminal management that the user has to be told about.
//
// Every operation of kvn::mt5 that changes something returns its failure as a Fault when
// the user sees it. A Fault carries its kind (one of the texts below) and the error it
// wraps; its text is the wrapped error's text, which always begins with "mt5: ". The
// user line is the catalog message "mt5.err." + kind; for the kinds copy, setup and
// launch the message takes CauseText() for its %s.
//
//   if (const mt5::Fault* f = As<mt5::Fault>(err)) key = "mt5.err." + f->Kind;
//
// Is() and As<>() see through a Fault to its cause (an OSError, ErrNotExist, ...), and a
// Fault is found anywhere along a chain that wraps it. Safe to share between threads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace kvn::mt5 {

// The kinds of Fault.
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kSetup = "setup";
inline constexpr std::string_view kLaunch = "launch";
inline constexpr std::string_view kDownload = "download";
inline constexpr std::string_view kCopy = "copy";
inline constexpr std::string_view kInstaller = "installer";
inline constexpr std::string_view kInstallerSlow = "installer_slow";
inline constexpr std::string_view kNoInstall = "no_install";
inline constexpr std::string_view kNoChart = "no_chart";
inline constexpr std::string_view kStillRunning = "still_running";

struct Fault {
  std::string Kind;  // one of the kinds above
  Error Err;         // what went wrong; its text begins with "mt5: "

  // The text for the %s of the copy, setup and launch messages: the text of the error
  // that Err wraps when it wraps one, else Err's own text.
  std::string CauseText() const;
};

// A Fault of `kind` around `err`, as an Error: its text is err's text, As<Fault>() finds
// the Fault and Is() finds err and everything err wraps.
Error MakeFault(std::string_view kind, Error err);

// The kind of the first Fault along err's chain, or "" when there is none.
std::string_view KindOf(const Error& err);

// Fixed failures of terminal management (each also reaches the user inside a Fault).
inline const Error ErrEmptyInstallPath = Error::Fixed("mt5: empty install path");
inline const Error ErrTerminalNotFound = Error::Fixed("mt5: terminal not found");
inline const Error ErrStillRunning =
    Error::Fixed("mt5: the terminal is still running — close MetaTrader 5 and try again");
inline const Error ErrNoInstallToCopy =
    Error::Fixed("mt5: no MetaTrader 5 install to copy — install it first");
inline const Error ErrImageHasNoTerminal = Error::Fixed("mt5: the image carries no MetaTrader 5");
inline const Error ErrQuestionWaiting =
    Error::Fixed("mt5: Windows is already waiting for an answer to a permission question");
inline const Error ErrInstallerSlow = Error::Fixed("mt5: the installer did not finish in time");
inline const Error ErrInstallerSlowRepair = Error::Fixed(
    "mt5: the installer did not finish in time — open MetaTrader 5 once, then use Repair");
inline const Error ErrNotGuarded =
    Error::Fixed("mt5: not a terminal whose updates the app looks after");
inline const Error ErrNoEarlierBuild = Error::Fixed("mt5: no earlier build to put back");
// The downloaded installer is not the one published (size or digest differ), or the
// download ended early: it is never started.
inline const Error ErrInstallerUnverified =
    Error::Fixed("mt5: the downloaded installer does not match the published one");
// A profile key that cannot name a folder of its own terminal.
inline const Error ErrBadTerminalName =
    Error::Fixed("mt5: the profile key cannot name a terminal folder");

// The refusal of destructive operations on a terminal the program did not create:
// NotOwnedError(path) reads "refusing to remove \"<path>\": not a terminal this app
// created" and Is(err, ErrNotOwned) holds for it.
inline const Error ErrNotOwned = Error::Fixed("not a terminal this app created");
Error NotOwnedError(std::string_view path);

// "mt5: profile \"<name>\" has no chart to host the expert", as a no_chart Fault.
Error NoChartFault(std::string_view chart_profile);

}  // namespace kvn::mt5
