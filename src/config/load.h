// Loading and saving `config.toml`.
//
// Load turns the file into a Config that the rest of the program can trust: it starts from
// the defaults, decodes the file over them, heals retired choices, migrates older files
// (migrate.h), repairs listener overrides that would make the file invalid, hoists the
// active profile, switches off invalid inactive profiles and validates; only then is the
// configuration handed out, with the remote switches held on under Wine. Save validates
// first and then replaces the file through "<path>.tmp".
//
// Callers: the program entry loads the file at start (it creates a missing file from
// Default itself) and reports UnknownKeys; the profile supervisor and the window's local
// API load, migrate and save on settings changes.
//
// Threads: plain functions without state; they take no lock. Callers that share the
// configuration in memory hold the supervisor's configuration lock around their loads,
// edits and saves. All file access goes through the FileSystem given (the real one by
// default), every wait through the Clock given.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "config/config.h"
#include "config/seen.h"
#include "platform/fs.h"

namespace kvn::config {

// The file name of the configuration in the data folder.
inline constexpr std::string_view kConfigFile = "config.toml";

// What Load gives back: the configuration and how loading went. The configuration is
// always set, also on an error (see Load for which one).
struct [[nodiscard]] Loaded {
  Config config;
  Status status;
};

// Reads and prepares the file at `path`, in this order: Default(); read the file; clear
// risk.prop.at_line in the top-level copy and every default profile (so that a profile
// whose file lacks it reaches Migrate with it empty); decode the file over that
// (toml_io.h: a file with one [[profile]] decodes it over the default profile, a file with
// two or more decodes every profile into an empty record); heal retired choices against
// the shape in `data_dir`'s "schema.seen.json" (seen.h); Migrate; repairRunnerOverrides;
// dropLimitsAboveProfile; hoist the active profile; stopInvalidProfiles; Validate; HeldOn.
// Results:
//   ok                 the prepared configuration, remote switches held on under Wine;
//   "reading config: %w" wrapping the file system's error (Is(err, platform::ErrNotExist)
//                      for a missing file), with Default() unchanged;
//   "parsing config: %w" wrapping the decoder's error (ErrSyntax, ErrWrongType, …), with
//                      the partly decoded configuration, which callers do not use;
//   the validation error itself, unwrapped (As<ValidationError>), with the configuration
//                      prepared up to the validation.
Loaded Load(const std::filesystem::path& path, platform::FileSystem& fsys, const DataDir& data_dir);
// The same with the data folder of appdir::Dir(fsys).
Loaded Load(const std::filesystem::path& path, platform::FileSystem& fsys = platform::DefaultFS());

// The keys of the file that match no field, as dotted TOML keys ("app.colour",
// "profile.source.extra"), in the order the decoder meets them; an empty list when the
// file cannot be read or decoded.
std::vector<std::string> UnknownKeys(const std::filesystem::path& path,
                                     platform::FileSystem& fsys = platform::DefaultFS());

// Writes `cfg` to `path`: on a copy, the top-level copies are written back into the active
// profile; the copy is validated, encoded as TOML, written to "<path>.tmp" (created 0600
// and fsynced) and renamed onto `path`, with up to 8 tries and a wait of n × 50 ms on
// `clock` after the n-th failed one. Results:
//   ok                    the file replaced and its folder synced (a failed folder sync,
//                         after the file is in place, is logged rather than returned);
//   the validation error, unwrapped: nothing is written;
//   "encoding config: %w" a value that cannot be written: nothing is written;
//   "writing config: %w"  the temporary file could not be written (it is removed; the old
//                         file is untouched), or all 8 renames failed (with the last
//                         rename error; the old file is untouched, the temporary file
//                         stays).
// Blocks for up to 1.8 s of `clock` time while the rename keeps failing.
Status Save(const std::filesystem::path& path, const Config& cfg,
            platform::FileSystem& fsys = platform::DefaultFS(),
            const Clock& clock = SystemClock::Instance());

}  // namespace kvn::config
