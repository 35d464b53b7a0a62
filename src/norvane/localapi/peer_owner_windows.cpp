// The owner of a loopback client socket on Windows: the TCP table with owning
// processes finds the process of the client's end, and its token's user SID
// is compared with this process's.
#include "norvane/localapi/peer_owner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <optional>
#include <vector>

#include "norvane/process/windows_text.h"

namespace norvane::localapi {
namespace {

using boost::asio::ip::tcp;
using process::windows::UniqueHandle;

// The user SID of `process`'s token, as bytes; nothing when it cannot be read.
std::optional<std::vector<char>> user_of(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  const UniqueHandle token_owner(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> buffer(size);
  // size stays 0 when the size query failed. Otherwise the second call fills a TOKEN_USER whose
  // Sid points into buffer.
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  // The SID lies inside buffer, so it is copied out by its own length before buffer is freed.
  return std::vector<char>(static_cast<char*>(sid), static_cast<char*>(sid) + ::GetLengthSid(sid));
}

// The table of one address family, with the owning process of each row.
std::optional<std::vector<char>> tcp_table(ULONG family) {
  // The table can grow between the size query and the fill, so the call is retried with the newly
  // reported size. After four shortfalls the lookup gives up and returns nothing.
  std::vector<char> buffer;
  DWORD size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD status =
        ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (status == NO_ERROR) return buffer;
    if (status != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    buffer.resize(size);
  }
  return std::nullopt;
}

// The process id owning the connection from `client` to `server`.
std::optional<DWORD> owning_process(const tcp::endpoint& client, const tcp::endpoint& server) {
  // The table is chosen by the client's family, and the server endpoint is read in the same
  // family.
  if (client.address().is_v4()) {
    const auto table = tcp_table(AF_INET);
    if (!table) return std::nullopt;
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    const auto client_bytes = client.address().to_v4().to_bytes();
    const auto server_bytes = server.address().to_v4().to_bytes();
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      // Rows hold addresses and ports in network byte order, as asio's to_bytes does, so addresses
      // are compared as raw bytes and ports go through ntohs. The client's own row has the client
      // as its local end and the server as its remote end.
      if (std::memcmp(&row.dwLocalAddr, client_bytes.data(), 4) == 0 &&
          ::ntohs(static_cast<u_short>(row.dwLocalPort)) == client.port() &&
          std::memcmp(&row.dwRemoteAddr, server_bytes.data(), 4) == 0 &&
          ::ntohs(static_cast<u_short>(row.dwRemotePort)) == server.port()) {
        // The first matching row wins.
        return row.dwOwningPid;
      }
    }
    return std::nullopt;
  }
  const auto table = tcp_table(AF_INET6);
  if (!table) return std::nullopt;
  const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
  const auto client_bytes = client.address().to_v6().to_bytes();
  const auto server_bytes = server.address().to_v6().to_bytes();
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
    // The IPv6 match is the same test over 16-byte addresses. The scope id is not compared.
    if (std::memcmp(row.ucLocalAddr, client_bytes.data(), 16) == 0 &&
        ::ntohs(static_cast<u_short>(row.dwLocalPort)) == client.port() &&
        std::memcmp(row.ucRemoteAddr, server_bytes.data(), 16) == 0 &&
        ::ntohs(static_cast<u_short>(row.dwRemotePort)) == server.port()) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

}  // namespace

// Every failure along the way, whether no row, no process access or no readable SID, yields
// same_user false with the reason in the description.
PeerOwner find_peer_owner(const tcp::endpoint& client, const tcp::endpoint& server) {
  const auto pid = owning_process(client, server);
  if (!pid) return {false, "no socket found for " + client.address().to_string() + ":" + std::to_string(client.port())};
  // Only limited query rights are requested, which is enough to open the token with TOKEN_QUERY.
  const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  if (!process) return {false, "process " + std::to_string(*pid) + " cannot be inspected"};
  const auto peer = user_of(process.get());
  // GetCurrentProcess gives a pseudo-handle that needs no closing, so it is not wrapped.
  const auto own = user_of(::GetCurrentProcess());
  if (!peer || !own) return {false, "process " + std::to_string(*pid) + " has no readable user"};
  // EqualSid takes non-const PSIDs, hence the casts. Both buffers hold whole SIDs copied by
  // user_of.
  const bool same = ::EqualSid(const_cast<char*>(peer->data()), const_cast<char*>(own->data())) != 0;
  return {same, "process " + std::to_string(*pid) + (same ? " of this user" : " of another user")};
}

}  // namespace norvane::localapi
