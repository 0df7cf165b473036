/*
 * Turns target text from the user into resolved endpoints, opens one connected UDP socket for each
 * target and sends datagrams through them. parse_relay_target fills the RelayTarget values that
 * the Relay constructor takes. relay serves the targets whose layout is unchanged, bridge and park
 * serve the others, and all three go through send. There each target's counters are updated and
 * its first trouble of each kind is reported; target_problem later words those counters. targets_
 * and sockets_ share one index, so they must keep the same order and length.
 */
#include "relay.h"

#include "quoted.h"

#include <algorithm>
#include <stdexcept>

namespace rig_tools {

// The shape of the text and the port are checked before the name is resolved, so a malformed text
// costs no lookup. `target` is written only after the last check and stays as it was on failure.
bool parse_relay_target(const std::string& text, RelayTarget& target, std::string& error, bool layouts_allowed)
{
    if (text.find('[') != std::string::npos) {
        error = quoted(text) + ": IPv6 addresses are not supported: give an IPv4 address (such as 127.0.0.1) or a name";
        return false;
    }
    std::string rest = text;
    Layout layout = Layout::unchanged;
    if (std::count(text.begin(), text.end(), ':') >= 2) {
        const std::string name = text.substr(0, text.find(':'));
        if (!layouts_allowed) {
            error = quoted(text) + ": a layout such as " + quoted(name + ":") +
                    " is for rig-monitor --forward; here the datagrams go out as they are, to HOST:PORT";
            return false;
        }
        if (!parse_layout(name, layout)) {
            error = quoted(text) + ": " + quoted(name) + " is no layout (sled, dash or outsim)";
            return false;
        }
        rest = text.substr(name.size() + 1);
    }
    // The last colon sets off the port; at position 0 it would leave the host empty.
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        error = quoted(text) + " is not " + (layouts_allowed ? "[LAYOUT:]HOST:PORT" : "HOST:PORT");
        return false;
    }
    const std::string host = rest.substr(0, colon);
    const std::string port_text = rest.substr(colon + 1);
    std::uint16_t port = 0;
    if (!host_os::parse_port(port_text, port) || port == 0) {
        error = quoted(port_text) + " in " + quoted(text) + " is not a port number from 1 to 65535";
        return false;
    }
    std::uint32_t address = 0;
    std::string reason;
    if (!host_os::resolve_ipv4(host, address, reason)) {
        error = quoted(text) + ": " + quoted(host) + " does not resolve to an IPv4 address (" + reason + ")";
        return false;
    }
    if (address == 0) {
        error = quoted(text) + ": " + quoted(host) + " is no destination";
        return false;
    }
    // Starting from a fresh value clears the counters and failure text that a reused `target` may
    // still carry.
    target = RelayTarget{};
    target.text = text;
    target.endpoint = {address, port};
    target.layout = layout;
    return true;
}

bool comes_back(host_os::Endpoint target, host_os::Endpoint listening, const std::vector<std::uint32_t>& broadcasts)
{
    if (target.port != listening.port) return false;
    // A host's address can end in 255 on a network wider than 256
    // addresses, and a narrower network's broadcast ends otherwise: only the
    // networks themselves tell.
    const bool broadcast = target.address == 0xFFFFFFFFu || target.address == 0x7FFFFFFFu ||
                           std::find(broadcasts.begin(), broadcasts.end(), target.address) != broadcasts.end();
    const bool loopback = target.address >> 24 == 127;
    return target.address == listening.address || target.address == 0 || broadcast ||
           (listening.address == 0 && loopback);
}

// A throw part-way ends construction, so no Relay exists with fewer sockets than targets.
Relay::Relay(std::vector<RelayTarget> targets) : targets_(std::move(targets))
{
    for (const RelayTarget& target : targets_) {
        host_os::SocketError error;
        host_os::UdpSocket sock = host_os::open_udp_sender(&error);
        if (!sock) throw std::runtime_error("cannot open a socket to relay from: " + error.reason);
        std::string reason;
        // Connecting fixes the destination, so send passes no address, and lets the system report
        // a "port unreachable" answer on this very socket.
        if (!host_os::connect_udp(sock.get(), target.endpoint, reason))
            throw std::runtime_error("cannot relay to " + target.text + ": " + reason);
        sockets_.push_back(std::move(sock));
    }
}

void Relay::send(std::size_t index, const std::uint8_t* bytes, std::size_t length, ConsoleOutput& report)
{
    RelayTarget& target = targets_[index];
    std::string reason;
    bool nothing_listens = false;
    // The two results are handled apart: when both are true, `unheard` and `sent` both go up in
    // the one call.
    const bool sent = host_os::send_connected(sockets_[index].get(), bytes, length, reason, nothing_listens);
    if (nothing_listens && target.unheard++ == 0)
        report.print(
            "rig-monitor: nothing listens at %s (the system answered \"port unreachable\"): is the rig "
            "software running, and listening on port %u?\n",
            target.text.c_str(), target.endpoint.port);
    if (sent) {
        ++target.sent;
        return;
    }
    // Nothing listening is told and counted as such, not as a failure too.
    if (nothing_listens) return;
    // Only the first failure's reason is kept, for the line here and for target_problem; a later
    // failure with another reason shows in the count alone.
    if (target.failures++ == 0) {
        target.first_failure = reason;
        report.print("rig-monitor: cannot relay to %s (%s): %s; its later failures are only counted\n",
                     target.text.c_str(), host_os::endpoint_text(target.endpoint).c_str(), reason.c_str());
    }
}

void Relay::relay(const std::uint8_t* bytes, std::size_t length, ConsoleOutput& report)
{
    for (std::size_t i = 0; i < targets_.size(); ++i)
        if (targets_[i].layout == Layout::unchanged) send(i, bytes, length, report);
}

void Relay::bridge(const tarn::TelemetryPacket& packet, const BridgeFrame& frame, ConsoleOutput& report)
{
    for (std::size_t i = 0; i < targets_.size(); ++i) {
        if (targets_[i].layout == Layout::unchanged) continue;
        // Converted anew for each target, even when two share a layout; only the first `size`
        // bytes of the buffer are sent.
        const LayoutDatagram converted = convert(targets_[i].layout, packet, frame);
        send(i, converted.bytes.data(), converted.size, report);
    }
}

void Relay::park(std::uint32_t stamp, int copies, ConsoleOutput& report)
{
    // Every bridge target gets one copy before any gets its second. With a stamp of 1000 and three
    // copies the stamps are 1000, 1001 and 1002; the sum is unsigned, so after 4294967295 comes 0.
    // A count of zero or less sends nothing.
    for (int copy = 0; copy < copies; ++copy)
        for (std::size_t i = 0; i < targets_.size(); ++i) {
            if (targets_[i].layout == Layout::unchanged) continue;
            const LayoutDatagram rest = rest_form(targets_[i].layout, stamp + static_cast<std::uint32_t>(copy));
            send(i, rest.bytes.data(), rest.size, report);
        }
}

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

std::string target_problem(const RelayTarget& target)
{
    // Each part opens with "; " because the summary appends this text straight after the number of
    // datagrams sent. Both parts appear when a target had both kinds of trouble.
    std::string problem;
    if (target.unheard > 0)
        problem += "; nothing listened there: the system answered \"port unreachable\" " +
                   std::to_string(target.unheard) + (target.unheard == 1 ? " time" : " times");
    if (target.failures > 0)
        problem += "; " + std::to_string(target.failures) + " could not be sent (" + target.first_failure + ")";
    return problem;
}

}  // namespace rig_tools
