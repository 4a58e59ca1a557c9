#include "platform/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvn::platform {
namespace {

// A listening socket on 127.0.0.1 at a port the system picks; closed on destruction.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_, 1) == 0;
    socklen_t len = sizeof a;
    if (ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_ && port_ > 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

TEST(PortFree, HeldPortIsTakenReleasedPortIsFree) {
  Listener held;
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(PortFree("127.0.0.1", held.port()));
  EXPECT_FALSE(PortFree("localhost", held.port()));
  EXPECT_FALSE(PortFree("", held.port()));  // every local address includes the held one

  // The port the system just handed out and that nothing holds any more.
  Listener released;
  ASSERT_TRUE(released.ok());
  const int port = released.port();
  released.Close();
  EXPECT_TRUE(PortFree("127.0.0.1", port));
  // The probe itself let go of the port again.
  EXPECT_TRUE(PortFree("127.0.0.1", port));
}

TEST(PortFree, UnusableHostOrPortIsTaken) {
  struct Case {
    const char* host;
    int port;
  } cases[] = {{"127.0.0.1", 0},
               {"127.0.0.1", 65536},
               {"127.0.0.1", -1},
               {"192.0.2.1", 8787}};  // not this machine's address
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.host << ":" << c.port);
    EXPECT_FALSE(PortFree(c.host, c.port));
  }
}

}  // namespace
}  // namespace kvn::platform
