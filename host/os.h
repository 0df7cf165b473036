// What the host stand-in and the tools need from the operating system:
// loading a library, guest memory with a guard page behind it, loopback UDP
// and the executable's own folder. One implementation file per system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host_os {

// Null on failure, with the system's reason in `error`.
void* load_library(const std::string& path, std::string& error);
void* find_symbol(void* library, const char* name);

// Zeroed memory of `size` bytes that ends exactly where an inaccessible page
// begins, so a read past the end faults at once instead of going unnoticed.
std::uint8_t* allocate_guarded(std::size_t size);
void free_guarded(std::uint8_t* memory, std::size_t size);

// Folder of the running executable, with a trailing separator.
std::string executable_dir();

// The file name of the library as this system builds it.
const char* library_file_name();

using Socket = std::intptr_t;
inline constexpr Socket no_socket = -1;

// An IPv4 address and port, both in host byte order.
struct Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

// A UDP socket bound to `address`:`port` (port 0 picks one), or no_socket.
Socket open_udp(const char* address, std::uint16_t port);
std::uint16_t local_port(Socket sock);
// Bytes received, 0 on timeout, -1 on error. `timeout_ms` < 0 waits forever.
// A datagram longer than `capacity` reports a length above `capacity`.
int receive(Socket sock, void* buffer, std::size_t capacity, int timeout_ms, Endpoint* sender = nullptr);
bool send_to(Socket sock, const char* address, std::uint16_t port, const void* bytes, std::size_t length);
void close_udp(Socket sock);

bool stdout_is_terminal();

// Runs a program found on the search path with `arguments` (no shell
// involved) and returns its exit status, or -1 when it cannot be started.
int run_program(const char* program, const char* const* arguments);

}  // namespace host_os
