// What the host stand-in and the tools need from the operating system:
// loading a library, guest memory with a guard page behind it, UDP, name
// resolution, stop requests, the console and the executable's own folder.
// One implementation file per system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

inline std::string address_text(std::uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

inline std::string endpoint_text(Endpoint endpoint)
{
    return address_text(endpoint.address) + ":" + std::to_string(endpoint.port);
}

// A port number as decimal digits alone, 0 to 65535; false for anything else.
inline bool parse_port(const std::string& text, std::uint16_t& port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long value = std::stoul(text);
    if (value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// The IPv4 address of a dotted address or a host name, looked up once.
// False with the reason in `error` when there is none.
bool resolve_ipv4(const std::string& name, std::uint32_t& address, std::string& error);
// The broadcast addresses of this machine's IPv4 networks, as their
// interfaces have them (none where the system does not say).
std::vector<std::uint32_t> broadcast_addresses();

// The system's error `code` (errno, or a Winsock error on Windows) in words,
// as an owner reads them; on Windows with the number after them.
std::string error_text(int code);

struct SocketError {
    std::string reason;
    bool address_in_use = false;  // another program has the port
};

void close_udp(Socket sock);

// A socket that its owner's destructor closes.
class UdpSocket {
public:
    UdpSocket() = default;
    explicit UdpSocket(Socket handle) : handle_(handle) {}
    ~UdpSocket() { reset(); }
    UdpSocket(UdpSocket&& other) noexcept : handle_(std::exchange(other.handle_, no_socket)) {}
    UdpSocket& operator=(UdpSocket&& other) noexcept
    {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, no_socket);
        }
        return *this;
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    Socket get() const { return handle_; }
    explicit operator bool() const { return handle_ != no_socket; }

private:
    void reset()
    {
        if (handle_ != no_socket) close_udp(std::exchange(handle_, no_socket));
    }

    Socket handle_ = no_socket;
};

// A UDP socket bound to `address`:`port` (port 0 picks one), or none with
// the reason in `error`.
UdpSocket open_udp(const char* address, std::uint16_t port, SocketError* error = nullptr);
// A non-blocking UDP socket for sending, broadcasts allowed, or none.
UdpSocket open_udp_sender(SocketError* error = nullptr);
std::uint16_t local_port(Socket sock);

inline constexpr int no_datagram = -1;     // nothing arrived in time
inline constexpr int receive_failed = -2;  // the socket failed; `error` says why

// One datagram of a batch. `length` is its length (0 is a datagram too); one
// longer than the buffer reports a length above the buffer's capacity.
// `waited_seconds` is how long it waited on this machine since it arrived,
// where the system stamps arrivals (Linux), and -1 where it does not
// (Windows).
struct Datagram {
    int length = 0;
    Endpoint sender;
    double waited_seconds = -1;
};
inline constexpr int most_in_a_batch = 32;
// Takes up to `count` (at most most_in_a_batch) datagrams that wait on the
// socket, in one system call where the system has one for it, into `count`
// buffers of `capacity` bytes laid end to end; waits up to `timeout_ms`
// (< 0: for ever) for the first. Returns how many arrived (0: none in time)
// or receive_failed.
int receive_batch(Socket sock, std::uint8_t* buffers, std::size_t capacity, Datagram* datagrams, int count,
                  int timeout_ms, std::string* error = nullptr);

// One datagram: its length, no_datagram after `timeout_ms`, or
// receive_failed; the rest as receive_batch says.
inline int receive(Socket sock, void* buffer, std::size_t capacity, int timeout_ms, Endpoint* sender = nullptr,
                   std::string* error = nullptr, double* waited_seconds = nullptr)
{
    Datagram datagram;
    const int received =
        receive_batch(sock, static_cast<std::uint8_t*>(buffer), capacity, &datagram, 1, timeout_ms, error);
    if (received <= 0) return received == 0 ? no_datagram : received;
    if (sender != nullptr) *sender = datagram.sender;
    if (waited_seconds != nullptr) *waited_seconds = datagram.waited_seconds;
    return datagram.length;
}
// Sends without waiting; false with the system's reason when it fails.
bool send_to(Socket sock, Endpoint destination, const void* bytes, std::size_t length, std::string& error);
// Makes a sending socket send only to `destination`, so that the system can
// say when nothing listens there; false with the reason.
bool connect_udp(Socket sock, Endpoint destination, std::string& error);
// Sends on a connected socket without waiting: false with the system's
// reason when this datagram did not go out. `nothing_listens` is set when
// the system answered that nothing listens at the destination (an ICMP
// "port unreachable" for this datagram or one before).
bool send_connected(Socket sock, const void* bytes, std::size_t length, std::string& error, bool& nothing_listens);

// Readies a TCP socket, before its bind, to listen on a port that a run just
// before left with connections winding down: it binds at once, and no other
// program can share the port (address reuse on POSIX, an exclusive bind on
// Windows).
void prepare_listener(Socket sock);

bool stdout_is_terminal();

// Files that recordings are written to, as descriptors: written by a thread
// of their own, without the C library's stream locks, so that a writer stuck
// on a reader that stopped reading holds up nothing else.
inline constexpr int standard_output = 1;
inline constexpr int standard_error = 2;
// Opens `path` for writing, creating it when there is none (`created` says
// so), or -1 with the reason. A file that was there keeps its bytes until
// cut_file empties it. A pipe (FIFO) is taken as it is, and only once a
// program reads from it.
int open_for_writing(const std::string& path, std::string& error, bool& created);
// Writes all of `data`, again after an interruption; false with the reason,
// and in `written` how much went out before the failure.
bool write_all(int file, const char* data, std::size_t size, std::size_t& written, std::string& error);
// Cuts a regular file back to `size` bytes; false for anything else.
bool cut_file(int file, std::uint64_t size);
bool close_file(int file, std::string& error);
// Puts `from` in the place of `to`, replacing it in one step; false with
// errno set when it cannot.
bool replace_file(const std::string& from, const std::string& to);
// Whether `path` names the file (or pipe) that descriptor `file` writes to.
bool names_file_of(const std::string& path, int file);
// Whether two descriptors write to the same file or pipe, a terminal aside.
bool share_file(int first, int second);

// Keeps interrupts and termination requests away from the calling thread, so
// that they reach the thread that acts on them. Called first by every
// worker thread.
void keep_stop_requests_off_this_thread();

// How a live view can draw on standard output.
enum class Console {
    none,   // not a console: a file or a pipe
    ansi,   // a terminal that understands escape sequences
    plain,  // a console that shows escape sequences as text
};
// Prepares standard output for a live view (on Windows it turns on the
// console's escape sequences) and says what it can do.
Console prepare_console();
// How many columns the console that standard output shows in has; 0 when it
// is no console.
std::size_t console_columns();

// After this, a write past a limit (a closed pipe, the largest file size the
// program may write) fails with an error that the program reports, instead
// of ending it at once with nothing said. Called first by every tool.
void report_write_limits_as_errors();

// After this, an interrupt (Ctrl-C), a termination request, a closed
// terminal or console window, or Ctrl-Break no longer end the program at
// once: they raise stop_requested(), and the program ends itself.
void watch_stop_requests();
bool stop_requested();
// Tells a closing console that the program has finished its work (on
// Windows the system ends the program as soon as its handler returns).
void stop_completed();

// When the program has a console window of its own (it was started by a
// double-click, not from a command prompt), asks for Enter before the
// program ends, so the window does not vanish before it can be read.
void keep_own_console_open_at_exit();

// Runs a program found on the search path with `arguments` (no shell
// involved) and returns its exit status (128 and the signal's number for one
// ended by a signal), or -1 when it cannot be started.
int run_program(const char* program, const char* const* arguments);

// Which system this is, for the few words a program says differently on
// each (where a user gets another program, say).
bool on_windows();

}  // namespace host_os
