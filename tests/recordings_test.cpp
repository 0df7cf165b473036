// Recordings written and read back: the capture reader, CSV recordings and
// the replay's pacing.
#include "recordings/recording_readers.h"
#include "recordings/replay_pacing.h"
#include "recordings/session_recordings.h"
#include "support.h"
#include "web/session_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// What a reader hands on, collected.
rig_tools::TakeDatagram into(std::vector<rig_tools::RecordedDatagram>& datagrams)
{
    // The callback keeps a reference, so the vector must outlive the read. Returning true asks the
    // reader to go on; StopsReadingWhenAsked covers the other answer.
    return [&datagrams](rig_tools::RecordedDatagram&& datagram) {
        datagrams.push_back(std::move(datagram));
        return true;
    };
}

namespace capture {

// Lowest byte first, whatever the machine's own order: 0xA1B2C3D4 becomes D4 C3 B2 A1. The capture
// file headers built below use this order.
std::string le32(std::uint32_t value)
{
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
    return out;
}

// Highest byte first, the order of network headers: 0x0800 becomes 08 00.
std::string be16(unsigned value)
{
    return {static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
}

// An IPv4 UDP packet; `header_words` and `fragment` as the IP header gives them.
std::string ipv4_udp(const std::string& payload, unsigned header_words = 5, unsigned fragment = 0)
{
    // A header_words below 5 still gets the full 20 bytes, so that only the length field is wrong
    // and not the layout. With 6 the header is 24 bytes, its last four being zero options.
    const std::size_t header = std::size_t{std::max(header_words, 5u)} * 4;
    std::string ip(header, '\0');
    // The high half of the byte is the IP version, the low half the header length in words: 5
    // gives 0x45.
    ip[0] = static_cast<char>(0x40 | header_words);
    // The total length counts the IP header, the 8 bytes of UDP header and the payload. It is what
    // lets a reader tell the datagram's end from padding or a trailer added behind it.
    ip.replace(2, 2, be16(static_cast<unsigned>(header + 8 + payload.size())));
    ip.replace(6, 2, be16(fragment));
    ip[8] = 64;
    // Protocol 17 is UDP. Both checksums stay zero, so these packets suit only a reader that does
    // not insist on the IP header's checksum.
    ip[9] = 17;
    return ip + be16(20790) + be16(20790) + be16(static_cast<unsigned>(8 + payload.size())) + be16(0) + payload;
}

std::string ethernet(const std::string& ip, const std::string& tags = "")
{
    // Twelve bytes stand for the two hardware addresses. Tags go between them and the IPv4 type
    // 0x0800, where VLAN tags sit in a real frame.
    return std::string(12, '\x02') + tags + be16(0x0800) + ip;
}

// A classic pcap record: seconds, microseconds, bytes included, original length, then the frame.
// Zero for either length means the frame's true size; another value makes the header claim
// something the frame does not bear out, as the snap length and overlong record cases need.
std::string record(const std::string& frame, std::uint32_t original = 0, std::uint32_t included = 0)
{
    const auto size = static_cast<std::uint32_t>(frame.size());
    return le32(1) + le32(0) + le32(included != 0 ? included : size) + le32(original != 0 ? original : size) + frame;
}

std::string file(std::uint32_t link, const std::string& records)
{
    // The classic pcap header in little-endian order: magic, version 2.4, time zone, accuracy,
    // snap length and link type.
    return le32(0xA1B2C3D4u) + std::string("\x02\x00\x04\x00", 4) + le32(0) + le32(0) + le32(65535) + le32(link) +
           records;
}

// A pcapng block of `type` around `body`, padded to whole words.
std::string block(std::uint32_t type, std::string body)
{
    // Rounds up to a multiple of four: a body of 5 bytes grows to 8. The length then adds 12 for
    // the type and for the length itself, which stands both before and after the body.
    body.resize((body.size() + 3) / 4 * 4, '\0');
    const auto length = static_cast<std::uint32_t>(body.size() + 12);
    return le32(type) + le32(length) + body + le32(length);
}

// A pcapng file: a section, one interface of `link` whose stamps count in
// `resolution` (the if_tsresol option: 9 for nanoseconds), and each frame as
// an enhanced packet on it, a million counts after the one before.
std::string pcapng(std::uint16_t link, const std::vector<std::string>& frames, char resolution_code = 9)
{
    // The section header: the byte-order mark, version 1.0, and a section length of all ones,
    // which means it is not given.
    std::string out =
        block(0x0A0D0D0Au, le32(0x1A2B3C4Du) + std::string("\x01\x00\x00\x00", 4) + std::string(8, '\xFF'));
    // Option code 9 with a length of 1, the resolution byte, and three zeros that pad the value to
    // a whole word.
    const std::string resolution = std::string("\x09\x00\x01\x00", 4) + resolution_code + std::string(3, '\0');
    // The link type in little-endian order and two reserved bytes, then a snap length of 0 for no
    // limit. The four zeros at the end close the option list.
    out += block(1, std::string{static_cast<char>(link & 0xFF), static_cast<char>(link >> 8), 0, 0} + le32(0) +
                        resolution + std::string(4, '\0'));
    std::uint32_t stamp = 1500000000u;
    for (const std::string& frame : frames) {
        const auto size = static_cast<std::uint32_t>(frame.size());
        // Interface 0, the stamp's high and low words, then the captured and original lengths.
        // Both lengths give the frame's real size; block adds any padding after it, uncounted.
        out += block(6, le32(0) + le32(0) + le32(stamp) + le32(size) + le32(size) + frame);
        stamp += 1000000u;
    }
    return out;
}

// A well-formed inactive telemetry datagram.
std::string inactive_telemetry()
{
    const tarn::TelemetryPacket packet = test_support::telemetry(0, 0, tarn::flags_inactive);
    // Built with an explicit size because the packet contains zero bytes, at which a plain C
    // string would end. The string copies the bytes, so it outlives the local packet.
    return {reinterpret_cast<const char*>(&packet), sizeof packet};
}

}  // namespace capture

TEST(PcapReaderTest, TakesWholeTelemetryDatagramsAndSaysWhatItLeftOut)
{
    using namespace capture;
    const std::string telemetry = inactive_telemetry();
    const std::string dns = "\x12\x34\x01\x00";
    // Each case gives a capture, the payloads expected in order, the count for each reason of
    // skipping, and whether the file ends within a record. Link types are 228 for raw IPv4, 1 for
    // Ethernet, 0 for loopback with a four-byte family ahead of the packet, and 113 for Linux
    // cooked with its 16-byte header. The two fragments differ: 0x2000 is a first piece with more
    // to follow, 0x0010 a later piece with a nonzero offset. The snap length case keeps 68 bytes
    // of a stated 220.
    const struct {
        const char* name;
        std::string file;
        bool every_payload;
        std::vector<std::string> payloads;
        std::map<std::string, std::uint64_t> skipped;
        bool cut_at_end;
    } cases[] = {
        {"raw IPv4", file(228, record(ipv4_udp(telemetry))), false, {telemetry}, {}, false},
        {"IP options", file(228, record(ipv4_udp(telemetry, 6))), false, {telemetry}, {}, false},
        {"a header length below five words",
         file(228, record(ipv4_udp(telemetry, 0))),
         false,
         {},
         {{"not UDP", 1}},
         false},
        {"an Ethernet trailer", file(1, record(ethernet(ipv4_udp(telemetry)) + "FCS!")), false, {telemetry}, {}, false},
        {"a padded short frame",
         file(1, record(ethernet(ipv4_udp(dns)) + std::string(20, '\0'))),
         true,
         {dns},
         {},
         false},
        {"VLAN tags",
         file(1, record(ethernet(ipv4_udp(telemetry), be16(0x8100) + be16(5) + be16(0x8100) + be16(6)))),
         false,
         {telemetry},
         {},
         false},
        {"Windows loopback", file(0, record(le32(2) + ipv4_udp(telemetry))), false, {telemetry}, {}, false},
        {"Linux cooked",
         file(113, record(std::string(14, '\0') + be16(0x0800) + ipv4_udp(telemetry))),
         false,
         {telemetry},
         {},
         false},
        {"other traffic",
         file(228, record(ipv4_udp(dns)) + record(ipv4_udp(telemetry))),
         false,
         {telemetry},
         {{"not telemetry", 1}},
         false},
        {"other traffic, every payload asked for", file(228, record(ipv4_udp(dns))), true, {dns}, {}, false},
        {"cut by the snap length",
         file(228, record(ipv4_udp(telemetry).substr(0, 68), 220)),
         false,
         {},
         {{"cut short by the capture's snap length", 1}},
         false},
        {"fragments",
         file(228, record(ipv4_udp(telemetry, 5, 0x2000)) + record(ipv4_udp(telemetry, 5, 0x0010))),
         false,
         {},
         {{"IP fragments", 2}},
         false},
        {"a last record cut off",
         file(228, record(ipv4_udp(telemetry)) + record(ipv4_udp(telemetry)).substr(0, 100)),
         false,
         {telemetry},
         {},
         true},
        {"a record longer than any packet",
         file(228, record(ipv4_udp(telemetry)) + record("", 0, 0xFFFFFFFFu)),
         false,
         {telemetry},
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.file);
        std::vector<rig_tools::RecordedDatagram> datagrams;
        rig_tools::PcapReport report;
        // This member is an input that must be set before the read; skipped and cut_at_end are
        // filled in by it.
        report.every_payload = c.every_payload;
        std::string error;
        // Every case must succeed, the cut files too: a capture that breaks off still yields the
        // datagrams before the break, and the report tells of the loss.
        ASSERT_TRUE(rig_tools::read_pcap(in, into(datagrams), report, error)) << error;
        std::vector<std::string> payloads;
        for (const auto& datagram : datagrams) payloads.push_back(datagram.bytes);
        EXPECT_EQ(payloads, c.payloads);
        EXPECT_EQ(report.skipped, c.skipped);
        EXPECT_EQ(report.cut_at_end, c.cut_at_end);
    }
}

TEST(PcapReaderTest, ReadsPcapngStampsInTheInterfacesResolution)
{
    const std::string telemetry = capture::inactive_telemetry();
    // The code sets the length of one count, so the same million counts span different times:
    // 1,000,000 / 10^9 is 0.001 s and 1,000,000 / 10^6 is 1 s. 0x8A has the high bit set and 10 in
    // the low seven bits, so a count is 1/1024 s and the gap 976.5625 s.
    const struct {
        char code;
        double gap;  // a million counts
    } cases[] = {
        {9, 0.001},                                     // a power of ten: nanoseconds
        {6, 1.0},                                       // microseconds
        {static_cast<char>(0x8A), 1000000.0 / 1024.0},  // the high bit: a power of two
    };
    for (const auto& c : cases) {
        // Going through unsigned char shows 0x8A as 138 even where char is signed.
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.code)));
        std::istringstream in(
            capture::pcapng(228, {capture::ipv4_udp(telemetry), capture::ipv4_udp(telemetry)}, c.code));
        std::vector<rig_tools::RecordedDatagram> datagrams;
        rig_tools::PcapReport report;
        std::string error;
        ASSERT_TRUE(rig_tools::read_pcap(in, into(datagrams), report, error)) << error;
        ASSERT_EQ(datagrams.size(), 2u);
        // The tolerance scales with the gap, from 1e-12 s for nanoseconds to about 1e-6 s for the
        // power of two, so a wrong resolution cannot hide in it.
        EXPECT_NEAR(datagrams[1].seconds - datagrams[0].seconds, c.gap, c.gap * 1e-9);
    }
}

