// A loopback listener for the benchmarks' local HTTP peers: a socket on a
// free port, and an accept loop that hands each connection to its own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

namespace vt::bench {

// Listens on 127.0.0.1 on a port the kernel picks; returns the socket, sets `port`.
inline int listen_loopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 64);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Accepts for the life of the process, one detached thread per connection.
inline void accept_forever(int fd, void (*serve)(int)) {
  std::thread([fd, serve] {
    for (;;) {
      const int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::thread(serve, c).detach();
    }
  }).detach();
}

}  // namespace vt::bench
