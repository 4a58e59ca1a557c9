// Local connections between this program and programs on the same machine: loopback TCP,
// named pipes and named wake events.
//
//  - TCP listens and connects on loopback addresses only ("127.x.y.z", "::1",
//    "localhost"); any other host is refused before a socket is made.
//  - A named pipe ("\\.\pipe\kvn-47812") is a Unix-domain stream socket whose file is the
//    last part of the name ("kvn-47812") inside the pipe folder, an owner-only (0700)
//    folder of this user (PipeFolder).
//  - A named wake event ("Local\kvn-47812-wake") is a FIFO in the same folder: Set() puts
//    one byte in without waiting (bytes past the pipe's room are dropped), a waiter drains
//    every byte, so sets while nobody waits collapse into one wake-up.
//
// Every descriptor is owned by its object, opened close-on-exec, and closed by its
// destructor; EINTR is retried. OS failures come back as errors with an OSError detail.
// Objects may be used from several threads as each class states.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kvn::platform {

// A connected byte stream. Read and Write may run on different threads at once; Close may
// be called from any thread, at any time, more than once.
class Stream {
 public:
  explicit Stream(int fd);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // Waits for bytes and reads at most buf.size() of them; 0 at the end of the stream or
  // once Close was called. A failure is "read: <reason>".
  Result<size_t> Read(std::span<char> buf);
  // Writes every byte, continuing after short writes; never raises SIGPIPE. A failure is
  // "write: <reason>" (also after Close). Waits as long as the peer does not read.
  Status Write(std::string_view data);
  // The same, giving up once `deadline` passes with bytes still unwritten: then fails with
  // ErrWriteTimeout, and some of the bytes may have gone (the stream is no longer usable
  // for framed lines). A Close on another thread ends a waiting write at once.
  Status Write(std::string_view data, std::chrono::steady_clock::time_point deadline);
  // Shuts the stream down both ways: a Read or Write waiting on another thread returns
  // (Read gives 0, Write fails) and later writes fail. The descriptor is released by the
  // destructor.
  void Close();

 private:
  int fd_;
};

// A write that the peer did not take in time.
inline const Error ErrWriteTimeout = Error::Fixed("write: timed out");

// A listening socket. Accept runs on one thread; Close may be called from any other.
class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection. After Close, fails with ErrListenerClosed.
  virtual Result<std::unique_ptr<Stream>> Accept() = 0;
  // Stops listening and wakes a waiting Accept. Safe more than once; the first failure to
  // release the socket is returned by the first call.
  virtual Status Close() = 0;
  // "host:port" with the port really bound (TCP), or the socket file's path (pipes).
  virtual std::string Addr() const = 0;
  // The bound TCP port; 0 for a pipe.
  virtual int Port() const = 0;
};

inline const Error ErrListenerClosed = Error::Fixed("use of closed listener");

// Listens on a loopback "host:port" ("[::1]:port" for IPv6; port 0 picks a free one), with
// address reuse. Failures: "listen tcp <addr>: not a loopback host" for any other host,
// "listen tcp <addr>: missing port" / "bad port", and the socket's own failures.
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr);
// Connects to a loopback "host:port" (the same host rule as ListenTCP).
Result<std::unique_ptr<Stream>> DialTCP(std::string_view addr);

// The owner-only folder that holds pipe and event files: $XDG_RUNTIME_DIR/korvane when that
// variable holds an absolute path, else <temp>/korvane-<uid>; or the folder a
// ScopedPipeFolder set. Created 0700 when missing; refused when it is a symbolic link, not
// owned by this user, or open to others.
Result<std::filesystem::path> PipeFolder();

// Points PipeFolder at `folder` while it lives (tests give each run a temporary folder).
class ScopedPipeFolder {
 public:
  explicit ScopedPipeFolder(std::filesystem::path folder);
  ScopedPipeFolder(const ScopedPipeFolder&) = delete;
  ScopedPipeFolder& operator=(const ScopedPipeFolder&) = delete;
  ~ScopedPipeFolder();

 private:
  std::filesystem::path previous_;
};

// The socket file of a pipe name inside the pipe folder.
Result<std::filesystem::path> PipePath(std::string_view pipe_name);

// Opens the named pipe for listening. Fails with "pipe <name>: in use" when another program
// listens on it already; a stale file left by an ended program is replaced. The socket
// file is created owner-only and removed by Close.
Result<std::unique_ptr<Listener>> ListenPipe(std::string_view pipe_name);
// Connects to a named pipe. "dial pipe <name>: <reason>" when nobody listens.
Result<std::unique_ptr<Stream>> DialPipe(std::string_view pipe_name);

// A named auto-reset wake event. Set and Wait may be called from any thread.
class WakeEvent {
 public:
  WakeEvent(std::string name, std::filesystem::path path, int fd, bool owner);
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  ~WakeEvent();

  const std::string& Name() const { return name_; }
  // Signals the event; never waits, never fails.
  void Set();
  // Waits up to `limit` for the event: true when it was set (and resets it), false when
  // the time passed. A zero limit only looks.
  Result<bool> Wait(std::chrono::milliseconds limit);

 private:
  std::string name_;
  std::filesystem::path path_;
  int fd_;
  bool owner_;  // the creator removes the file when it closes
};

// Creates the named event, or opens it when it exists already; not signalled at first.
Result<std::unique_ptr<WakeEvent>> CreateWakeEvent(std::string_view name);
// Opens an existing named event; "open event <name>: <reason>" when there is none.
Result<std::unique_ptr<WakeEvent>> OpenWakeEvent(std::string_view name);

}  // namespace kvn::platform
