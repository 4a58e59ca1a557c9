// Loopback TCP, named pipes as Unix-domain sockets and named wake events as FIFOs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/numbers.h"
#include "platform/known_folders.h"
#include "platform/local_socket.h"
#include "platform/posix/posix_error.h"

namespace kvn::platform {
namespace {

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // A move leaves the source at -1, so exactly one object closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without the self-move check, reset would close the very descriptor that is about to be kept.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Hands the descriptor to the caller and stops this object from closing it; the dial functions
  // use it to pass ownership to Stream.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Calls f again while it fails with EINTR; any other result, success or failure, is returned with
// errno as f left it.
template <class F>
auto retryEINTR(F f) {
  while (true) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// A parsed loopback endpoint.
struct Endpoint {
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family = AF_INET;
};

Result<Endpoint> loopbackEndpoint(std::string_view op, std::string_view addr) {
  std::string_view host, port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Errorf("%s %s: missing port", op, addr);
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Errorf("%s %s: missing port", op, addr);
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  auto p = ParseInt(port);
  // A sign is refused even when ParseInt would accept it, so "+80" and "-0" fail. Port 0 passes,
  // and bind then lets the kernel choose a port.
  if (!p.ok() || *p < 0 || *p > 65535 || port.empty() || port[0] == '+' || port[0] == '-') {
    return Errorf("%s %s: bad port", op, addr);
  }
  Endpoint e;
  std::string h(host);
  // localhost maps to IPv4 only, without a name lookup.
  if (EqualFold(h, "localhost")) h = "127.0.0.1";
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&e.sa);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(*p));
    sin->sin_addr = v4;
    // The length matches the family, so bind and connect read only the sockaddr_in part of the
    // storage.
    e.len = sizeof(sockaddr_in);
    e.family = AF_INET;
    return e;
  }
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&e.sa);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(*p));
    sin6->sin6_addr = v6;
    e.len = sizeof(sockaddr_in6);
    e.family = AF_INET6;
    return e;
  }
  return Errorf("%s %s: not a loopback host", op, addr);
}

std::string endpointText(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
    return Format("[%s]:%d", buf, ntohs(sin6->sin6_port));
  }
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&sa);
  ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
  return Format("%s:%d", buf, ntohs(sin->sin_port));
}

void noDelay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // latency only
}

// A listening socket whose Accept also wakes on an eventfd that Close signals.
class SocketListener final : public Listener {
 public:
  // file and ino are set only for Unix-domain listeners; TCP passes an empty path and 0. tcp turns
  // on no-delay for accepted connections.
  SocketListener(Fd fd, Fd stop, std::string addr, int port, std::filesystem::path file, ino_t ino,
                 bool tcp)
      : fd_(std::move(fd)),
        stop_(std::move(stop)),
        addr_(std::move(addr)),
        port_(port),
        file_(std::move(file)),
        ino_(ino),
        tcp_(tcp) {}
  ~SocketListener() override { (void)Close(); }  // errors have nowhere to go here

  // Waits with no timeout on the listening socket and the stop eventfd together. A signalled stop
  // event returns ErrListenerClosed. EAGAIN or ECONNABORTED from accept4 (a connection that
  // vanished after poll reported it) goes back to waiting.
  Result<std::unique_ptr<Stream>> Accept() override {
    while (true) {
      {
        std::lock_guard g(mu_);
        // The check runs before each wait, so a Close made before the call returns at once. The
        // lock is not held across poll, so Close can run while Accept waits.
        if (closed_) return ErrListenerClosed;
      }
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      int n = retryEINTR([&] { return ::poll(fds, 2, -1); });
      if (n < 0) return SysError("accept", errno);
      // The stop check comes before the accept check, so once closed no pending connection is
      // accepted.
      if (fds[1].revents != 0) return ErrListenerClosed;
      if (fds[0].revents == 0) continue;
      int c = retryEINTR([&] { return ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC); });
      if (c < 0) {
        if (errno == EAGAIN || errno == ECONNABORTED) continue;
        return SysError("accept", errno);
      }
      if (tcp_) noDelay(c);
      return std::make_unique<Stream>(c);
    }
  }

  // Only the first call acts; later calls return OK. Nothing reads the eventfd, so after one write
  // it stays readable and every later poll in Accept wakes as well.
  Status Close() override {
    std::lock_guard g(mu_);
    if (closed_) return OkStatus();
    closed_ = true;
    std::uint64_t one = 1;
    (void)::write(stop_.get(), &one, sizeof one);  // an eventfd write of 1 cannot fail here
    // The socket file is removed only while its inode matches the one recorded after bind, so a
    // file bound later at the same path by another listener is left alone.
    if (!file_.empty()) {
      struct stat st {};
      if (::lstat(file_.c_str(), &st) == 0 && st.st_ino == ino_) ::unlink(file_.c_str());
    }
    // The descriptor itself is released with the object, after Accept has returned.
    if (::shutdown(fd_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN && errno != EINVAL) {
      return SysError("close listener", errno);
    }
    return OkStatus();
  }

  std::string Addr() const override { return addr_; }
  int Port() const override { return port_; }

 private:
  Fd fd_;
  Fd stop_;
  std::string addr_;
  // 0 for pipe listeners, which have no port.
  int port_;
  std::filesystem::path file_;
  ino_t ino_;
  bool tcp_;
  std::mutex mu_;  // guards closed_
  bool closed_ = false;
};

