// The owner of a loopback client socket, from Linux's socket diagnostics
// (sock_diag over NETLINK_SOCK_DIAG): one exact lookup of the client's socket
// by its address and port pair, which the kernel answers with the socket's
// uid. Chosen over reading /proc/net/tcp and tcp6: no scan and no text
// parsing of the whole table (whose cost grows with every connection on the
// machine), and one query shape for IPv4 and IPv6.
#include "norvane/localapi/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "norvane/process/unique_fd.h"

namespace norvane::localapi {
namespace {

using boost::asio::ip::tcp;

std::string errno_text(int error) { return std::system_category().message(error); }

// Writes `address` in the kernel's layout: four big-endian words, of which
// IPv4 uses the first.
void put_address(__be32 (&words)[4], const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(words, bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(words, bytes.data(), bytes.size());
  }
}

PeerOwner unknown(std::string why) { return {false, "an owner that could not be found (" + std::move(why) + ")"}; }

}  // namespace

PeerOwner find_peer_owner(const tcp::endpoint& client, const tcp::endpoint& server) {
  if (client.address().is_v4() != server.address().is_v4()) return unknown("mixed address families");
  process::UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return unknown("cannot open the socket diagnostics: " + errno_text(errno));
  // The kernel answers at once; the bound only guards against a kernel that never does.
  const timeval bound{2, 0};
  ::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  request.body.sdiag_family = client.address().is_v4() ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  // The client's socket as it sees itself: its own end first.
  request.body.id.idiag_sport = htons(client.port());
  request.body.id.idiag_dport = htons(server.port());
  put_address(request.body.id.idiag_src, client.address());
  put_address(request.body.id.idiag_dst, server.address());
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return unknown("cannot ask the socket diagnostics: " + errno_text(errno));
  }
  alignas(nlmsghdr) char answer[8192];
  ssize_t received = 0;
  do {
    received = ::recv(diag.get(), answer, sizeof answer, 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return unknown("no answer from the socket diagnostics: " + errno_text(errno));

  auto length = static_cast<unsigned int>(received);  // NLMSG_OK compares it with a header's unsigned length
  for (auto* message = reinterpret_cast<const nlmsghdr*>(answer); NLMSG_OK(message, length);
       message = NLMSG_NEXT(message, length)) {
    if (message->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof *error)) break;
      return unknown(error->error == -ENOENT ? "no such socket" : errno_text(-error->error));
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    const uid_t owner = socket->idiag_uid;
    const uid_t ours = ::geteuid();
    if (owner == ours) return {true, "uid " + std::to_string(owner)};
    return {false, "uid " + std::to_string(owner) + ", not uid " + std::to_string(ours)};
  }
  return unknown("an unreadable answer from the socket diagnostics");
}

}  // namespace norvane::localapi