TEST(PcapReaderTest, PassesOverBlocksOfAnySizeTheFormatAllows)
{
    // A 2 MB custom block and a 1.5 MB secrets block between datagrams.
    const std::string datagram = capture::ipv4_udp(capture::inactive_telemetry());
    const std::string one = capture::pcapng(228, {datagram});
    const std::string two = capture::pcapng(228, {datagram, datagram});
    // The file with two datagrams begins with the very bytes of the file with one, so cutting that
    // length off its front leaves just the second packet block. The large blocks thus lie between
    // two packets of one section.
    const std::string capture_file = one + capture::block(0x00000BAD, std::string(2 << 20, 'c')) +
                                     capture::block(10, std::string(3 << 19, 's')) + two.substr(one.size());
    std::istringstream in(capture_file);
    std::vector<rig_tools::RecordedDatagram> datagrams;
    rig_tools::PcapReport report;
    std::string error;
    ASSERT_TRUE(rig_tools::read_pcap(in, into(datagrams), report, error)) << error;
    EXPECT_EQ(datagrams.size(), 2u);
    EXPECT_FALSE(report.cut_at_end);
    // Both large blocks count under the same reason, and the second datagram is still found behind
    // them.
    EXPECT_EQ(report.skipped["blocks longer than any datagram's (over 1 MB), passed over"], 2u);
}