// Starts at zero and is written only by Close. Being non-blocking, that write cannot hang.
Result<Fd> newStopEvent() {
  int e = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (e < 0) return SysError("eventfd", errno);
  return Fd(e);
}

// Guards the override path that ScopedPipeFolder sets and PipeFolder reads; an empty override
// means the default folder.
std::mutex folder_mu;
std::filesystem::path& folderOverride() {
  static std::filesystem::path p;
  return p;
}

// mkdir is not recursive, so the parent must exist; an existing folder is accepted. lstat does not
// follow a symlink, so a link at dir fails the S_ISDIR test. The folder must belong to this user
// and have no group or other bits, so an existing folder with mode 0755 is refused.
Status ensureOwnerOnly(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return PosixError("mkdir", dir, errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return PosixError("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return Errorf("pipe folder %s: not an owner-only folder of this user", dir.string());
  }
  return OkStatus();
}

// The last part of a system object's name, as a file name.
Result<std::string> objectFile(std::string_view name) {
  // Keeps only the text after the last slash or backslash and turns each byte outside
  // [A-Za-z0-9._-] into '_'; for example, "Global\my pipe" gives "my_pipe". An empty result, "."
  // and ".." are refused because they would name the folder itself or its parent.
  size_t cut = name.find_last_of("\\/");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  std::string out;
  for (char c : last) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    out += ok ? c : '_';
  }
  if (out.empty() || out == "." || out == "..")
    return Errorf("object name %q: no usable name", name);
  return out;
}

Result<sockaddr_un> unixAddr(std::string_view name, const std::filesystem::path& p) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  const std::string& s = p.native();
  // sun_path must also hold the terminating zero, so a path of exactly sizeof sun_path bytes is
  // refused.
  if (s.size() >= sizeof sun.sun_path) return Errorf("pipe %s: path %s too long", name, s);
  std::memcpy(sun.sun_path, s.c_str(), s.size() + 1);
  return sun;
}

}  // namespace

// --- Stream ---

Stream::Stream(int fd) : fd_(fd) {}
// Close only shuts the socket down; the descriptor number is freed here, so it cannot be reused
// while another thread still holds the Stream.
Stream::~Stream() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns 0 at end of stream. A reset or broken connection also reads as 0, so callers see it as a
// normal end rather than an error.
Result<size_t> Stream::Read(std::span<char> buf) {
  ssize_t n = retryEINTR([&] { return ::recv(fd_, buf.data(), buf.size(), 0); });
  if (n < 0) {
    if (errno == ECONNRESET || errno == EPIPE) return size_t{0};
    return SysError("read", errno);
  }
  return static_cast<size_t>(n);
}

Status Stream::Write(std::string_view data) {
  return Write(data, std::chrono::steady_clock::time_point::max());
}

