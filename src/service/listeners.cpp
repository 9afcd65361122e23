#include "service/listeners.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace duna::http_session {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A local address as /proc/net/tcp and tcp6 write it: each 32-bit word as the machine
// holds it, in hex.
std::string tableAddress(const unsigned char* bytes, size_t n) {
  std::string s;
  char word[9];
  for (size_t i = 0; i + 4 <= n; i += 4) {
    uint32_t w;
    std::memcpy(&w, bytes + i, 4);
    std::snprintf(word, sizeof word, "%08X", static_cast<unsigned>(w));
    s += word;
  }
  return s;
}

// The forms our address takes in the tables: IPv4 in tcp, and mapped into IPv6 in tcp6.
std::vector<std::string> tableForms(const asio::ip::address& a) {
  asio::ip::address_v6 v6;
  std::vector<std::string> forms;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    forms.push_back(tableAddress(b.data(), b.size()));
    v6 = asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
  } else {
    v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
      const auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
      forms.push_back(tableAddress(b.data(), b.size()));
    }
  }
  const auto b = v6.to_bytes();
  forms.push_back(tableAddress(b.data(), b.size()));
  return forms;
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) fields.push_back(line.substr(i, j - i));
    i = j;
  }
  return fields;
}


}  // namespace

bool foreignListener(unsigned short port, const std::optional<asio::ip::address>& bindTo, const std::vector<ino_t>& ours) {
  const std::vector<std::string> mine = bindTo ? tableForms(*bindTo) : std::vector<std::string>{};
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      const auto f = fieldsOf(line);
      if (f.size() < 10) continue;
      // The listening sockets come first; the rest (connections, and after a busy time
      // many thousands in TIME_WAIT) need not be read.
      if (f[3] != "0A") break;
      const std::string_view local = f[1];
      const size_t colon = local.rfind(':');
      if (colon == std::string_view::npos) continue;
      unsigned listeningPort = 0;
      std::from_chars(local.data() + colon + 1, local.data() + local.size(), listeningPort, 16);
      if (listeningPort != port) continue;
      unsigned long long inode = 0;
      std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
      if (std::find(ours.begin(), ours.end(), static_cast<ino_t>(inode)) != ours.end()) continue;
      const std::string_view address = local.substr(0, colon);
      const bool everyAddress = address.find_first_not_of('0') == std::string_view::npos;
      if (!bindTo || everyAddress || std::find(mine.begin(), mine.end(), address) != mine.end()) return true;
    }
  }
  return false;
}

Listeners openListeners(const std::vector<asio::io_context*>& contexts, const std::optional<asio::ip::address>& bindTo,
                        unsigned short port) {
  Listeners r;
  tcp protocol = bindTo && bindTo->is_v4() ? tcp::v4() : tcp::v6();
  bool share = contexts.size() > 1;
  auto openOne = [&](asio::io_context& ctx, error_code& ec) {
    auto acc = std::make_unique<tcp::acceptor>(ctx);
    acc->open(protocol, ec);
    if (ec) return acc;
    error_code ignored;
    if (protocol == tcp::v6()) acc->set_option(asio::ip::v6_only(false), ignored);
    acc->set_option(asio::socket_base::reuse_address(true), ignored);
    if (share) {
      int on = 1;
      if (::setsockopt(acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) share = false;
    }
    acc->bind(bindTo ? tcp::endpoint(*bindTo, port) : tcp::endpoint(protocol, port), ec);
    return acc;
  };
  auto fail = [&](error_code ec) {
    r.acceptors.clear();
    r.error = ec;
    return std::move(r);
  };

  error_code ec;
  auto first = openOne(*contexts.front(), ec);
  if (!bindTo && ec == asio::error::address_family_not_supported) {
    protocol = tcp::v4();
    ec.clear();
    first = openOne(*contexts.front(), ec);
  }
  if (ec) return fail(ec);
  r.acceptors.push_back(std::move(first));
  // Without port sharing the first thread accepts alone.
  for (size_t i = 1; share && i < contexts.size(); ++i) {
    r.acceptors.push_back(openOne(*contexts[i], ec));
    if (ec) return fail(ec);
  }

  std::vector<ino_t> ours;
  for (auto& acc : r.acceptors) {
    struct stat st {};
    if (::fstat(acc->native_handle(), &st) == 0) ours.push_back(st.st_ino);
  }
  // Before listening, so that a program already serving the port loses no connection
  // to us; and again after, for one that started at the same moment (neither keeps it).
  if (foreignListener(port, bindTo, ours)) return fail(asio::error::address_in_use);
  for (auto& acc : r.acceptors) {
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec);
  }
  if (foreignListener(port, bindTo, ours)) return fail(asio::error::address_in_use);
  r.inodes = std::move(ours);
  return r;
}

}  // namespace duna::http_session
