#include "norvane/localapi/peer_owner.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace norvane::localapi {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr uid_t NOBODY = 65534;

/// A loopback listener and the server's end of each connection made to it.
class Listener {
 public:
  explicit Listener(const char* address) : acceptor_(io_, {asio::ip::make_address(address), 0}) {}
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  /// The owner of the client behind the next accepted connection, as the server finds it.
  PeerOwner owner_of_next() {
    tcp::socket accepted = acceptor_.accept();
    return find_peer_owner(accepted.remote_endpoint(), accepted.local_endpoint());
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

/// Opens a socket on a thread whose file-system uid is `uid`: the kernel
/// records that uid as the socket's owner, as for a program run by that account.
tcp::socket socket_owned_by(asio::io_context& io, uid_t uid) {
  tcp::socket socket(io);
  std::thread([&] {
    // setfsuid changes only the calling thread; the rest of the test keeps its uid.
    const auto previous = static_cast<uid_t>(::syscall(SYS_setfsuid, uid));
    socket.open(tcp::v4());
    ::syscall(SYS_setfsuid, previous);
  }).join();
  return socket;
}

TEST(PeerOwnerTest, OwnClientsAreTheSameUser) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    std::unique_ptr<Listener> listener;
    try {
      listener = std::make_unique<Listener>(address);
    } catch (const std::exception&) {
      if (std::string(address) == "::1") continue;  // no IPv6 loopback on this machine
      throw;
    }
    tcp::socket client(listener->io());
    client.connect(listener->endpoint());
    const PeerOwner owner = listener->owner_of_next();
    EXPECT_TRUE(owner.same_user) << address << ": " << owner.description;
    EXPECT_EQ(owner.description, "uid " + std::to_string(::geteuid()));
  }
}

TEST(PeerOwnerTest, AnotherAccountsClientIsNotEvenForRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to open a socket as another account";
  Listener listener("127.0.0.1");
  tcp::socket client = socket_owned_by(listener.io(), NOBODY);
  client.connect(listener.endpoint());
  const PeerOwner owner = listener.owner_of_next();
  EXPECT_FALSE(owner.same_user);
  EXPECT_EQ(owner.description, "uid 65534, not uid 0");
}

TEST(PeerOwnerTest, AClientThatIsGoneIsNotTheSameUser) {
  Listener listener("127.0.0.1");
  tcp::endpoint nobody_there(asio::ip::make_address("127.0.0.1"), 1);
  const PeerOwner owner = find_peer_owner(nobody_there, listener.endpoint());
  EXPECT_FALSE(owner.same_user);
  EXPECT_NE(owner.description.find("no such socket"), std::string::npos) << owner.description;
}

}  // namespace
}  // namespace norvane::localapi