// MSG_DONTWAIT makes every send return at once, and MSG_NOSIGNAL turns a closed peer into EPIPE
// instead of SIGPIPE. Partial sends loop until all of data is gone.
Status Stream::Write(std::string_view data, std::chrono::steady_clock::time_point deadline) {
  using std::chrono::steady_clock;
  while (!data.empty()) {
    ssize_t n = retryEINTR(
        [&] { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SysError("write", errno);
    // The peer's buffer is full: wait for room, for the deadline, or for Close (a shut
    // down socket reports itself writable and the next send fails).
    int wait_ms = -1;
    // Each poll waits at most the time left, rounded up to whole milliseconds and capped at 60 s,
    // and the loop recomputes it after each try. For example, 1.2 ms left gives a 2 ms wait.
    if (deadline != steady_clock::time_point::max()) {
      auto left = deadline - steady_clock::now();
      if (left <= steady_clock::duration::zero()) return ErrWriteTimeout;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      wait_ms = static_cast<int>(std::min<long long>(ms, 60'000));
    }
    pollfd p{fd_, POLLOUT, 0};
    // A poll timeout returns 0, which is not an error; the next send or the deadline check decides
    // what happens.
    if (retryEINTR([&] { return ::poll(&p, 1, wait_ms); }) < 0) return SysError("write", errno);
  }
  return OkStatus();
}

void Stream::Close() {
  (void)::shutdown(fd_, SHUT_RDWR);
}  // ENOTCONN once already shut

// --- TCP ---

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr) {
  // Only loopback addresses are accepted. With port 0, the kernel-chosen port is read back through
  // getsockname, so Port and Addr show the real one.
  KVN_ASSIGN_OR_RETURN(Endpoint e, loopbackEndpoint("listen tcp", addr));
  Fd fd(::socket(e.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return SysError("listen tcp socket", errno);
  int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // best effort
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&e.sa), e.len) != 0) {
    return SysError(Format("listen tcp %s", addr), errno);
  }
  if (::listen(fd.get(), 64) != 0) return SysError(Format("listen tcp %s", addr), errno);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return SysError("listen tcp getsockname", errno);
  }
  int port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  KVN_ASSIGN_OR_RETURN(Fd stop, newStopEvent());
  // TCP has no socket file to remove on Close, hence the empty path and inode 0.
  return std::unique_ptr<Listener>(std::make_unique<SocketListener>(
      std::move(fd), std::move(stop), endpointText(bound), port, std::filesystem::path(), 0, true));
}

Result<std::unique_ptr<Stream>> DialTCP(std::string_view addr) {
  KVN_ASSIGN_OR_RETURN(Endpoint e, loopbackEndpoint("dial tcp", addr));
  Fd fd(::socket(e.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return SysError("dial tcp socket", errno);
  if (retryEINTR([&] { return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&e.sa), e.len); }) !=
      0) {
    return SysError(Format("dial tcp %s", addr), errno);
  }
  noDelay(fd.get());
  // release makes the Stream the only owner, so Fd's destructor does not close the descriptor.
  return std::make_unique<Stream>(fd.release());
}

// --- pipe folder and pipes ---

ScopedPipeFolder::ScopedPipeFolder(std::filesystem::path folder) {
  // Keeps the replaced path so the destructor can restore it; nested scopes therefore unwind in
  // reverse order.
  std::lock_guard g(folder_mu);
  previous_ = std::exchange(folderOverride(), std::move(folder));
}
ScopedPipeFolder::~ScopedPipeFolder() {
  std::lock_guard g(folder_mu);
  folderOverride() = previous_;
}

// The override comes first. Next is $XDG_RUNTIME_DIR with a fixed subfolder, used only when the
// variable is absolute. Otherwise it is a TempDir entry whose name ends in the uid, for example
// "-1000" for uid 1000. Each call creates the folder if needed and re-checks that it is
// owner-only.
Result<std::filesystem::path> PipeFolder() {
  std::filesystem::path dir;
  {
    std::lock_guard g(folder_mu);
    dir = folderOverride();
  }
  if (dir.empty()) {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    if (run != nullptr && run[0] == '/') {
      dir = std::filesystem::path(run) / "korvane";
    } else {
      dir = TempDir() / ("korvane-" + std::to_string(::getuid()));
    }
  }
  KVN_RETURN_IF_ERROR(ensureOwnerOnly(dir));
  return dir;
}

Result<std::filesystem::path> PipePath(std::string_view pipe_name) {
  KVN_ASSIGN_OR_RETURN(auto dir, PipeFolder());
  KVN_ASSIGN_OR_RETURN(auto file, objectFile(pipe_name));
  return dir / file;
}

Result<std::unique_ptr<Listener>> ListenPipe(std::string_view pipe_name) {
  // An existing socket file is probed with a connect: a live listener answers and the call fails
  // with "in use", while an unanswered, leftover file is unlinked before bind. A file of any other
  // kind is refused and left in place.
  KVN_ASSIGN_OR_RETURN(auto path, PipePath(pipe_name), "pipe %s", pipe_name);
  KVN_ASSIGN_OR_RETURN(sockaddr_un sun, unixAddr(pipe_name, path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return Errorf("pipe %s: in use by a file that is not a pipe", pipe_name);
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) return SysError("pipe socket", errno);
    int r = retryEINTR(
        [&] { return ::connect(probe.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun); });
    if (r == 0) return Errorf("pipe %s: in use", pipe_name);
    ::unlink(path.c_str());  // a stale file of an ended program
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return SysError("pipe socket", errno);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
    return SysError(Format("pipe %s", pipe_name), errno);
  }
  // chmod sets 0600 whatever the umask. The lstat then records the inode that Close compares
  // before unlinking. Any failure after bind removes the file so no stale socket stays behind.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
    // errno is saved first because unlink may change it.
    int code = errno;
    ::unlink(path.c_str());
    return SysError(Format("pipe %s", pipe_name), code);
  }
  if (::listen(fd.get(), 64) != 0) {
    int code = errno;
    ::unlink(path.c_str());
    return SysError(Format("pipe %s", pipe_name), code);
  }
  KVN_ASSIGN_OR_RETURN(Fd stop, newStopEvent());
  std::string shown = path.string();
  // Pipe listeners report the socket path as their address and 0 as their port.
  return std::unique_ptr<Listener>(std::make_unique<SocketListener>(
      std::move(fd), std::move(stop), shown, 0, path, st.st_ino, false));
}

