/*
 * Turns recorded captures and CSV rows back into datagrams, handing each one to a callback as soon
 * as it is read. The capture path looks at the first four bytes to choose between the classic and
 * the block-structured format, and both then pass their frames through take_frame, which finds the
 * IPv4 packet, cuts out the UDP payload and either delivers it or counts a reason. The CSV path
 * finds columns by their header names, and read_csv_recording builds a packet from each row. A
 * callback that asks to stop ends the reading as a success, while a failure returns false with a
 * text in `error`. Readers consume their stream from where it stands, and the byte helpers check
 * no bounds, so sizes are tested before they are called.
 */
#include "recording_readers.h"

#include "wire/csv_line.h"
#include "wire/packet_fields.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>

namespace rig_tools {

namespace {

// Builds the value by shifts, so the machine's own byte order does not matter: unswapped means
// least significant byte first. The bytes 00 00 00 02 give 2 when swapped and 0x02000000 when not.
// The caller must know that four bytes are there.
std::uint32_t load32(const std::string& data, std::size_t at, bool swapped)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]))
                 << (8 * (swapped ? 3 - i : i));
    return value;
}

// Goes through unsigned char because a plain char may be signed, and a byte such as 0xC0 would
// then widen to a negative number.
unsigned byte_at(const std::string& data, std::size_t at)
{
    return static_cast<unsigned char>(data[at]);
}

unsigned be16_at(const std::string& data, std::size_t at)
{
    return byte_at(data, at) << 8 | byte_at(data, at + 1);
}

// Where the IPv4 packet of a frame starts for a link type, or npos when the
// frame carries something else.
std::size_t ipv4_start(std::uint32_t link, const std::string& frame, bool swapped)
{
    constexpr std::size_t none = std::string::npos;
    switch (link) {
        case 101:
        case 228:  // raw IP
            return 0;
        case 0:  // BSD loopback (Windows loopback captures too): the family in the capture's byte order
            return frame.size() >= 4 && load32(frame, 0, swapped) == 2 ? 4 : none;
        case 108:  // OpenBSD loopback: the family in network byte order
            return frame.size() >= 4 && load32(frame, 0, true) == 2 ? 4 : none;
        case 113:  // Linux cooked capture
            return frame.size() >= 16 && be16_at(frame, 14) == 0x0800 ? 16 : none;
        case 276:  // Linux cooked capture, version 2
            return frame.size() >= 20 && be16_at(frame, 0) == 0x0800 ? 20 : none;
        case 1: {  // Ethernet, with any number of VLAN tags
            // The type field follows two six-byte addresses. Each VLAN tag moves it four bytes on:
            // with one tag the type is at 16 and the packet starts at 18. The size is tested
            // before each read, so a frame that ends among its tags yields none.
            std::size_t type_at = 12;
            while (frame.size() >= type_at + 2 &&
                   (be16_at(frame, type_at) == 0x8100 || be16_at(frame, type_at) == 0x88A8))
                type_at += 4;
            return frame.size() >= type_at + 2 && be16_at(frame, type_at) == 0x0800 ? type_at + 2 : none;
        }
        default:
            return none;
    }
}

