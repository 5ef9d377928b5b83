#pragma once
// TCP on the loopback interface: what picking a port and checking readiness need.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace zarn::platform {

struct Socket {
  intptr_t handle = -1;
  Socket() = default;
  explicit Socket(intptr_t h) : handle(h) {}
  Socket(Socket&& o) noexcept : handle(std::exchange(o.handle, -1)) {}
  Socket& operator=(Socket&&) = delete;
  Socket(const Socket&) = delete;
  ~Socket();
};

// A listening socket on 127.0.0.1:port (0 lets the system choose). Error: the OS error text.
std::expected<Socket, std::string> listen_loopback(std::uint16_t port);
std::expected<std::uint16_t, std::string> local_port(const Socket& socket);
// A plain blocking connect to 127.0.0.1:port; the connection is closed at once.
bool connect_loopback(std::uint16_t port);

}  // namespace zarn::platform
