// Winsock first: it brings windows.h in the order it needs.
#include <winsock2.h>
#include <ws2tcpip.h>
// After Winsock.
#include <iphlpapi.h>

#include "os.h"

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Older headers lack the flag that turns on escape sequences in a console.
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace host_os {
namespace {

std::size_t page_size()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

// Whole pages only, since protection applies to a page at a time: with 4096-byte pages, 10000
// gives (10000 + 4095) / 4096 = 3 pages, 12288 bytes.
std::size_t whole_pages(std::size_t size)
{
    const std::size_t page = page_size();
    return (size + page - 1) / page * page;
}

// Reads a dotted address only; a host name makes inet_pton return 0 and this false. Port and
// address are stored in network byte order.
bool make_address(const char* address, std::uint16_t port, sockaddr_in& out)
{
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return inet_pton(AF_INET, address, &out.sin_addr) == 1;
}

bool start_winsock()
{
    // Winsock must be started before any socket call. The static runs WSAStartup once, even when
    // several threads arrive together, and keeps its result, so a failed start is not tried again.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Winsock's errors that an owner can meet, in words of our own: the
// system's own text is missing on some systems ("Unknown error").
struct ErrorWords {
    int code;
    const char* words;
};
// Searched from the top by system_message before it asks the system, so an entry here takes the
// place of the system's own text.
constexpr ErrorWords winsock_words[] = {
    {WSAEACCES, "access to the port was refused: another program holds it, or it is reserved"},
    {WSAEMSGSIZE, "the datagram is too long"},
    {WSAEADDRINUSE, "the port is in use by another program"},
    {WSAEADDRNOTAVAIL, "the address is not one of this computer's"},
    {WSAENETDOWN, "the network is down"},
    {WSAENETUNREACH, "the network cannot be reached"},
    {WSAECONNABORTED, "the connection was given up"},
    {WSAECONNRESET, "the other side closed the connection"},
    {WSAENOBUFS, "the system has no room left for the connection"},
    {WSAETIMEDOUT, "the other side did not answer in time"},
    {WSAECONNREFUSED, "nothing listens there"},
    {WSAEHOSTUNREACH, "the computer cannot be reached"},
};

// Turns a Windows or Winsock error number into one line without a closing full stop, so that
// callers can set it inside a sentence. Codes from the table carry their number in brackets, and a
// code for which the system has no text becomes the bare number.
std::string system_message(DWORD code)
{
    for (const ErrorWords& known : winsock_words)
        if (static_cast<DWORD>(known.code) == code)
            return std::string(known.words) + " (error " + std::to_string(code) + ")";
    char text[512];
    // IGNORE_INSERTS leaves placeholders such as %1 as they are; without it FormatMessage would
    // look for arguments that are not passed here. System texts end in a full stop and a line
    // break, which the loop below cuts off.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                  sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.')) --length;
    if (length == 0) return "error " + std::to_string(code);
    return std::string(text, length);
}

void set_error(SocketError* error)
{
    if (error == nullptr) return;
    // Winsock keeps its error apart from errno, and the next call may replace it, so it is read
    // before anything else.
    const int code = WSAGetLastError();
    error->reason = system_message(static_cast<DWORD>(code));
    // An exclusive hold by another program can show up as WSAEACCES instead of WSAEADDRINUSE, so
    // both count as a port in use.
    error->address_in_use = code == WSAEADDRINUSE || code == WSAEACCES;
}

// Written on the system's console event thread and read by the program's own threads, hence
// atomic. Nothing clears it again.
std::atomic<bool> stop_flag{false};
// A manual-reset event that starts unset: once stop_completed has set it, it stays set, so the
// handler does not wait even if it gets there later.
HANDLE stop_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);

// Runs on a thread that the system creates for the event. Returning TRUE marks the event as
// handled, which keeps the default handler from ending the process on Ctrl-C or Ctrl-Break.
BOOL WINAPI on_console_event(DWORD event)
{
    stop_flag = true;
    // For a closing window, logoff or shutdown the system ends the process as
    // soon as this returns: wait (within the few seconds it grants) until the
    // program has closed its files and printed its summary.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(stop_done, 4500);
    return TRUE;
}

}  // namespace

// The number is looked up among Windows and Winsock codes, so an errno value does not belong here.
std::string error_text(int code)
{
    return system_message(static_cast<DWORD>(code));
}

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

// Places the block so that its last byte touches the guard page. For 10000 bytes and 4096-byte
// pages, 16384 are committed, the last 4096 are closed, and the result lies 12288 - 10000 = 2288
// bytes into the mapping. VirtualAlloc hands the pages out zeroed.
std::uint8_t* allocate_guarded(std::size_t size)
{
    const std::size_t usable = whole_pages(size);
    void* mapping = VirtualAlloc(nullptr, usable + page_size(), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (mapping == nullptr) return nullptr;
    auto* bytes = static_cast<std::uint8_t*>(mapping);
    DWORD old_protection;
    VirtualProtect(bytes + usable, page_size(), PAGE_NOACCESS, &old_protection);
    return bytes + (usable - size);
}

void free_guarded(std::uint8_t* memory, std::size_t size)
{
    // MEM_RELEASE wants the exact address that VirtualAlloc returned and a size of 0. That address
    // is worked out from the size, which must be the one given to allocate_guarded.
    VirtualFree(memory - (whole_pages(size) - size), 0, MEM_RELEASE);
}

std::string executable_dir()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string text(path, length);
    // Cuts after the last separator of either kind and keeps it. If no path was returned, the
    // result is an empty string.
    return text.substr(0, text.find_last_of("\\/") + 1);
}

const char* library_file_name()
{
    return "tarn_motion_rig.dll";
}

UdpSocket open_udp(const char* address, std::uint16_t port, SocketError* error)
{
    sockaddr_in local{};
    if (!start_winsock() || !make_address(address, port, local)) {
        if (error != nullptr) *error = {std::string(address) + " is not an IPv4 address", false};
        return {};
    }
    const SOCKET sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock == INVALID_SOCKET) {
        set_error(error);
        return {};
    }
    // No other program may take the port while this one listens.
    const BOOL exclusive = TRUE;
    // This has to come before bind, which is where the option takes effect.
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    // Room for bursts: best effort, the system may grant less.
    const int buffer_size = 4 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer_size), sizeof buffer_size);
    if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // The reason is read before closesocket, which may replace it.
        set_error(error);
        closesocket(sock);
        return {};
    }
    // SOCKET is unsigned and Socket is signed, but both have pointer size, so the handle survives
    // the casts; INVALID_SOCKET would turn into -1, the value of no_socket.
    return UdpSocket(static_cast<Socket>(sock));
}

