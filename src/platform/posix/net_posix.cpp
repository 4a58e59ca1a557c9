// TCP listen probe over POSIX sockets.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/net.h"

namespace kvn::platform {
namespace {

// Closes its descriptor on scope exit; copying is deleted so the descriptor is closed once.
class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Owns the list that getaddrinfo fills through out() and frees it on destruction, so every early
// return in PortFree releases it.
class AddrInfo {
 public:
  AddrInfo() = default;
  AddrInfo(const AddrInfo&) = delete;
  AddrInfo& operator=(const AddrInfo&) = delete;
  ~AddrInfo() {
    if (list_ != nullptr) ::freeaddrinfo(list_);
  }
  addrinfo** out() { return &list_; }
  const addrinfo* first() const { return list_; }

 private:
  addrinfo* list_ = nullptr;
};

}  // namespace

// Tests whether a TCP listen on host:port would succeed now by binding and listening on the first
// address getaddrinfo returns. The probe socket closes on return, freeing the port again. An empty
// host with AI_PASSIVE means the wildcard address, and brackets around an IPv6 literal are
// stripped. Any failure reads as not free.
bool PortFree(std::string_view host, int port) {
  if (port < 1 || port > 65535) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string host_text(host);
  std::string port_text = std::to_string(port);
  AddrInfo addrs;
  int rc = ::getaddrinfo(host_text.empty() ? nullptr : host_text.c_str(), port_text.c_str(), &hints,
                         addrs.out());
  if (rc != 0 || addrs.first() == nullptr) return false;
  const addrinfo* a = addrs.first();
  SocketFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
  if (fd.get() < 0) return false;
  int on = 1;
  // SO_REUSEADDR keeps connections left in TIME_WAIT on the port from making it look taken.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return false;
  if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0) return false;
  return ::listen(fd.get(), 1) == 0;
}

}  // namespace kvn::platform