// The UDP payload of an IPv4 packet, bounded by the lengths the headers give
// (so link padding and trailers stay out), or why there is none.
std::string udp_payload(const std::string& frame, std::size_t ip, std::string& skipped)
{
    // Cannot wrap, since ipv4_start returns an offset only after checking that the frame reaches
    // it, or 0.
    const std::size_t available = frame.size() - ip;
    // The reason goes to `skipped` and the result is empty. Callers must judge by `skipped`, not
    // by the result, because a datagram with a UDP length of 8 has a valid empty payload.
    if (available < 20 || byte_at(frame, ip) >> 4 != 4) return skipped = "not IPv4", std::string();
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, and
    // options can raise it to 60.
    const std::size_t header = std::size_t{byte_at(frame, ip) & 0x0Fu} * 4;
    if (header < 20 || byte_at(frame, ip + 9) != 17) return skipped = "not UDP", std::string();
    // The low 13 bits are the fragment's offset and 0x2000 says that more follow. Either one means
    // the datagram is not whole here; the don't-fragment bit, 0x4000, is let through.
    const unsigned fragment = be16_at(frame, ip + 6);
    if ((fragment & 0x1FFFu) != 0 || (fragment & 0x2000u) != 0) return skipped = "IP fragments", std::string();
    const std::size_t total = be16_at(frame, ip + 2);
    // Must come before the UDP length is read: it proves that the eight UDP header bytes lie
    // inside the frame, even after a long IP header.
    if (total < header + 8 || total > available) return skipped = "cut short", std::string();
    const std::size_t udp_length = be16_at(frame, ip + header + 4);
    if (udp_length < 8 || udp_length > total - header) return skipped = "cut short", std::string();
    // For a 60-byte Ethernet frame with the packet at 14, 46 bytes are available. A total of 33
    // and a UDP length of 13 give a 5-byte payload, and the 13 bytes of padding behind it are left
    // out.
    return frame.substr(ip + header + 8, udp_length - 8);
}

// ADDRESS:PORT of a UDP datagram's sender, once udp_payload took it.
std::string udp_source(const std::string& frame, std::size_t ip)
{
    // The header length is worked out again because options move the UDP header, whose first two
    // bytes are the source port. The bounds rest on the checks udp_payload made.
    const std::size_t header = std::size_t{byte_at(frame, ip) & 0x0Fu} * 4;
    std::string text;
    for (std::size_t i = 0; i < 4; ++i) text += std::to_string(byte_at(frame, ip + 12 + i)) + (i < 3 ? "." : ":");
    return text + std::to_string(be16_at(frame, ip + header));
}

}  // namespace