UdpSocket open_udp_sender(SocketError* error)
{
    const SOCKET sock = start_winsock() ? socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP) : INVALID_SOCKET;
    if (sock == INVALID_SOCKET) {
        set_error(error);
        return {};
    }
    // Besides keeping sends from waiting, this is what lets send_connected look for a refusal with
    // recv, which would otherwise block until something arrived.
    u_long non_blocking = 1;
    ioctlsocket(sock, FIONBIO, &non_blocking);
    const BOOL on = TRUE;
    // Without this option a send to a broadcast address is refused.
    setsockopt(sock, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
    return UdpSocket(static_cast<Socket>(sock));
}

std::uint16_t local_port(Socket sock)
{
    sockaddr_in local{};
    int length = sizeof local;
    // The way to learn the port after a bind to port 0. The address is zeroed first, so a failure
    // reads as port 0.
    getsockname(static_cast<SOCKET>(sock), reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

// Winsock has no call that takes several datagrams: one recvfrom each, the
// first waiting up to the timeout and the others only while more wait.
int receive_batch(Socket sock, std::uint8_t* buffers, std::size_t capacity, Datagram* datagrams, int count,
                  int timeout_ms, std::string* error)
{
    count = std::clamp(count, 1, most_in_a_batch);
    int received = 0;
    while (received < count) {
        WSAPOLLFD waiting{static_cast<SOCKET>(sock), POLLRDNORM, 0};
        // Only the first round may wait. Once one datagram is in, the timeout is 0, so the batch
        // ends as soon as the queue is empty.
        const int ready = WSAPoll(&waiting, 1, received == 0 ? timeout_ms : 0);
        if (ready == 0) break;
        sockaddr_in sender{};
        int sender_length = sizeof sender;
        // A failed poll skips recvfrom and goes through the same error handling. Each datagram is
        // written at received * capacity, so the buffers fill in order without gaps.
        int length =
            ready < 0 ? SOCKET_ERROR
                      : recvfrom(static_cast<SOCKET>(sock),
                                 reinterpret_cast<char*>(buffers + static_cast<std::size_t>(received) * capacity),
                                 static_cast<int>(capacity), 0, reinterpret_cast<sockaddr*>(&sender), &sender_length);
        if (length == SOCKET_ERROR) {
            const int code = WSAGetLastError();
            // Winsock reports a datagram larger than the buffer as an error;
            // the caller only needs to know it was too long.
            if (code == WSAEMSGSIZE) {
                // One more than fits stands for too long: with a 2048-byte buffer the length reads
                // 2049, while a datagram of exactly 2048 bytes reads 2048.
                length = static_cast<int>(capacity) + 1;
            } else if (code == WSAECONNRESET || code == WSAEWOULDBLOCK || code == WSAEINTR) {
                // An earlier send met a closed port: nothing to receive.
                break;
            } else {
                // Datagrams already taken are handed over first, since returning the error now
                // would lose them.
                if (received > 0) break;  // the failure comes again on the next call
                if (error != nullptr) *error = system_message(static_cast<DWORD>(code));
                return receive_failed;
            }
        }
        // Winsock does not stamp a datagram's arrival.
        datagrams[received++] = {length, {ntohl(sender.sin_addr.s_addr), ntohs(sender.sin_port)}, -1};
    }
    return received;
}

bool send_to(Socket sock, Endpoint destination, const void* bytes, std::size_t length, std::string& error)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(destination.port);
    to.sin_addr.s_addr = htonl(destination.address);
    const int sent = sendto(static_cast<SOCKET>(sock), static_cast<const char*>(bytes), static_cast<int>(length), 0,
                            reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent == static_cast<int>(length)) return true;
    error = sent < 0 ? system_message(static_cast<DWORD>(WSAGetLastError())) : "datagram cut short";
    return false;
}

bool connect_udp(Socket sock, Endpoint destination, std::string& error)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(destination.port);
    to.sin_addr.s_addr = htonl(destination.address);
    // No packet goes out; the socket only remembers its destination, and refusals from there can
    // then be matched to it.
    if (connect(static_cast<SOCKET>(sock), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
    error = system_message(static_cast<DWORD>(WSAGetLastError()));
    return false;
}

// A refusal can show in two places: as the error of the send itself, or after a send that worked,
// as an error waiting for the next receive. The second case still returns true, because this
// datagram did go out. A send that worked never sets nothing_listens to false, so the caller has
// to clear it beforehand.
bool send_connected(Socket sock, const void* bytes, std::size_t length, std::string& error, bool& nothing_listens)
{
    const auto refusal = [](int code) { return code == WSAECONNRESET || code == WSAECONNREFUSED; };
    const int sent = send(static_cast<SOCKET>(sock), static_cast<const char*>(bytes), static_cast<int>(length), 0);
    if (sent == static_cast<int>(length)) {
        // Windows keeps a "port unreachable" answer for the next receive.
        char peek = 0;
        // MSG_PEEK leaves a real incoming datagram in the queue. With nothing waiting, recv fails
        // with WSAEWOULDBLOCK, which is no refusal.
        if (recv(static_cast<SOCKET>(sock), &peek, 1, MSG_PEEK) == SOCKET_ERROR && refusal(WSAGetLastError()))
            nothing_listens = true;
        return true;
    }
    const int code = WSAGetLastError();
    nothing_listens = sent == SOCKET_ERROR && refusal(code);
    error = sent == SOCKET_ERROR ? system_message(static_cast<DWORD>(code)) : "datagram cut short";
    return false;
}

std::vector<std::uint32_t> broadcast_addresses()
{
    std::vector<std::uint32_t> found;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    // When the buffer is too small, the call stores the size it needs in `size` and the next round
    // allocates that much. The list can grow between two calls, so one retry may not be enough;
    // after three rounds the function gives up and returns an empty list.
    for (int attempt = 0; attempt < 3 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        status =
            GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                 nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (status != NO_ERROR) return found;
    // The entries are linked by pointers into `buffer`, so it must stay alive and unchanged during
    // the walk.
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
             unicast = unicast->Next) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(unicast->Address.lpSockaddr);
            const unsigned prefix = unicast->OnLinkPrefixLength;
            // Prefixes of 31 and 32 have no broadcast address, and a shift by 32 or more would be
            // undefined.
            if (address->sin_family != AF_INET || prefix == 0 || prefix >= 31) continue;
            // Setting all host bits gives the broadcast address: a prefix of 24 leaves 0xFF, so
            // the last byte becomes 255; a prefix of 20 leaves 0xFFF.
            const std::uint32_t host_bits = 0xFFFFFFFFu >> prefix;
            found.push_back(ntohl(address->sin_addr.s_addr) | host_bits);
        }
    }
    return found;
}

