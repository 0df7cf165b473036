/*
 * Carries out the host_os functions with POSIX and Linux system calls: guarded memory, UDP, files,
 * signals and child processes. A failure comes back as null, false, an empty socket or a negative
 * number, and where errno holds the reason it is read before another call can change it. Endpoints
 * hold host byte order and are swapped only where a sockaddr_in is filled or read. Stop requests
 * pass through one flag: watch_stop_requests installs a handler, the handler raises the flag, and
 * stop_requested reads it, while worker threads block the same signals so that they interrupt
 * another thread's waits.
 */
#include "os.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace host_os {
namespace {

std::size_t page_size()
{
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Rounds up to a multiple of the page size. With 4096-byte pages, 5000 gives (5000 + 4095) / 4096
// = 2 pages, 8192 bytes; an exact multiple stays as it is.
std::size_t whole_pages(std::size_t size)
{
    const std::size_t page = page_size();
    return (size + page - 1) / page * page;
}

// Takes a dotted address only: inet_pton returns 0 for a host name, which makes this false.
bool make_address(const char* address, std::uint16_t port, sockaddr_in& out)
{
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return inet_pton(AF_INET, address, &out.sin_addr) == 1;
}

// Must run straight after the failed call, before close or anything else can overwrite errno.
void set_error(SocketError* error)
{
    if (error == nullptr) return;
    error->reason = std::strerror(errno);
    error->address_in_use = errno == EADDRINUSE;
}

sockaddr_in socket_address(Endpoint endpoint)
{
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(endpoint.port);
    out.sin_addr.s_addr = htonl(endpoint.address);
    return out;
}

// Nothing sets this back to false, so a stop request holds for the rest of the run.
std::atomic<bool> stop_flag{false};

// A signal can land in the middle of an allocation or a print, so the handler does no more than
// store to an atomic.
extern "C" void on_stop_signal(int)
{
    stop_flag = true;
}

}  // namespace

void* load_library(const std::string& path, std::string& error)
{
    // RTLD_NOW resolves every function at load, so a missing one fails here and not at its first
    // call; RTLD_LOCAL keeps the library's names out of later lookups.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) error = dlerror();
    return library;
}

void* find_symbol(void* library, const char* name)
{
    return dlsym(library, name);
}

// The block is pushed up against the guard page. For 5000 bytes and 4096-byte pages, 12288 are
// mapped, the last 4096 are closed, and the result points 8192 - 5000 = 3192 bytes into the
// mapping. It is therefore page-aligned only when the size is a whole number of pages.
std::uint8_t* allocate_guarded(std::size_t size)
{
    const std::size_t usable = whole_pages(size);
    const std::size_t total = usable + page_size();
    void* mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    auto* bytes = static_cast<std::uint8_t*>(mapping);
    mprotect(bytes + usable, page_size(), PROT_NONE);
    return bytes + (usable - size);
}

// The size must be the one given to allocate_guarded, since the start of the mapping is worked out
// from it: for 5000 bytes, 3192 before the pointer.
void free_guarded(std::uint8_t* memory, std::size_t size)
{
    const std::size_t usable = whole_pages(size);
    munmap(memory - (usable - size), usable + page_size());
}

std::string executable_dir()
{
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "./";
    std::string text(path, static_cast<std::size_t>(length));
    return text.substr(0, text.find_last_of('/') + 1);
}

const char* library_file_name()
{
    return "tarn_motion_rig.so";
}

UdpSocket open_udp(const char* address, std::uint16_t port, SocketError* error)
{
    sockaddr_in local{};
    if (!make_address(address, port, local)) {
        if (error != nullptr) *error = {std::string(address) + " is not an IPv4 address", false};
        return {};
    }
    // Close-on-exec keeps the socket out of programs that run_program starts, which would
    // otherwise hold the port.
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sock < 0) {
        set_error(error);
        return {};
    }
    // Room for bursts: best effort, the system may grant less.
    const int buffer_size = 4 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
    // The system's own arrival time of each datagram tells how long it waited.
    const int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // The reason is taken before close, which may change errno.
        set_error(error);
        close(sock);
        return {};
    }
    return UdpSocket(sock);
}

UdpSocket open_udp_sender(SocketError* error)
{
    // Non-blocking, so that a full send buffer makes a send fail at once instead of holding up its
    // caller.
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
    if (sock < 0) {
        set_error(error);
        return {};
    }
    const int on = 1;
    // Without this option the system refuses to send to a broadcast address.
    setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    return UdpSocket(sock);
}

