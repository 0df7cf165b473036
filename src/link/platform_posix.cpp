/*
 * Carries out the link's socket operations with POSIX calls. Each one stands alone and keeps no
 * state, so what it achieves shows only in its return value, `address` or the descriptor.
 */
#include "link/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarn::net {

bool startup()
{
    return true;  // POSIX sockets need no start-up.
}

bool parse_ipv4(const char* text, in_addr* address)
{
    return inet_pton(AF_INET, text, address) == 1;
}

SOCKET open_udp_socket()
{
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
}

void set_nonblocking(SOCKET sock)
{
    const int flags = fcntl(sock, F_GETFL, 0);
    // F_SETFL replaces the status flags, so O_NONBLOCK is added to those just read.
    if (flags != -1) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
}

void send_datagram(SOCKET sock, const void* bytes, std::size_t length, const sockaddr_in& destination)
{
    sendto(sock, bytes, length, 0, reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
}

void close_socket(SOCKET sock)
{
    close(sock);
}

bool output_ready(std::FILE* stream)
{
    pollfd output{fileno(stream), POLLOUT, 0};
    // The zero timeout makes poll return at once. A count of 1 may also mean an error or hang-up,
    // hence the POLLOUT test.
    return poll(&output, 1, 0) == 1 && (output.revents & POLLOUT) != 0;
}

}  // namespace tarn::net