bool resolve_ipv4(const std::string& name, std::uint32_t& address, std::string& error)
{
    if (!start_winsock()) {
        error = "Winsock did not start";
        return false;
    }
    addrinfo hints{};
    // Asks for IPv4 results alone, which is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // An empty name is answered as not found without asking the resolver. On Windows getaddrinfo
    // returns Winsock error codes, so system_message can put them into words.
    const int status = name.empty() ? WSAHOST_NOT_FOUND : getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        error = system_message(static_cast<DWORD>(status));
        return false;
    }
    // Takes the first result; it must be copied before freeaddrinfo releases the list.
    address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return true;
}

void close_udp(Socket sock)
{
    closesocket(static_cast<SOCKET>(sock));
}

void prepare_listener(Socket sock)
{
    const BOOL exclusive = TRUE;
    // Call it before bind. On Windows SO_REUSEADDR would let another program bind the same port,
    // so the exclusive option is used instead.
    setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
}

int open_for_writing(const std::string& path, std::string& error, bool& created)
{
    // Binary mode stops the C runtime from turning line feeds into CR LF, and the no-inherit flag
    // keeps the file out of child processes.
    constexpr int flags = _O_WRONLY | _O_BINARY | _O_NOINHERIT;
    // Exclusive creation comes first, so `created` is true only when this call made the file. If
    // the file is there already, the second open leaves its bytes alone because it does not ask
    // for truncation.
    int file = _open(path.c_str(), flags | _O_CREAT | _O_EXCL, _S_IREAD | _S_IWRITE);
    created = file >= 0;
    if (file < 0 && errno == EEXIST) file = _open(path.c_str(), flags);
    if (file < 0) error = std::strerror(errno);
    return file;
}

