// Winsock first: it brings windows.h in the order it needs.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "os.h"

#include <io.h>
#include <process.h>

#include <cstdio>
#include <cstring>

namespace host_os {
namespace {

std::size_t page_size()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

// Rounds up to whole pages, since page protection works only on whole pages. With 4096-byte pages,
// 5000 becomes 8192, while 65536 is already whole and stays as it is.
std::size_t whole_pages(std::size_t size)
{
    const std::size_t page = page_size();
    return (size + page - 1) / page * page;
}

// Accepts dotted IPv4 text only: inet_pton does no name lookup and returns 1 just for a
// well-formed address, so a host name makes this false. Port and address end up in network byte
// order, as the socket calls require.
bool make_address(const char* address, std::uint16_t port, sockaddr_in& out)
{
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return inet_pton(AF_INET, address, &out.sin_addr) == 1;
}

bool start_winsock()
{
    // The static initialiser runs once, even when several threads arrive together, and its result
    // is kept: after a failed start each later call returns false without trying again.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

}  // namespace

void* load_library(const std::string& path, std::string& error)
{
    HMODULE library = LoadLibraryA(path.c_str());
    if (library == nullptr) error = "LoadLibrary failed with error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(library);
}

void* find_symbol(void* library, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::uint8_t* allocate_guarded(std::size_t size)
{
    const std::size_t usable = whole_pages(size);
    // One page more than the data needs is committed, to become the guard page below.
    void* mapping = VirtualAlloc(nullptr, usable + page_size(), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (mapping == nullptr) return nullptr;
    auto* bytes = static_cast<std::uint8_t*>(mapping);
    DWORD old_protection;
    VirtualProtect(bytes + usable, page_size(), PAGE_NOACCESS, &old_protection);
    // The block is pushed against the guard page, so any slack lies in front of it. For 5000 bytes
    // in two 4096-byte pages the result is 3192 bytes into the mapping. Its alignment therefore
    // follows from the size: a multiple of 4 keeps words aligned.
    return bytes + (usable - size);
}

void free_guarded(std::uint8_t* memory, std::size_t size)
{
    // MEM_RELEASE takes only the exact base that VirtualAlloc returned, with a size of 0. The base
    // is found again by undoing the slack, so `size` must be the one given to allocate_guarded.
    VirtualFree(memory - (whole_pages(size) - size), 0, MEM_RELEASE);
}

std::string executable_dir()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string text(path, length);
    // When the path holds no separator, find_last_of gives npos, adding 1 wraps to 0, and the
    // result is an empty string.
    return text.substr(0, text.find_last_of("\\/") + 1);
}

const char* library_file_name()
{
    return "tarn_motion_rig.dll";
}

Socket open_udp(const char* address, std::uint16_t port)
{
    sockaddr_in local{};
    if (!start_winsock() || !make_address(address, port, local)) return no_socket;
    const SOCKET sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock == INVALID_SOCKET) return no_socket;
    // Room for bursts: best effort, the system may grant less.
    const int buffer_size = 4 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer_size), sizeof buffer_size);
    if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        closesocket(sock);
        return no_socket;
    }
    return static_cast<Socket>(sock);
}

std::uint16_t local_port(Socket sock)
{
    sockaddr_in local{};
    int length = sizeof local;
    getsockname(static_cast<SOCKET>(sock), reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

int receive(Socket sock, void* buffer, std::size_t capacity, int timeout_ms, Endpoint* sender_endpoint)
{
    WSAPOLLFD waiting{static_cast<SOCKET>(sock), POLLRDNORM, 0};
    const int ready = WSAPoll(&waiting, 1, timeout_ms);
    // WSAPoll gives 0 on timeout and a negative SOCKET_ERROR on failure, which already match this
    // function's own return values.
    if (ready <= 0) return ready;
    sockaddr_in sender{};
    int length = sizeof sender;
    int received = recvfrom(static_cast<SOCKET>(sock), static_cast<char*>(buffer), static_cast<int>(capacity), 0,
                            reinterpret_cast<sockaddr*>(&sender), &length);
    // Winsock reports a datagram larger than the buffer as an error; the
    // caller only needs to know it was too long.
    if (received < 0 && WSAGetLastError() == WSAEMSGSIZE) received = static_cast<int>(capacity) + 1;
    if (sender_endpoint != nullptr) *sender_endpoint = {ntohl(sender.sin_addr.s_addr), ntohs(sender.sin_port)};
    return received;
}

bool send_to(Socket sock, const char* address, std::uint16_t port, const void* bytes, std::size_t length)
{
    sockaddr_in destination{};
    if (!make_address(address, port, destination)) return false;
    return sendto(static_cast<SOCKET>(sock), static_cast<const char*>(bytes), static_cast<int>(length), 0,
                  reinterpret_cast<const sockaddr*>(&destination), sizeof destination) == static_cast<int>(length);
}

void close_udp(Socket sock)
{
    closesocket(static_cast<SOCKET>(sock));
}

bool stdout_is_terminal()
{
    return _isatty(_fileno(stdout)) != 0;
}

int run_program(const char* program, const char* const* arguments)
{
    // _P_WAIT blocks until the program ends, so the result is its exit status. The argument array
    // must end with a null pointer, and its first entry is the program's own name by convention.
    const intptr_t status = _spawnvp(_P_WAIT, program, arguments);
    return status < 0 ? -1 : static_cast<int>(status);
}

}  // namespace host_os