namespace {

// Must list the same link types as the cases of ipv4_start. One added only there would still be
// turned away, by read_pcap for the whole file and by take_frame for each frame.
const std::uint32_t known_links[] = {0, 1, 101, 108, 113, 228, 276};

bool known_link(std::uint32_t link)
{
    return std::find(std::begin(known_links), std::end(known_links), link) != std::end(known_links);
}

// One captured frame: its telemetry datagram (or UDP payload) is taken, or
// the reason it is not is counted. False when `take` asks to stop.
bool take_frame(std::uint32_t link, bool swapped, const std::string& frame, std::uint64_t original, double stamp,
                bool stamped, const TakeDatagram& take, PcapReport& report)
{
    // An empty `skipped` means the frame is still good. Each check runs only while it is, so the
    // first reason found is the one counted.
    std::string skipped;
    std::string payload;
    std::size_t ip = std::string::npos;
    // `original` is the length on the wire. A frame stored shorter than that is refused before its
    // headers are looked at.
    if (original > frame.size()) {
        skipped = "cut short by the capture's snap length";
    } else if (!known_link(link)) {
        skipped = "of link type " + std::to_string(link);
    } else {
        ip = ipv4_start(link, frame, swapped);
        if (ip == std::string::npos)
            skipped = "not IPv4";
        else
            payload = udp_payload(frame, ip, skipped);
    }
    if (skipped.empty() && !report.every_payload &&
        !rig_wire::datagram_problem(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()).empty())
        skipped = "not telemetry";
    if (!skipped.empty()) {
        // A skipped frame returns true so that reading goes on; only `take` itself can end it.
        ++report.skipped[skipped];
        return true;
    }
    // `ip` is a real offset here, since any path that left it at npos also set a reason.
    return take({stamp, std::move(payload), udp_source(frame, ip), stamped});
}

// No block or record is longer than this: a larger length is a broken file.
constexpr std::uint32_t longest_block = 1u << 20;

unsigned load16(const std::string& data, std::size_t at, bool swapped)
{
    return swapped ? be16_at(data, at) : (byte_at(data, at) | byte_at(data, at + 1) << 8);
}

// The pcapng form (Wireshark's own): sections of interface descriptions and
// packet blocks, each section in its own byte order and each interface with
// its own link type and time resolution. `start` holds the first four bytes.
bool read_pcapng(std::istream& in, std::string start, const TakeDatagram& take, PcapReport& report, std::string& error)
{
    // Packets name an interface by its position among the descriptions of their section, so the
    // order of the vector matters.
    struct Interface {
        std::uint32_t link;
        double resolution;  // seconds per time stamp unit
    };
    std::vector<Interface> interfaces;
    bool swapped = false;
    std::string head = std::move(start);
    // `head` gathers the first 12 bytes of a block. On the first pass four are already in it, so 8
    // are wanted; later passes start empty and want 12.
    for (bool first = true;; first = false) {
        // Type, length, and for a section header its byte-order mark.
        const std::size_t wanted = 12 - head.size();
        std::string more(wanted, '\0');
        in.read(more.data(), static_cast<std::streamsize>(wanted));
        // Only the bytes that arrived are kept, so the size tells a clean end between blocks (0)
        // from a block cut in its head (1 to 11).
        head += more.substr(0, static_cast<std::size_t>(in.gcount()));
        if (head.empty()) break;
        if (head.size() < 12) {
            report.cut_at_end = true;
            break;
        }
        // This type reads the same in both byte orders, so it can be recognised before the
        // section's order is known.
        const bool section = load32(head, 0, false) == 0x0A0D0D0Au;
        if (first && !section) {
            error = "is not a pcapng capture file";
            return false;
        }
        if (section) {
            const std::uint32_t order = load32(head, 8, false);
            if (order != 0x1A2B3C4Du && order != 0x4D3C2B1Au) {
                error = "has a pcapng section of unknown byte order";
                return false;
            }
            // Set before the type and length below are decoded, as a new section may use the other
            // order. Interface numbers start again with it, so the old descriptions go.
            swapped = order == 0x4D3C2B1Au;
            interfaces.clear();
        }
        const std::uint32_t type = load32(head, 0, swapped);
        const std::uint32_t length = load32(head, 4, swapped);
        // The length counts the type, both copies of itself and the body, so 12 is the least. With
        // a bad one the next block cannot be found: reading ends as for a cut file, and what was
        // taken stands.
        if (length < 12 || length % 4 != 0) {
            report.cut_at_end = true;
            break;
        }
        // Any block size the format allows: one longer than any datagram's
        // (a custom block, a file's keys) is passed over unread.
        if (length > longest_block) {
            // Twelve bytes of the block are already in `head`, so only the rest is passed over.
            // Nothing is allocated for it, whatever length the block claims.
            in.ignore(static_cast<std::streamsize>(length - 12));
            if (static_cast<std::uint32_t>(in.gcount()) < length - 12) {
                report.cut_at_end = true;
                break;
            }
            ++report.skipped["blocks longer than any datagram's (over 1 MB), passed over"];
            head.clear();
            continue;
        }
        // The last four bytes of `head` already belong to the body. For a length of 32, the body
        // is sized to 24, 20 bytes are read behind those four, and dropping the trailing length
        // leaves 20.
        std::string body = head.substr(8);
        body.resize(length - 8);
        in.read(body.data() + 4, static_cast<std::streamsize>(length - 12));
        if (static_cast<std::uint32_t>(in.gcount()) < length - 12) {
            report.cut_at_end = true;
            break;
        }
        body.resize(length - 12);  // the trailing copy of the length goes
        head.clear();
        if (type == 1 && body.size() >= 8) {  // an interface description
            // Microseconds hold unless an option below gives another resolution.
            Interface interface {
                static_cast<std::uint32_t>(load16(body, 0, swapped)), 1e-6
            };
            for (std::size_t at = 8; at + 4 <= body.size();) {
                const unsigned code = load16(body, at, swapped), size = load16(body, at + 2, swapped);
                // An option running past the block ends the list, but the interface is still added
                // with what was read, so that later interface numbers stay right.
                if (code == 0 || at + 4 + size > body.size()) break;
                if (code == 9 && size >= 1) {  // if_tsresol: a power of ten, or of two with the high bit
                    const unsigned value = byte_at(body, at + 4);
                    // A value of 9 gives 1e-9 seconds per unit; 0x8A has the high bit set and
                    // gives 2 to the power of -10.
                    interface.resolution = (value & 0x80u) != 0 ? std::ldexp(1.0, -static_cast<int>(value & 0x7Fu))
                                                                : std::pow(10.0, -static_cast<double>(value));
                }
                // Values are padded to four bytes: a size of 1 moves on by 4 + 4 = 8.
                at += 4 + (size + 3) / 4 * 4;
            }
            interfaces.push_back(interface);
        } else if (type == 6 && body.size() >= 20) {  // an enhanced packet
            const std::uint32_t index = load32(body, 0, swapped);
            const std::uint32_t captured = load32(body, 12, swapped);
            // The block is at least 20 bytes here, so the subtraction cannot wrap. The block has
            // been read whole, so the next one can follow.
            if (index >= interfaces.size() || captured > body.size() - 20) {
                ++report.skipped["of no interface described before, or longer than its block"];
                continue;
            }
            // The time comes as two 32-bit halves, the high one first; it is widened before the
            // shift so that no bits are lost.
            const double units = static_cast<double>(static_cast<std::uint64_t>(load32(body, 4, swapped)) << 32 |
                                                     load32(body, 8, swapped));
            if (!take_frame(interfaces[index].link, swapped, body.substr(20, captured), load32(body, 16, swapped),
                            units * interfaces[index].resolution, true, take, report))
                break;
        } else if (type == 3 && body.size() >= 4 && !interfaces.empty()) {  // a simple packet, on interface 0
            // This block gives only the original length. Taking the smaller size drops padding, 61
            // of 64 bytes for instance, and when the original is larger take_frame counts the
            // frame as cut short.
            const std::uint32_t original = load32(body, 0, swapped);
            const std::string frame = body.substr(4, std::min<std::size_t>(original, body.size() - 4));
            if (!take_frame(interfaces[0].link, swapped, frame, original, 0.0, false, take, report)) break;
        }
    }
    // Reaching the end of the file sets other flags; bad() is a real read error, so a cut file
    // still counts as read.
    if (in.bad()) {
        error = "cannot be read to its end";
        return false;
    }
    return true;
}

}  // namespace