// The descriptor keeps owning the handle, so the handle is not closed here. `written` grows after
// each part and is correct on failure too.
bool write_all(int file, const char* data, std::size_t size, std::size_t& written, std::string& error)
{
    // The system's own call: the C library's descriptor lock would hold up
    // the program's exit behind a writer stuck on a reader.
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(file));
    written = 0;
    while (written < size) {
        // WriteFile counts in 32 bits, so large data goes out in parts of at most 1 GiB: 2.5 GiB
        // takes at least three calls.
        const DWORD part = static_cast<DWORD>(std::min<std::size_t>(size - written, 1u << 30));
        DWORD now = 0;
        if (!WriteFile(handle, data + written, part, &now, nullptr) || now == 0) {
            error = system_message(GetLastError());
            return false;
        }
        written += now;
    }
    return true;
}

bool cut_file(int file, std::uint64_t size)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(file));
    // The type test turns pipes and consoles away, which have no length to cut.
    return GetFileType(handle) == FILE_TYPE_DISK && _chsize_s(file, static_cast<long long>(size)) == 0;
}

bool close_file(int file, std::string& error)
{
    if (_close(file) == 0) return true;
    error = std::strerror(errno);
    return false;
}

bool replace_file(const std::string& from, const std::string& to)
{
    // The first flag allows an existing target to be replaced; write-through makes the call return
    // only after the move has reached the disk.
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    // MoveFileEx does not set errno, yet callers read the reason there, so every failure is given
    // as EACCES.
    errno = EACCES;
    return false;
}

namespace {

// The volume and index that name a file on disk; false for pipes and consoles.
bool disk_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& identity)
{
    // The tests run in this order so that `identity` is filled only for a valid handle to a disk
    // file; after false it holds nothing to compare.
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK &&
           GetFileInformationByHandle(handle, &identity);
}

// The two index halves form one 64-bit number that is unique within a volume, so the serial number
// has to match as well.
bool same_identity(const BY_HANDLE_FILE_INFORMATION& one, const BY_HANDLE_FILE_INFORMATION& other)
{
    return one.dwVolumeSerialNumber == other.dwVolumeSerialNumber && one.nFileIndexHigh == other.nFileIndexHigh &&
           one.nFileIndexLow == other.nFileIndexLow;
}

}  // namespace

