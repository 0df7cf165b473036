/*
 * Resolves HOST:PORT texts into targets and sends each datagram to all of them through one socket.
 * Names are looked up once, while parsing, so send() works with addresses alone. The Relay owns
 * the socket and counts failures per target.
 */
#include "relay.h"

#include <stdexcept>

namespace rig_tools {

bool parse_relay_target(const std::string& text, RelayTarget& target, std::string& error)
{
    // The last colon splits, so a:b:80 gives host a:b and port 80; a leading one would leave no
    // host.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        error = "'" + text + "' is not HOST:PORT";
        return false;
    }
    const std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    // Length and digits are checked first, so std::stoul never throws here: five digits make 99999
    // at most.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) < 1 || std::stoul(port) > 65535) {
        error = "'" + port + "' in '" + text + "' is not a port number from 1 to 65535";
        return false;
    }
    std::uint32_t address = 0;
    std::string reason;
    if (!host_os::resolve_ipv4(host, address, reason)) {
        error = "'" + text + "': '" + host + "' does not resolve to an IPv4 address (" + reason + ")";
        return false;
    }
    if (address == 0) {
        error = "'" + text + "': '" + host + "' is no destination";
        return false;
    }
    // Set only here, so a refused text leaves the caller's target as it was.
    target = {text, {address, static_cast<std::uint16_t>(std::stoul(port))}, 0};
    return true;
}

Relay::Relay(std::vector<RelayTarget> targets) : targets_(std::move(targets))
{
    if (targets_.empty()) return;
    host_os::SocketError error;
    sock_ = host_os::open_udp_sender(&error);
    if (sock_ == host_os::no_socket) throw std::runtime_error("cannot open a socket to relay from: " + error.reason);
}

Relay::~Relay()
{
    if (sock_ != host_os::no_socket) host_os::close_udp(sock_);
}

void Relay::send(const std::uint8_t* bytes, std::size_t length, std::FILE* report)
{
    for (RelayTarget& target : targets_) {
        std::string reason;
        if (host_os::send_to(sock_, target.endpoint, bytes, length, reason)) continue;
        // Only the step from 0 to 1 reports; the count never goes back, so a target that recovers
        // and fails again stays quiet.
        if (target.failures++ == 0)
            std::fprintf(report, "rig-monitor: cannot relay to %s (%s): %s; its later failures are only counted\n",
                         target.text.c_str(), host_os::endpoint_text(target.endpoint).c_str(), reason.c_str());
    }
}

}  // namespace rig_tools