bool read_pcap(std::istream& in, const TakeDatagram& take, PcapReport& report, std::string& error)
{
    std::string header(4, '\0');
    in.read(header.data(), 4);
    if (in.gcount() < 4) {
        error = "is not a capture file (too short)";
        return false;
    }
    if (load32(header, 0, false) == 0x0A0D0D0Au) return read_pcapng(in, header, take, report, error);
    header.resize(24);
    in.read(header.data() + 4, 20);
    if (in.gcount() < 20) {
        error = "is not a capture file (too short)";
        return false;
    }
    const std::uint32_t magic = load32(header, 0, false);
    // The magic is decoded least significant byte first, so `swapped` tells that the file is most
    // significant byte first, whatever machine reads it.
    const bool swapped = magic == 0xD4C3B2A1u || magic == 0x4D3CB2A1u;
    const bool nanoseconds = magic == 0xA1B23C4Du || magic == 0x4D3CB2A1u;
    if (!swapped && !nanoseconds && magic != 0xA1B2C3D4u) {
        error = "is not a pcap or pcapng capture file";
        return false;
    }
    // One link type holds for the whole file, so an unknown one refuses it at once. In the pcapng
    // form interfaces differ, and only the affected packets are skipped.
    const std::uint32_t link = load32(header, 20, swapped);
    if (!known_link(link)) {
        error = "has link type " + std::to_string(link) + "; raw IP, Ethernet, loopback or Linux cooked is needed";
        return false;
    }
    std::string record(16, '\0');
    std::string frame;
    // The loop goes by the bytes that arrived, not by the stream's state: none is a clean end, 1
    // to 15 is a record header cut short.
    while (in.read(record.data(), 16), in.gcount() > 0) {
        if (in.gcount() < 16) {
            report.cut_at_end = true;
            break;
        }
        // Seconds plus a fraction in the unit the magic chose: 5 and 250000 give 5.25 in a
        // microsecond file.
        const double stamp = load32(record, 0, swapped) + load32(record, 4, swapped) / (nanoseconds ? 1e9 : 1e6);
        const std::uint32_t included = load32(record, 8, swapped);
        // Checked before the frame is resized, so a wild length cannot claim up to 4 GB of memory.
        if (included > longest_block) {
            in.ignore(included);
            if (static_cast<std::uint32_t>(in.gcount()) < included) {
                report.cut_at_end = true;
                break;
            }
            ++report.skipped["records longer than any datagram's (over 1 MB), passed over"];
            continue;
        }
        frame.resize(included);
        in.read(frame.data(), included);
        if (static_cast<std::uint32_t>(in.gcount()) < included) {
            report.cut_at_end = true;
            break;
        }
        if (!take_frame(link, swapped, frame, load32(record, 12, swapped), stamp, true, take, report)) break;
    }
    if (in.bad()) {
        error = "cannot be read to its end";
        return false;
    }
    return true;
}

