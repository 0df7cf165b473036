/*
 * Carries out the link's socket operations with Winsock, which needs a successful start-up before
 * a socket can be opened.
 */
#include "link/platform.h"

namespace tarn::net {

bool startup()
{
    WSADATA startup_record;
    // WSAStartup returns its error code directly, so zero means success.
    return WSAStartup(MAKEWORD(2, 2), &startup_record) == 0;
}

bool parse_ipv4(const char* text, in_addr* address)
{
    return inet_pton(AF_INET, text, address) == 1;
}

SOCKET open_udp_socket()
{
    return socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
}

void set_nonblocking(SOCKET sock)
{
    u_long non_blocking = 1;
    // Any non-zero argument to FIONBIO turns non-blocking mode on.
    ioctlsocket(sock, FIONBIO, &non_blocking);
}

void send_datagram(SOCKET sock, const void* bytes, std::size_t length, const sockaddr_in& destination)
{
    // Winsock counts bytes in an int, so `length` must fit one.
    sendto(sock, static_cast<const char*>(bytes), static_cast<int>(length), 0,
           reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
}

void close_socket(SOCKET sock)
{
    closesocket(sock);
}

bool output_ready(std::FILE* /*stream*/)
{
    return true;
}

}  // namespace tarn::net
