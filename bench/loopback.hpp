// A blocking TCP connection to 127.0.0.1, shared by the benchmark programs.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// Connects to 127.0.0.1:port; -1 on failure. A `receiveBuffer` above 0 is
// set (SO_RCVBUF) before the connection is made, so that it bounds the
// window; a `segment` above 0 caps the segments both ends send (TCP_MAXSEG,
// as a link of a smaller MTU would).
inline int connectLoopback(int port, int receiveBuffer = 0, int segment = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (segment > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