namespace {

// `none` means the end with nothing read; a blank line is `line` with an empty text.
enum class LineRead { line, none, too_long };

// One line without its end, of at most longest_csv_line characters; `ended`
// tells whether a line break ended it.
LineRead read_line(std::istream& in, std::string& line, bool& ended)
{
    line.clear();
    ended = false;
    std::streambuf& buffer = *in.rdbuf();
    for (;;) {
        // Kept in the wider type the buffer returns, so that a byte of 0xFF is not mistaken for
        // the end.
        const auto c = buffer.sbumpc();
        if (c == std::char_traits<char>::eof()) return line.empty() ? LineRead::none : LineRead::line;
        if (c == '\n') {
            ended = true;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return LineRead::line;
        }
        // Tested before the character is added, so exactly the limit is still accepted. The rest
        // of the line stays unread, so a caller must not take the next read for a new line.
        if (line.size() == longest_csv_line) return LineRead::too_long;
        line.push_back(static_cast<char>(c));
    }
}

std::string too_long(int number)
{
    return "has a line longer than any recording's row can be on line " + std::to_string(number) + " (over " +
           std::to_string(longest_csv_line / 1024) + " KB)";
}

}  // namespace

bool read_csv_columns(std::istream& in, const std::vector<std::string>& columns,
                      const std::function<bool(const CsvRow&, std::string&)>& take, std::string& error, int& cut_line,
                      const std::vector<std::string>& optional)
{
    cut_line = 0;
    std::string line;
    bool ended = false;
    const LineRead first = read_line(in, line, ended);
    if (first == LineRead::too_long) {
        error = too_long(1);
        return false;
    }
    if (first == LineRead::none) {
        error = "is empty";
        return false;
    }
    // A spreadsheet that saved the file may have put a byte order mark first.
    if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    std::vector<std::string> header;
    rig_wire::split_csv_line(line, header);
    // Holds, for each cell to hand over, its index in the file's rows: the required columns first,
    // then the optional ones. The file may therefore order its columns freely and hold others.
    std::vector<std::size_t> wanted;
    for (const std::string& name : columns) {
        std::size_t index = 0;
        while (index < header.size() && header[index] != name) ++index;
        if (index == header.size()) {
            error = "has no column " + name + " (is it a rig-monitor --csv recording?)";
            return false;
        }
        wanted.push_back(index);
    }
    // One past the last header cell, which is also what the search below gives for a name it does
    // not find.
    const std::size_t absent = header.size();  // where an optional column is missing
    for (const std::string& name : optional)
        wanted.push_back(static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin()));
    const std::size_t required = columns.size();
    CsvRow row;
    std::vector<std::string> cells;
    for (int number = 2;; ++number) {
        const LineRead read = read_line(in, line, ended);
        if (read == LineRead::none) break;
        if (read == LineRead::too_long) {
            error = too_long(number);
            return false;
        }
        if (line.empty()) continue;
        rig_wire::split_csv_line(line, cells);
        row.line = number;
        row.cells.resize(wanted.size());
        bool whole = true;
        for (std::size_t k = 0; k < wanted.size() && whole; ++k) {
            // Tested by itself because a row with more cells than the header would have a cell at
            // `absent`, which must not pass for the optional column.
            const bool missing = k >= required && wanted[k] == absent;
            whole = missing || wanted[k] < cells.size();
            if (whole) row.cells[k] = missing ? std::string() : cells[wanted[k]];
        }
        // An empty `error` after a refusal means stop, so the text must be empty on entry for a
        // callback that returns false without setting it.
        if (whole && take(row, error)) continue;
        if (whole && error.empty()) break;  // `take` asked to stop
        // Only a line without a line break is forgiven, and only the last can lack one. Its reason
        // is cleared because the recording as a whole counts as read.
        if (!ended) {                       // the last line, cut short
            cut_line = number;
            error.clear();
            break;
        }
        if (!whole) error = "has too few values on line " + std::to_string(number);
        return false;
    }
    if (in.bad()) {
        error = "cannot be read to its end";
        return false;
    }
    return true;
}

