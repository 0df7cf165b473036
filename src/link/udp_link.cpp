#include "link/udp_link.h"

#include <cstdio>
#include <cstring>

namespace tarn {
namespace {

// Set once the socket library has started in this load; a failed start is
// tried again at the next reopen.
bool wsa_started = false;

}  // namespace

void close_link(RigState& state)
{
    if (state.sock != INVALID_SOCKET) {
        net::close_socket(state.sock);
        state.sock = INVALID_SOCKET;
    }
    state.socket_ready = false;
}

void open_link(RigState& state, const LinkSettings& settings)
{
    if (!settings.enabled) return;

    if (!wsa_started) {
        if (!net::startup()) return;
        wsa_started = true;
    }

    std::memset(&state.dest, 0, sizeof state.dest);
    state.dest.sin_family = AF_INET;
    state.dest.sin_port = htons(static_cast<std::uint16_t>(settings.port));
    // The update never waits: an output that takes nothing now (a terminal
    // nobody reads) goes without its line.
    if (!net::parse_ipv4(settings.host.data(), &state.dest.sin_addr)) {
        if (net::output_ready(stderr))
            std::fprintf(stderr, "Motion rig: \"%s\" is not an IPv4 address, telemetry is off\n", settings.host.data());
        return;
    }

    state.sock = net::open_udp_socket();
    if (state.sock == INVALID_SOCKET) return;
    net::set_nonblocking(state.sock);
    state.socket_ready = true;

    if (!net::output_ready(stdout)) return;
    std::printf("Motion rig: sending telemetry to %s:%d\n", settings.host.data(), settings.port);
    // The line is rare and meant to be seen at once, even when stdout is a pipe.
    std::fflush(stdout);
}

void send_packet(const RigState& state, const TelemetryPacket& packet)
{
    net::send_datagram(state.sock, &packet, sizeof packet, state.dest);
}

}  // namespace tarn