std::uint16_t local_port(Socket sock)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // After a bind to port 0 this tells which port the system picked; the zeroed address makes a
    // failure read as port 0.
    getsockname(static_cast<int>(sock), reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

int receive_batch(Socket sock, std::uint8_t* buffers, std::size_t capacity, Datagram* datagrams, int count,
                  int timeout_ms, std::string* error)
{
    count = std::clamp(count, 1, most_in_a_batch);
    pollfd waiting{static_cast<int>(sock), POLLIN, 0};
    const int ready = poll(&waiting, 1, timeout_ms);
    // An interrupted wait counts as nothing received, so the caller gets the chance to look at
    // stop_requested.
    if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
    std::array<mmsghdr, most_in_a_batch> messages{};
    std::array<sockaddr_in, most_in_a_batch> senders{};
    std::array<iovec, most_in_a_batch> data{};
    // The headers are read in place through cmsghdr pointers, hence the alignment; CMSG_SPACE
    // counts the header and padding along with the timestamp.
    struct Control {
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(timespec))];
    };
    std::array<Control, most_in_a_batch> controls{};
    for (int i = 0; i < count; ++i) {
        // Buffer i starts at i * capacity: with 2048 bytes each, the third datagram lands at
        // offset 4096.
        data[i] = {buffers + static_cast<std::size_t>(i) * capacity, capacity};
        msghdr& message = messages[i].msg_hdr;
        message.msg_name = &senders[i];
        message.msg_namelen = sizeof senders[i];
        message.msg_iov = &data[i];
        message.msg_iovlen = 1;
        message.msg_control = controls[i].bytes;
        message.msg_controllen = sizeof controls[i].bytes;
    }
    // A failed poll skips the receive and leaves its errno for the checks below. MSG_TRUNC reports
    // the real length, so 3000 bytes sent to a 2048-byte buffer give 3000 with only 2048 stored.
    // MSG_DONTWAIT takes what is queued without waiting for the batch to fill.
    const int received = ready < 0 ? -1
                                   : recvmmsg(static_cast<int>(sock), messages.data(), static_cast<unsigned>(count),
                                              MSG_TRUNC | MSG_DONTWAIT, nullptr);
    if (received < 0) {
        // None of these means a broken socket: a signal came, the announced datagram was gone
        // again, or an earlier send met a closed port.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) return 0;
        if (error != nullptr) *error = std::strerror(errno);
        return receive_failed;
    }
    timespec now{};
    // One reading serves the whole batch. It has to be the realtime clock, the one that the
    // arrival stamps use.
    clock_gettime(CLOCK_REALTIME, &now);
    for (int i = 0; i < received; ++i) {
        msghdr& message = messages[i].msg_hdr;
        Datagram& datagram = datagrams[i];
        datagram.length = static_cast<int>(messages[i].msg_len);
        datagram.sender = {ntohl(senders[i].sin_addr.s_addr), ntohs(senders[i].sin_port)};
        datagram.waited_seconds = -1;
        for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
            if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec arrived{};
            std::memcpy(&arrived, CMSG_DATA(item), sizeof arrived);
            // The nanosecond part may be negative and still adds up: arrived at 10 s 900000000 ns
            // and read at 11 s 100000000 ns gives 1 - 0.8 = 0.2 seconds.
            const double waited = static_cast<double>(now.tv_sec - arrived.tv_sec) +
                                  static_cast<double>(now.tv_nsec - arrived.tv_nsec) * 1e-9;
            datagram.waited_seconds = std::max(waited, 0.0);  // a clock set back meanwhile
        }
    }
    return received;
}

bool send_to(Socket sock, Endpoint destination, const void* bytes, std::size_t length, std::string& error)
{
    const sockaddr_in to = socket_address(destination);
    const ssize_t sent =
        sendto(static_cast<int>(sock), bytes, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent == static_cast<ssize_t>(length)) return true;
    error = sent < 0 ? std::strerror(errno) : "datagram cut short";
    return false;
}

bool connect_udp(Socket sock, Endpoint destination, std::string& error)
{
    const sockaddr_in to = socket_address(destination);
    // For UDP this sends nothing; it fixes the destination and lets the system report a refusal on
    // this socket.
    if (connect(static_cast<int>(sock), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
    error = std::strerror(errno);
    return false;
}

// On success nothing_listens keeps the value that the caller gave it; only a failure writes it.
bool send_connected(Socket sock, const void* bytes, std::size_t length, std::string& error, bool& nothing_listens)
{
    const ssize_t sent = send(static_cast<int>(sock), bytes, length, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(length)) return true;
    // The system keeps a "port unreachable" answer for the next send.
    nothing_listens = sent < 0 && errno == ECONNREFUSED;
    error = sent < 0 ? std::strerror(errno) : "datagram cut short";
    return false;
}

std::vector<std::uint32_t> broadcast_addresses()
{
    std::vector<std::uint32_t> found;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return found;
    for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
        // The flag is tested before the address is used, because on a point-to-point link the same
        // field holds the peer's address.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_BROADCAST) == 0 ||
            i->ifa_broadaddr == nullptr)
            continue;
        found.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr));
    }
    freeifaddrs(interfaces);
    return found;
}

