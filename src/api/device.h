// This computer's identity towards the vendor's service, and the stored session token.
//
//  - the device key, kept in "device.key" in the data folder (made once, kept for good);
//  - the run id, made once per process;
//  - the install stamp, the device name and the system name derived from them;
//  - the session token file "session.token", through which a sign-in survives a restart.
//
// The data folder is handed in by the caller (the program's data folder); every file goes
// through the given FileSystem. Both files are owner-only (0600), written in place, and
// hold their text followed by one line feed.
//
// Callers: the request frame (device headers, system name), the sign-in flows, the
// account-status keeper and the window. Thread-safe: making the key file is serialised by
// one process-wide lock; the token functions take no lock (their callers keep the
// in-memory token and the file in step).
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "platform/fs.h"

namespace kvn::api {

// The device key: the trimmed content of "device.key" when it holds at least 32
// characters; otherwise (no file, or a shorter text) a new key of 48 URL-safe Base64
// characters from 36 secure random bytes, written to the file. Gives an error, and makes
// no key, when the data folder is empty, when an existing file cannot be read (a key
// that is there is never replaced because of a read failure), or when the random source
// or the write fails; the next call tries again.
Result<std::string> DeviceKey(platform::FileSystem& fsys, const std::filesystem::path& data_dir);

// The device key as stored, without making one: the trimmed content of "device.key" when
// it holds at least 32 characters, "" when there is none (no file, or a shorter text); the
// read's error otherwise.
Result<std::string> StoredDeviceKey(platform::FileSystem& fsys,
                                    const std::filesystem::path& data_dir);

// The first 4 bytes of SHA-256 of the device key, as 8 lower-case hex digits; "" when
// there is no key.
std::string InstallStamp(platform::FileSystem& fsys, const std::filesystem::path& data_dir);

// 24 lower-case hex digits from 12 secure random bytes, the same for the whole process.
const std::string& RunID();

// The computer's host name, trimmed; "" when it cannot be read.
std::string DeviceName();

// The trimmed value of KVN_HOST_OS when it is not empty; otherwise the operating system's
// own name ("Linux"); "" when neither can be had.
std::string SystemName();

// Writes the token file (creating the data folder when missing). Gives the folder's or
// the write's error.
Status SaveToken(platform::FileSystem& fsys, const std::filesystem::path& data_dir,
                 std::string_view token);

// The token file's content trimmed of surrounding white space; "" and no error when the
// file does not exist; the read's error otherwise.
Result<std::string> LoadToken(platform::FileSystem& fsys, const std::filesystem::path& data_dir);

// Removes the token file; a missing file is no error.
Status ClearToken(platform::FileSystem& fsys, const std::filesystem::path& data_dir);

// Writes the token file only when `token` is not empty and the file holds no token yet
// (missing or empty). When loading fails, gives that error and writes nothing.
Status KeepToken(platform::FileSystem& fsys, const std::filesystem::path& data_dir,
                 std::string_view token);

// The escaping of a URL path segment: unreserved characters and $&+,:;=@ stay, every
// other byte becomes %XX (upper-case hex); a space is "%20".
std::string PathEscape(std::string_view s);

// The escaping of a URL query component: unreserved characters stay, a space becomes "+",
// every other byte %XX (upper-case hex).
std::string QueryEscape(std::string_view s);

}  // namespace kvn::api
