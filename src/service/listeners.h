#pragma once
// The listening sockets of the service: one per I/O thread, all on the same port
// (SO_REUSEPORT), so that each thread accepts its own connections into its own reactor
// and the system spreads new connections over them.
#include <sys/types.h>

#include <boost/asio.hpp>
#include <memory>
#include <optional>
#include <vector>

namespace duna::http_session {

struct Listeners {
  // One for each context given, in their order (just one, for the first context, where
  // the system cannot share a port); empty on failure.
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
  boost::system::error_code error;
  std::vector<ino_t> inodes;  // of the acceptors' sockets
};

// Whether a socket not among `ours` (inodes) listens on `port` at an address that meets
// `bindTo` (the same one, or either of them every address), as /proc/net/tcp and tcp6
// show; tables that cannot be read show none.
bool foreignListener(unsigned short port, const std::optional<boost::asio::ip::address>& bindTo,
                     const std::vector<ino_t>& ours);

// Opens and binds the listeners on `port` of `bindTo` (none: every address, IPv6 with
// IPv4 mapped, or IPv4 alone where the system has no IPv6), then listens. A port that
// another socket already listens on is refused (address_in_use) even when that socket
// shares ports too: SO_REUSEPORT alone would let a second program of the same user join
// the group and take part of the connections.
Listeners openListeners(const std::vector<boost::asio::io_context*>& contexts,
                        const std::optional<boost::asio::ip::address>& bindTo, unsigned short port);

}  // namespace duna::http_session