TEST(PcapReaderTest, StopsReadingWhenAsked)
{
    const std::string datagram = capture::ipv4_udp(capture::inactive_telemetry());
    // Both file formats are tried, each with two datagrams, so that a reader which ignored the
    // callback's answer would take 2.
    for (const std::string& file : {capture::file(228, capture::record(datagram) + capture::record(datagram)),
                                    capture::pcapng(228, {datagram, datagram})}) {
        std::istringstream in(file);
        int taken = 0;
        rig_tools::PcapReport report;
        std::string error;
        // The callback answers false on its first call, since 1 < 1 does not hold. Stopping on
        // request is a success, not an error.
        EXPECT_TRUE(rig_tools::read_pcap(
            in, [&](rig_tools::RecordedDatagram&&) { return ++taken < 1; }, report, error))
            << error;
        EXPECT_EQ(taken, 1);
    }
}

TEST(PcapReaderTest, RefusesWhatIsNoPcapCapture)
{
    // In order: no bytes at all, a pcapng section whose byte-order mark is zero, a megabyte of
    // zeros, and a well-formed pcap header with a link type the reader does not take.
    const struct {
        std::string bytes;
        const char* says;
    } cases[] = {
        {"", "too short"},
        {std::string("\x0A\x0D\x0D\x0A", 4) + std::string(40, '\0'), "pcapng section of unknown byte order"},
        {std::string(1 << 20, '\0'),
         "is not a pcap or pcapng capture file"},  // /dev/zero: refused after its first bytes
        {capture::file(105, ""), "has link type 105"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.bytes);
        std::vector<rig_tools::RecordedDatagram> datagrams;
        rig_tools::PcapReport report;
        std::string error;
        EXPECT_FALSE(rig_tools::read_pcap(in, into(datagrams), report, error));
        // Only a part of the message is looked for, so its other wording may change freely.
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST(CsvRecordingTest, KeepsEveryWholeRowOfACutRecordingAndRefusesEndlessLines)
{
    // A recording cut by a full disk: the last row ends within a value, or
    // within a line of too few values.
    std::istringstream whole(rig_tools::csv_header());
    std::string recording = whole.str();
    tarn::TelemetryPacket packet{};
    for (std::uint32_t n = 0; n < 3; ++n) {
        packet = test_support::telemetry(n, n / 60.0);
        recording += rig_tools::csv_row(reinterpret_cast<const std::uint8_t*>(&packet), "127.0.0.1:5000");
    }
    // The packet still holds the loop's last values, so this row repeats the third. Only its
    // length and place matter here.
    const std::string fourth = rig_tools::csv_row(reinterpret_cast<const std::uint8_t*>(&packet), "127.0.0.1:5000");
    // A last row that lacks only its line break is whole.
    for (const std::size_t kept : {std::size_t{4}, std::size_t{40}, fourth.size() - 1}) {
        SCOPED_TRACE(kept);
        std::istringstream in(recording + fourth.substr(0, kept));
        std::vector<rig_tools::RecordedDatagram> datagrams;
        std::string error;
        int cut_line = 0;
        ASSERT_TRUE(rig_tools::read_csv_recording(in, into(datagrams), error, cut_line)) << error;
        // Length minus one drops just the line break, so all values are there; 4 and 40 characters
        // break off inside the row.
        const bool whole = kept == fourth.size() - 1;
        EXPECT_EQ(datagrams.size(), whole ? 4u : 3u);
        EXPECT_EQ(cut_line, whole ? 0 : 5);
    }
    // The same row within the file is an error, with its line.
    std::istringstream inner(recording + fourth.substr(0, 40) + "\n" + fourth);
    std::vector<rig_tools::RecordedDatagram> datagrams;
    std::string error;
    int cut_line = 0;
    // Here a whole row follows the short one, so it cannot be the mark of a recording that broke
    // off, and the read fails instead of dropping it.
    EXPECT_FALSE(rig_tools::read_csv_recording(inner, into(datagrams), error, cut_line));
    EXPECT_NE(error.find("line 5"), std::string::npos) << error;

    // A line longer than any row is refused with its number, unread.
    for (const std::string& text : {recording + std::string(100000, '7'), std::string(100000, 'x') + "\n"}) {
        // The first text puts the overlong line after a good recording, with no line break at its
        // end; the second has it as the very first line, where the header belongs.
        std::istringstream endless(text);
        EXPECT_FALSE(rig_tools::read_csv_recording(endless, into(datagrams), error, cut_line));
        EXPECT_NE(
            error.find("longer than any recording's row can be on line " + std::string(text[0] == 'x' ? "1" : "5")),
            std::string::npos)
            << error;
    }
}

// A recording that rig-replay takes, rig-plot takes, and the other way
// round: each key column in every form an owner's tool might save.
TEST(CsvRecordingTest, ReplayAndReportTakeTheSameFormsOfEveryKeyColumn)
{
    tarn::TelemetryPacket packet = test_support::telemetry(7, 0.5);
    const std::string header = rig_tools::csv_header();
    const std::string row = rig_tools::csv_row(reinterpret_cast<const std::uint8_t*>(&packet), "127.0.0.1:5000");
    // Cuts the line at its break before splitting, so that the last cell does not carry the break
    // into the rebuilt row.
    const auto cells_of = [](const std::string& line) {
        std::vector<std::string> cells;
        std::stringstream in(line.substr(0, line.find('\n')));
        for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
        return cells;
    };
    const std::vector<std::string> names = cells_of(header);
    for (const std::string column : {"time", "sequence", "flags"}) {
        // The forms cover plain and fractional numbers, exponents, a negative, values one past the
        // 16-bit and 32-bit ranges (65536 and 4294967296), non-finite words, an empty cell, a
        // leading space and hexadecimal.
        for (const std::string text :
             {"15", "2", "15.0", "1.5e1", "1e300", "-1", "65536", "4294967296", "nan", "inf", "", " 15", "0x0F"}) {
            SCOPED_TRACE(column + " '" + text + "'");
            std::vector<std::string> cells = cells_of(row);
            // The column is found by its name in the header, so the test holds if the columns are
            // reordered. The name must exist there: a miss would index one past the last cell.
            cells[static_cast<std::size_t>(std::find(names.begin(), names.end(), column) - names.begin())] = text;
            std::string changed;
            for (const std::string& cell : cells) changed += (changed.empty() ? "" : ",") + cell;
            // An unaltered row comes first, and the altered one ends in a line break, so it is a
            // complete line and not one cut off at the end of the file.
            const std::string recording = header + row + changed + "\n";

            std::istringstream for_replay(recording);
            std::vector<rig_tools::RecordedDatagram> datagrams;
            std::string replay_error;
            int cut_line = 0;
            const bool replayed = rig_tools::read_csv_recording(for_replay, into(datagrams), replay_error, cut_line);
            std::istringstream for_report(recording);
            rig_tools::Session session;
            std::string report_error;
            const bool reported = rig_tools::read_session(for_report, session, report_error);
            // Only agreement is asked for. Whether a form is accepted is left to the readers, so a
            // change in what one of them takes must be made in the other too.
            EXPECT_EQ(replayed, reported) << "rig-replay: " << replay_error << "\nrig-plot: " << report_error;
        }
    }
}

namespace pacing {

// Two clocks go into each datagram: stamp is the recorder's time and own_time the sender's, inside
// the packet. With stamped false the cases below pass a stamp of 0, leaving the sender's time and
// the sequence number to go by.
rig_tools::RecordedDatagram telemetry_at(double stamp, double own_time, bool stamped = true,
                                         const std::string& sender = "10.0.0.1:5000", std::uint32_t sequence = 0)
{
    tarn::TelemetryPacket packet = test_support::telemetry(sequence, own_time);
    return {stamp, std::string(reinterpret_cast<const char*>(&packet), sizeof packet), sender, stamped};
}

// A session of `frames` at 60 Hz, stamped from `origin`.
std::vector<rig_tools::RecordedDatagram> session(int frames, double origin = 1.5e9)
{
    std::vector<rig_tools::RecordedDatagram> datagrams;
    // Both clocks run at 60 Hz but start far apart, at origin and at 100 s, so only their
    // differences can be compared.
    for (int n = 0; n < frames; ++n) datagrams.push_back(telemetry_at(origin + n / 60.0, 100 + n / 60.0));
    return datagrams;
}

// One ReplayPacing sees the whole list, because each time it gives depends on the datagrams
// before. They must therefore go in recorded order, and the report is read after the last.
std::vector<double> times(const std::vector<rig_tools::RecordedDatagram>& datagrams, rig_tools::PacingReport& report)
{
    rig_tools::ReplayPacing pacing;
    std::vector<double> times;
    for (const auto& datagram : datagrams) times.push_back(pacing.next(datagram));
    report = pacing.report();
    return times;
}

}  // namespace pacing

TEST(ReplayPacingTest, RealCapturesStampsNeverStallOrDriftTheReplay)
{
    const double frame = rig_tools::replay_frame;
    // 1200 frames have 1199 gaps between them, and the first datagram lands at 0.
    const double span = 1199 * frame;  // 1200 frames
    // Each case edits a regular session in place, then states where the last datagram should land
    // and what the report should count. The numbers in a case's last braces are went_back, jumped,
    // unstamped, still and own_not_followed, in that order. A single wrong stamp counts as 2
    // jumps, one to it and one away from it.
    struct Case {
        const char* what;
        std::function<void(std::vector<rig_tools::RecordedDatagram>&)> change;
        double last;  // where the last datagram lands
        rig_tools::PacingReport report;
    };
    const Case cases[] = {
        {"as recorded", [](auto&) {}, span, {}},
        {"simple packet blocks only: no stamps",
         [](auto& d) {
             for (auto& datagram : d) datagram.stamped = false, datagram.seconds = 0;
         },
         span,
         {0, 0, 1200}},
        {"one simple packet block among timed ones",
         [](auto& d) { d[60].stamped = false, d[60].seconds = 0; },
         span,
         {0, 0, 1}},
        {"one record stamped an hour back", [](auto& d) { d[600].seconds -= 3600; }, span, {0, 2, 0}},
        {"one record stamped a day ahead", [](auto& d) { d[600].seconds += 86400; }, span, {0, 2, 0}},
        {"every third stamp 20 ms early",
         [](auto& d) {
             // Indices 2, 5 and so on up to 1199 are 400 datagrams. Since 20 ms is more than a
             // frame's 16.7 ms, each lands before its predecessor: the third would come at 13.3
             // ms, after one at 16.7 ms.
             for (std::size_t i = 2; i < d.size(); i += 3) d[i].seconds -= 0.020;
         },
         span,
         {400, 0, 0}},
        // Times that do not move say nothing of the pace: a frame apart, as
        // the sequence numbers go, and never faster than recorded.
        {"every time 0 in a CSV recording",
         [](auto& d) {
             // No row has a recorder's stamp, so all 1200 count as unstamped, and the sender's
             // time stands still over all 1199 gaps. Only the sequence numbers are left to pace
             // by.
             for (std::size_t i = 0; i < d.size(); ++i)
                 d[i] = pacing::telemetry_at(0, 0, false, "a", static_cast<std::uint32_t>(i));
         },
         span,
         {0, 0, 1200, 1199}},
        {"every time 0, every other datagram lost to the recording",
         [](auto& d) {
             // Sequence numbers rise by 2, so each gap is worth two frames and the whole lasts
             // twice the span.
             for (std::size_t i = 0; i < d.size(); ++i)
                 d[i] = pacing::telemetry_at(0, 0, false, "a", static_cast<std::uint32_t>(2 * i));
         },
         2 * span,
         {0, 0, 1200, 1199}},
        {"times rounded to whole seconds in a CSV recording",
         [](auto& d) {
             // 1200 frames fill the whole seconds 0 to 19, so the time moves only 19 times and
             // stands still over the other 1199 - 19 = 1180 gaps.
             for (std::size_t i = 0; i < d.size(); ++i)
                 d[i] = pacing::telemetry_at(0, std::floor(static_cast<double>(i) / 60), false);
         },
         span,
         {0, 0, 1200, 1180}},
        {"a capture's stamps all equal",
         [](auto& d) {
             // These datagrams do count as stamped, so unstamped stays 0 while all 1199 gaps count
             // as still.
             for (auto& datagram : d) datagram.seconds = 1.5e9;
         },
         span,
         {0, 0, 0, 1199}},
        {"a capture's stamps rounded to whole seconds",
         [](auto& d) {
             // The same arithmetic as for the rounded CSV times, 19 changes of second and 1180
             // still gaps, but this time in the recorder's stamps.
             for (auto& datagram : d) datagram.seconds = std::floor(datagram.seconds);
         },
         span,
         {0, 0, 0, 1180}},
        {"a CSV recording whose time runs backwards: a frame apart, and said",
         [](auto& d) {
             // The sender's time falls from 20 s to 1/60 s, so each of the 1199 steps goes
             // backwards and none can be followed.
             for (std::size_t i = 0; i < d.size(); ++i)
                 d[i] = pacing::telemetry_at(0, static_cast<double>(d.size() - i) / 60, false, "a",
                                             static_cast<std::uint32_t>(i));
         },
         span,
         {0, 0, 1200, 0, 1199}},
        {"one CSV row whose time runs 2 s back: the rest at the recorded pace, that row said",
         [](auto& d) {
             // Row 600 says 8 s where its neighbours say about 10 s. Only the step back is
             // counted; the return to the old clock on the next row is not.
             for (std::size_t i = 0; i < d.size(); ++i)
                 d[i] = pacing::telemetry_at(0, static_cast<double>(i) / 60 - (i == 600 ? 2.0 : 0.0), false, "a",
                                             static_cast<std::uint32_t>(i));
         },
         span,
         {0, 0, 1200, 0, 1}},
        {"a CSV sender whose clock restarts 50 s back: followed anew",
         [](auto& d) {
             // From row 600 the sender's time starts again at -40 s and runs on at 60 Hz. The
             // count of 1 shows that just the restart is not followed and the rows after it are.
             for (std::size_t i = 0; i < d.size(); ++i)
                 d[i] = pacing::telemetry_at(0, static_cast<double>(i) / 60 - (i >= 600 ? 50.0 : 0.0), false, "a",
                                             static_cast<std::uint32_t>(i));
         },
         span,
         {0, 0, 1200, 0, 1}},
        {"a real pause of 30 s, the sender's clock agreeing",
         [](auto& d) {
             // Both clocks move on by 30 s here: the stamp directly, the sender's time by starting
             // from 130 instead of 100. That agreement sets a real pause apart from the record
             // stamped a day ahead, whose own time did not move with it.
             for (std::size_t i = 600; i < d.size(); ++i) {
                 d[i] = pacing::telemetry_at(d[i].seconds + 30, 130 + static_cast<double>(i) / 60);
             }
         },
         span + 30,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, since the change alters the list in place.
        auto datagrams = pacing::session(1200);
        c.change(datagrams);
        rig_tools::PacingReport report;
        const std::vector<double> times = pacing::times(datagrams, report);
        ASSERT_EQ(times.size(), datagrams.size());
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
        EXPECT_NEAR(times.back(), c.last, frame);  // within a frame of the session
        // The term c.last - span is the extra time a case allows, 0 for most and 30 s for the
        // pause. With 0, no gap may exceed 2.5 frames.
        for (std::size_t i = 1; i < times.size(); ++i)
            ASSERT_LE(times[i] - times[i - 1], c.last - span + 2.5 * frame);  // no stall
        EXPECT_EQ(report.went_back, c.report.went_back);
        EXPECT_EQ(report.jumped, c.report.jumped);
        EXPECT_EQ(report.unstamped, c.report.unstamped);
        EXPECT_EQ(report.still, c.report.still);
        EXPECT_EQ(report.own_not_followed, c.report.own_not_followed);
        // Where times stood still the gaps must also be even, each the total divided by 1199: one
        // frame as a rule, two where every other datagram was lost.
        if (c.report.still > 0) {
            for (std::size_t i = 1; i < times.size(); ++i)
                ASSERT_NEAR(times[i] - times[i - 1], c.last / 1199, 1e-6) << i;  // never faster than recorded
        }
    }
}

TEST(ReplayPacingTest, SeveralSendersOfACsvRecordingEachKeepTheirOwnPace)
{
    // Two flights 3 s apart on their own clocks, rows interleaved as recorded.
    std::vector<rig_tools::RecordedDatagram> datagrams;
    // The senders' clocks are 3 s apart and their rows alternate, so pacing that compared each row
    // with the one just before would see a jump of about 3 s every time.
    for (int n = 0; n < 600; ++n) {
        datagrams.push_back(pacing::telemetry_at(0, n / 60.0, false, "127.0.0.1:1"));
        datagrams.push_back(pacing::telemetry_at(0, 3 + n / 60.0, false, "127.0.0.1:2"));
    }
    rig_tools::PacingReport report;
    const std::vector<double> times = pacing::times(datagrams, report);
    // The flights last 599/60 s each and run side by side; the 3 s between their clocks must not
    // lengthen the replay.
    EXPECT_NEAR(times.back(), 599 / 60.0, rig_tools::replay_frame);
    // Rows two apart come from the same sender, so this holds each flight to at most one and a
    // half frames between its own datagrams.
    for (std::size_t i = 2; i < times.size(); ++i) ASSERT_LE(times[i] - times[i - 2], 1.5 / 60) << i;
    // What is no telemetry goes a frame after the datagram before.
    std::vector<rig_tools::RecordedDatagram> other{{0, "hello", "", false}, {0, "again", "", false}};
    // These payloads hold no packet to take a time or sequence number from, and no stamp either.
    // The first lands at 0 and the second one frame later.
    EXPECT_EQ(pacing::times(other, report), (std::vector<double>{0, rig_tools::replay_frame}));
}

}  // namespace
