#pragma once
// Which local account the client end of a loopback TCP connection belongs
// to. The local API runs commands, ssh and rsync as the account that started
// it, so it serves only clients of that same account: Origin and Host checks
// bind browsers, not other programs on the machine, and every account can
// reach a loopback port.
//
// Linux answers from the kernel's socket table (peer_owner_posix.cpp). A
// Windows sibling would find the owning process of the client socket
// (GetExtendedTcpTable) and compare its token's user SID with ours.
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace norvane::localapi {

struct PeerOwner {
  bool same_user = false;   ///< the client socket belongs to the account running this process
  std::string description;  ///< for the log: the owner found ("uid 65534"), or why none was found
};

/// Finds the owner of the socket at `client` that is connected to `server`
/// (the accepted socket's remote and local endpoints). The owner is compared
/// exactly: root's clients are served by root's API only. A socket that
/// cannot be found (the client has gone) counts as another account's.
PeerOwner find_peer_owner(const boost::asio::ip::tcp::endpoint& client,
                          const boost::asio::ip::tcp::endpoint& server);

}  // namespace norvane::localapi