std::string read_row_fields(const std::vector<const rig_wire::PacketField*>& fields, const CsvRow& row,
                            tarn::TelemetryPacket& packet)
{
    // Each field is written straight into the packet's bytes. Cell i must belong to field i, and
    // there must be at least as many cells as fields.
    auto* bytes = reinterpret_cast<std::uint8_t*>(&packet);
    const std::string line = std::to_string(row.line);
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!rig_wire::parse_field_text(*fields[i], row.cells[i], bytes))
            return "has a bad " + fields[i]->name + " on line " + line + " ('" + rig_wire::visible(row.cells[i], 20) +
                   "')";
    // Checked apart from the parsing, since a time that is infinite or not a number could not be
    // placed on a replay's timeline.
    if (!std::isfinite(packet.time)) return "has a time that is not a number on line " + line;
    const std::string problem = rig_wire::datagram_problem(bytes, sizeof packet);
    if (!problem.empty()) return "has a row on line " + line + " that is no telemetry datagram (" + problem + ")";
    return {};
}

bool read_csv_recording(std::istream& in, const TakeDatagram& take, std::string& error, int& cut_line)
{
    std::vector<const rig_wire::PacketField*> fields;
    std::vector<std::string> names;
    // Both lists are filled in step, which gives read_row_fields its matching order of cells and
    // fields.
    for (const auto& field : rig_wire::packet_fields()) {
        fields.push_back(&field);
        names.push_back(field.name);
    }
    return read_csv_columns(
        in, names,
        [&](const CsvRow& row, std::string& problem) {
            tarn::TelemetryPacket packet{};
            // Set before the columns are read, as the telemetry check runs on the finished packet;
            // bytes that no column fills stay zero.
            packet.magic = tarn::packet_magic;
            problem = read_row_fields(fields, row, packet);
            if (!problem.empty()) return false;
            // `problem` is empty by now, so a false from `take` stops the reading and does not
            // refuse the file. "sender" is the one optional column, hence the last cell; `stamped`
            // stays false because the time is the sender's own clock.
            return take(
                {packet.time, std::string(reinterpret_cast<const char*>(&packet), sizeof packet), row.cells.back()});
        },
        error, cut_line, {"sender"});
}

// Reads the header and the first row that is not blank from the stream, so a caller that also
// replays it must go back to the start first.
std::optional<float> recorded_full_scale(std::istream& in)
{
    std::string line;
    bool ended = false;
    std::vector<std::string> header, cells;
    if (read_line(in, line, ended) != LineRead::line) return std::nullopt;
    if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    rig_wire::split_csv_line(line, header);
    const auto column = std::find(header.begin(), header.end(), "bridge_g") - header.begin();
    while (read_line(in, line, ended) == LineRead::line && line.empty()) {
    }
    rig_wire::split_csv_line(line, cells);
    float g = 0;
    // Written as a negated range so that a value that is not a number, which fails both
    // comparisons, is refused too.
    if (static_cast<std::size_t>(column) >= cells.size() || !rig_wire::parse_real(cells[column], g) ||
        !(g > 0 && g <= 10))
        return std::nullopt;
    return g;
}

}  // namespace rig_tools