Result<std::unique_ptr<Stream>> DialPipe(std::string_view pipe_name) {
  KVN_ASSIGN_OR_RETURN(auto path, PipePath(pipe_name), "dial pipe %s", pipe_name);
  KVN_ASSIGN_OR_RETURN(sockaddr_un sun, unixAddr(pipe_name, path));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return SysError("dial pipe socket", errno);
  if (retryEINTR([&] {
        return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun);
      }) != 0) {
    return SysError(Format("dial pipe %s", pipe_name), errno);
  }
  return std::make_unique<Stream>(fd.release());
}

// --- wake events ---

WakeEvent::WakeEvent(std::string name, std::filesystem::path path, int fd, bool owner)
    : name_(std::move(name)), path_(std::move(path)), fd_(fd), owner_(owner) {}

// Only the object whose mkfifo created the FIFO removes it; openers that found it existing leave
// it in place.
WakeEvent::~WakeEvent() {
  if (fd_ >= 0) ::close(fd_);
  if (owner_) ::unlink(path_.c_str());
}

void WakeEvent::Set() {
  char b = 1;
  (void)retryEINTR([&] { return ::write(fd_, &b, 1); });  // full: an earlier set still waits
}

// Returns true when at least one Set is pending and drains every pending byte, so several Sets
// before one Wait count as one. Returns false on timeout.
Result<bool> WakeEvent::Wait(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  // poll takes an int of milliseconds, a negative one meaning for ever: hold the limit
  // within [0, INT_MAX] (about 24 days) instead of cutting it.
  const int ms =
      static_cast<int>(std::clamp<std::int64_t>(limit.count(), 0, std::numeric_limits<int>::max()));
  int n = retryEINTR([&] { return ::poll(&p, 1, ms); });
  if (n < 0) return SysError("wait event", errno);
  if (n == 0) return false;
  char buf[256];
  // The descriptor is non-blocking, so the loop ends when read stops returning bytes, with EAGAIN
  // on an empty FIFO.
  while (retryEINTR([&] { return ::read(fd_, buf, sizeof buf); }) > 0) {
  }
  return true;
}

namespace {
// The FIFO is "<name>.event" in the pipe folder. Opening it read-write and non-blocking returns
// without waiting for a peer and lets one descriptor serve both Set and Wait. When create finds
// the FIFO already there (EEXIST), it is opened without taking ownership.
Result<std::unique_ptr<WakeEvent>> openEvent(std::string_view name, bool create) {
  KVN_ASSIGN_OR_RETURN(auto dir, PipeFolder(), "event %s", name);
  KVN_ASSIGN_OR_RETURN(auto file, objectFile(name));
  auto path = dir / (file + ".event");
  bool made = false;
  if (create) {
    if (::mkfifo(path.c_str(), 0600) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return SysError(Format("create event %s", name), errno);
    }
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return SysError(Format("open event %s", name), errno);
  // lstat does not follow links, so a symlink, or a file of another kind or another owner, is
  // refused.
  if (!S_ISFIFO(st.st_mode) || st.st_uid != ::getuid()) {
    return Errorf("open event %s: not an event of this user", name);
  }
  int fd = retryEINTR([&] { return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) {
    int code = errno;
    // Only a FIFO made by this call is removed on failure.
    if (made) ::unlink(path.c_str());
    return SysError(Format("open event %s", name), code);
  }
  return std::make_unique<WakeEvent>(std::string(name), path, fd, made);
}
}  // namespace

Result<std::unique_ptr<WakeEvent>> CreateWakeEvent(std::string_view name) {
  return openEvent(name, true);
}
Result<std::unique_ptr<WakeEvent>> OpenWakeEvent(std::string_view name) {
  return openEvent(name, false);
}

}  // namespace kvn::platform