bool names_file_of(const std::string& path, int file)
{
    // Access 0 asks for attributes only, and sharing everything lets the open succeed while the
    // file is being written through the other descriptor. OPEN_EXISTING makes sure that the
    // question does not create a file.
    const HANDLE named = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION one{}, other{};
    const bool same = disk_identity(named, one) &&
                      disk_identity(reinterpret_cast<HANDLE>(_get_osfhandle(file)), other) && same_identity(one, other);
    // Only the handle opened here is closed; the other one still belongs to its descriptor.
    if (named != INVALID_HANDLE_VALUE) CloseHandle(named);
    return same;
}

bool share_file(int first, int second)
{
    BY_HANDLE_FILE_INFORMATION one{}, other{};
    // disk_identity is false for pipes and consoles, so two descriptors on the same pipe give
    // false here.
    return disk_identity(reinterpret_cast<HANDLE>(_get_osfhandle(first)), one) &&
           disk_identity(reinterpret_cast<HANDLE>(_get_osfhandle(second)), other) && same_identity(one, other);
}

// Console control events come on a thread of the system's own.
void keep_stop_requests_off_this_thread() {}

bool stdout_is_terminal()
{
    return _isatty(_fileno(stdout)) != 0;
}

Console prepare_console()
{
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails for a file or a pipe, which is how redirected output is told from a
    // console.
    if (output == INVALID_HANDLE_VALUE || !GetConsoleMode(output, &mode)) return Console::none;
    // The flag is added to the current mode so that the other settings stay. A console that
    // refuses it would print the sequences as text, hence plain.
    if (SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return Console::ansi;
    return Console::plain;
}

std::size_t console_columns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    // Both edges are inclusive: from column 0 to 119 is 120 columns. The visible window is
    // measured, not the scroll buffer, which can be wider.
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

// Windows sends no signal for a closed pipe; WriteFile fails with an error, which write_all
// already reports.
void report_write_limits_as_errors() {}

void watch_stop_requests()
{
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stop_requested()
{
    return stop_flag;
}

void stop_completed()
{
    // Releases on_console_event if it is waiting, after which the system may end the process at
    // once. Call it only after files are closed and the last output is written.
    SetEvent(stop_done);
}

void keep_own_console_open_at_exit()
{
    DWORD processes[2];
    DWORD mode = 0;
    // A count of 1 means that this process is alone in its console, so the window closes with it.
    // A command prompt would be counted too.
    const bool own_console = GetConsoleProcessList(processes, 2) == 1;
    // With redirected input nobody can press Enter, so no prompt is registered.
    if (!own_console || !GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) return;
    // Runs at a normal exit, whichever path leads there. Standard error is flushed first so that
    // the prompt comes after earlier messages.
    std::atexit([] {
        std::fflush(stderr);
        std::printf("\nPress Enter to close this window.");
        std::fflush(stdout);
        std::getchar();
    });
}

namespace {

// The C runtime joins spawned arguments with spaces as they are; each is
// quoted here by the rules that the child's runtime splits its command line by.
std::string quoted_argument(const std::string& argument)
{
    // Backslashes alone need no quoting, since they are special only before a quote. An empty
    // argument must be quoted, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) return argument;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character shows what they mean. Before a quote,
        // n of them become 2n + 1, the last one escaping the quote: one backslash and a quote
        // become three backslashes and a quote. Before any other character they stay as they were.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // The closing quote follows, so backslashes at the end are doubled; otherwise the last one
    // would escape it. A folder name with a space and one final backslash ends in two backslashes
    // and the quote.
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

}  // namespace

int run_program(const char* program, const char* const* arguments)
{
    std::vector<std::string> quoted;
    for (const char* const* argument = arguments; *argument != nullptr; ++argument)
        quoted.push_back(quoted_argument(*argument));
    std::vector<const char*> pointers;
    // Pointers are taken only once `quoted` is complete, since a growing vector moves its strings
    // and would leave them dangling. Both vectors outlive the spawn call.
    for (const std::string& argument : quoted) pointers.push_back(argument.c_str());
    pointers.push_back(nullptr);
    // _P_WAIT holds the calling thread until the child ends and returns its exit status. The
    // program name is passed unquoted, because it is used for the search and not split as a
    // command line.
    const intptr_t status = _spawnvp(_P_WAIT, program, pointers.data());
    return status < 0 ? -1 : static_cast<int>(status);
}

bool on_windows()
{
    return true;
}

}  // namespace host_os
