// The whole operating-system layer of the library: socket types and the few
// socket operations the link needs. Windows uses Winsock directly; other
// systems get the same operations over POSIX sockets. This is the only file
// that knows which system it is built for.
#pragma once

#include <cstddef>
#include <cstdio>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
#endif

namespace tarn::net {

// Starts the socket library (Winsock 2.2); true on success.
bool startup();

// Converts dotted-decimal IPv4 text into `address`; true only for a
// well-formed four-part address.
bool parse_ipv4(const char* text, in_addr* address);

// A new IPv4 UDP socket, or INVALID_SOCKET.
SOCKET open_udp_socket();

// Puts the socket into non-blocking mode; failures are ignored.
void set_nonblocking(SOCKET sock);

// One datagram to `destination`; whatever happens is ignored.
void send_datagram(SOCKET sock, const void* bytes, std::size_t length, const sockaddr_in& destination);

void close_socket(SOCKET sock);

// Whether `stream` takes a line now without waiting. A console or terminal
// that nobody reads (after Ctrl-S) would hold up the caller; a Windows
// console gives no such answer, and is taken to.
bool output_ready(std::FILE* stream);

}  // namespace tarn::net
