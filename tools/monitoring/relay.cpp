/*
 * Parses the relay targets and sends datagrams to them over one shared UDP socket. A target with
 * the unchanged layout gets the received bytes through relay(); the others get a converted form
 * through bridge() or a rest form through park(). All three go through send(), which keeps each
 * target's counts and its first failure. There is no locking here, so calls that send or read the
 * counts must not overlap.
 */
#include "relay.h"

#include <algorithm>
#include <stdexcept>

namespace rig_tools {

// Writes target only on success and error only on failure. The name lookup comes after the checks
// of the text, so a malformed target is refused without it.
bool parse_relay_target(const std::string& text, RelayTarget& target, std::string& error, bool layouts_allowed)
{
    std::string rest = text;
    Layout layout = Layout::unchanged;
    // Two colons or more mean a layout prefix: "sled:rig:5300" gives the name "sled" and leaves
    // "rig:5300", while "rig:5300" alone stays unchanged.
    if (std::count(text.begin(), text.end(), ':') >= 2) {
        const std::string name = text.substr(0, text.find(':'));
        if (!layouts_allowed) {
            error = "'" + text + "': a layout such as '" + name +
                    ":' is for rig-monitor --forward; here the datagrams go out as they are, to HOST:PORT";
            return false;
        }
        if (!parse_layout(name, layout)) {
            error = "'" + text + "': '" + name + "' is no layout (sled, dash or outsim)";
            return false;
        }
        rest = text.substr(name.size() + 1);
    }
    // The last colon separates the port. A colon at position 0 means an empty host, as in
    // "sled::5300", and is refused.
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        error = "'" + text + "' is not " + (layouts_allowed ? "[LAYOUT:]HOST:PORT" : "HOST:PORT");
        return false;
    }
    const std::string host = rest.substr(0, colon);
    const std::string port_text = rest.substr(colon + 1);
    std::uint16_t port = 0;
    if (!host_os::parse_port(port_text, port) || port == 0) {
        error = "'" + port_text + "' in '" + text + "' is not a port number from 1 to 65535";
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
    // Starts from a fresh target, so counts and failures from an earlier use do not carry over;
    // text keeps the layout prefix for messages.
    target = RelayTarget{};
    target.text = text;
    target.endpoint = {address, port};
    target.layout = layout;
    return true;
}

bool comes_back(host_os::Endpoint target, host_os::Endpoint listening)
{
    if (target.port != listening.port) return false;
    // The netmask is not known here, so any address ending in 255 is taken for a broadcast.
    const bool broadcast = (target.address & 0xFFu) == 0xFFu;
    const bool loopback = target.address >> 24 == 127;
    return target.address == listening.address || target.address == 0 || broadcast ||
           (listening.address == 0 && loopback);
}

Relay::Relay(std::vector<RelayTarget> targets) : targets_(std::move(targets))
{
    // Without targets no socket is needed, as the sending loops then have nothing to go through.
    if (targets_.empty()) return;
    host_os::SocketError error;
    sock_ = host_os::open_udp_sender(&error);
    if (sock_ == host_os::no_socket) throw std::runtime_error("cannot open a socket to relay from: " + error.reason);
}

Relay::~Relay()
{
    if (sock_ != host_os::no_socket) host_os::close_udp(sock_);
}

void Relay::send(RelayTarget& target, const std::uint8_t* bytes, std::size_t length, std::FILE* report)
{
    std::string reason;
    if (host_os::send_to(sock_, target.endpoint, bytes, length, reason)) {
        ++target.sent;
        return;
    }
    // Only a target's first failure is printed and its reason kept. A later success does not reset
    // the count, so a target that fails on and off does not flood the report.
    if (target.failures++ == 0) {
        target.first_failure = reason;
        std::fprintf(report, "rig-monitor: cannot relay to %s (%s): %s; its later failures are only counted\n",
                     target.text.c_str(), host_os::endpoint_text(target.endpoint).c_str(), reason.c_str());
    }
}

// Continues a sentence about the datagrams sent, hence the leading comma: 3 failures give ", 3
// could not be (reason)", and none give an empty text.
std::string target_problem(const RelayTarget& target)
{
    if (target.failures == 0) return "";
    return ", " + std::to_string(target.failures) + " could not be (" + target.first_failure + ")";
}

void Relay::relay(const std::uint8_t* bytes, std::size_t length, std::FILE* report)
{
    for (RelayTarget& target : targets_)
        if (target.layout == Layout::unchanged) send(target, bytes, length, report);
}

void Relay::bridge(const tarn::TelemetryPacket& packet, const BridgeFrame& frame, std::FILE* report)
{
    for (RelayTarget& target : targets_) {
        if (target.layout == Layout::unchanged) continue;
        // Converted separately for each target, since layouts may differ; all share the frame's
        // stamp.
        const LayoutDatagram converted = convert(target.layout, packet, frame);
        send(target, converted.bytes.data(), converted.size, report);
    }
}

void Relay::park(double seconds, int copies, std::FILE* report)
{
    constexpr double millisecond = 0.001;
    // Copies form the outer loop, so every bridge target gets its first rest form before any gets
    // a second. From 12.0 seconds, 3 copies carry 12.000, 12.001 and 12.002, so the next stamp the
    // caller sends has to be later than the last of these.
    for (int copy = 0; copy < copies; ++copy)
        for (RelayTarget& target : targets_) {
            if (target.layout == Layout::unchanged) continue;
            const LayoutDatagram rest = rest_form(target.layout, seconds + copy * millisecond);
            send(target, rest.bytes.data(), rest.size, report);
        }
}

// False without targets, as is has_plain_targets(); with mixed layouts both are true.
bool Relay::has_bridges() const
{
    return std::any_of(targets_.begin(), targets_.end(),
                       [](const RelayTarget& target) { return target.layout != Layout::unchanged; });
}

bool Relay::has_plain_targets() const
{
    return std::any_of(targets_.begin(), targets_.end(),
                       [](const RelayTarget& target) { return target.layout == Layout::unchanged; });
}

}  // namespace rig_tools