bool resolve_ipv4(const std::string& name, std::uint32_t& address, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int status = name.empty() ? EAI_NONAME : getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        error = gai_strerror(status);
        return false;
    }
    // The first address is taken and the others are ignored.
    address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return true;
}

void close_udp(Socket sock)
{
    close(static_cast<int>(sock));
}

void prepare_listener(Socket sock)
{
    const int reuse = 1;
    // Lets bind succeed while old connections on the port are still in TIME_WAIT.
    setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
}

int open_for_writing(const std::string& path, std::string& error, bool& created)
{
    struct stat status {};
    const bool pipe = stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
    // A pipe opened for writing waits for a reader: asked not to wait, the
    // open says at once whether one is there.
    int file = pipe ? open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)
                    : open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    created = !pipe && file >= 0;
    // There already, or a link to a file not made yet, which O_EXCL does not follow.
    if (!pipe && file < 0 && errno == EEXIST) file = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (file < 0) {
        error = pipe && errno == ENXIO ? "no program reads from this pipe yet: start its reader first"
                                       : std::strerror(errno);
        return -1;
    }
    // Back to blocking, so that a full pipe makes a write wait for the reader instead of failing
    // with EAGAIN.
    if (pipe) fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK);
    return file;
}

// A write may take only part of the data: if 4096 of 10000 bytes go out, the next round starts at
// 4096 with 5904 left.
bool write_all(int file, const char* data, std::size_t size, std::size_t& written, std::string& error)
{
    written = 0;
    while (written < size) {
        const ssize_t now = write(file, data + written, size - written);
        if (now < 0 && errno == EINTR) continue;
        if (now <= 0) {
            error = now < 0 ? std::strerror(errno) : "nothing could be written";
            return false;
        }
        written += static_cast<std::size_t>(now);
    }
    return true;
}

bool cut_file(int file, std::uint64_t size)
{
    struct stat status {};
    return fstat(file, &status) == 0 && S_ISREG(status.st_mode) && ftruncate(file, static_cast<off_t>(size)) == 0;
}

bool close_file(int file, std::string& error)
{
    // Linux has released the descriptor even when close is interrupted; closing again could hit a
    // file that another thread has just opened.
    if (close(file) == 0 || errno == EINTR) return true;
    error = std::strerror(errno);
    return false;
}

bool replace_file(const std::string& from, const std::string& to)
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool names_file_of(const std::string& path, int file)
{
    struct stat named = {};
    struct stat open_file = {};
    // Device and inode together identify a file, so two different paths to it still match.
    return stat(path.c_str(), &named) == 0 && fstat(file, &open_file) == 0 && named.st_dev == open_file.st_dev &&
           named.st_ino == open_file.st_ino;
}

bool share_file(int first, int second)
{
    struct stat one = {};
    struct stat other = {};
    // Testing the first descriptor for a terminal is enough, since a match means the second is the
    // same one.
    return isatty(first) == 0 && fstat(first, &one) == 0 && fstat(second, &other) == 0 && one.st_dev == other.st_dev &&
           one.st_ino == other.st_ino;
}

void keep_stop_requests_off_this_thread()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
    // The mask belongs to the calling thread, and threads it starts afterwards inherit it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

bool stdout_is_terminal()
{
    return isatty(STDOUT_FILENO) != 0;
}

std::string error_text(int code)
{
    return std::strerror(code);
}

Console prepare_console()
{
    return stdout_is_terminal() ? Console::ansi : Console::none;
}

std::size_t console_columns()
{
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

void report_write_limits_as_errors()
{
    // The write then fails with EPIPE or EFBIG.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void watch_stop_requests()
{
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a waiting poll returns at once.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

bool stop_requested()
{
    return stop_flag;
}

void stop_completed() {}

void keep_own_console_open_at_exit() {}

int run_program(const char* program, const char* const* arguments)
{
    // posix_spawnp takes the argument vector as non-const for historical reasons.
    pid_t child;
    // The arguments must end with a null pointer. posix_spawnp returns its error number directly,
    // so any nonzero result means no child.
    if (posix_spawnp(&child, program, nullptr, nullptr, const_cast<char* const*>(arguments), environ) != 0) return -1;
    int status = 0;
    pid_t ended = 0;
    do {
        ended = waitpid(child, &status, 0);
    } while (ended < 0 && errno == EINTR);  // a stop request, handled by the caller
    if (ended != child) return -1;
    // A child ended by signal 9 gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool on_windows()
{
    return false;
}

}  // namespace host_os
