/*
 * Turns a recorded session in CSV into the text of an HTML report. read_session() hands each row
 * to a SessionBuilder, which counts datagrams, marks pauses, gaps, impacts, restarts and end
 * stops, runs the ride preview and feeds a drawing. Its finish() must follow the last row, for
 * only then does the Session get its columns, its length and the ride's figures. packed_session()
 * then writes that Session as JSON, with the columns differenced, deflated and put in base64.
 * report_html() places such JSON in the page.
 */
#include "session_report.h"

#include "recordings/recording_readers.h"
#include "web_assets.h"
#include "wire/packet_fields.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>

namespace rig_tools {
namespace {

// Goes over the text once, so the ampersands it writes are not escaped again. Single quotes pass
// unchanged: the result suits element text and attributes in double quotes.
std::string html_escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Three bytes become four digits of six bits each, and "=" fills up a last group that is short.
// The one byte 0x4D gives the group 0x4D0000, whose top digits are 19 and 16, hence "TQ==".
std::string base64(const std::string& bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The exact length, rounded up to whole groups: 4 bytes give 6 / 3 * 4 = 8 digits.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        // Each char goes through uint8_t first: where char is signed, a byte from 0x80 up would
        // otherwise spread its sign over the bits of its neighbours.
        const std::uint32_t group = static_cast<std::uint8_t>(bytes[at]) << 16 |
                                    static_cast<std::uint8_t>(bytes[at + 1]) << 8 |
                                    static_cast<std::uint8_t>(bytes[at + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += digits[(group >> shift) & 63];
    }
    // One or two bytes are left. The missing ones count as zero bits, and the padding tells a
    // decoder how many to drop.
    if (at < bytes.size()) {
        const bool two = at + 1 < bytes.size();
        const std::uint32_t group =
            static_cast<std::uint8_t>(bytes[at]) << 16 | (two ? static_cast<std::uint8_t>(bytes[at + 1]) << 8 : 0);
        out += digits[group >> 18];
        out += digits[(group >> 12) & 63];
        out += two ? digits[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// zlib's deflate into a string, fed a block at a time.
class Deflater {
public:
    Deflater()
    {
        // The fastest level: the planes hold long runs that every level
        // finds, and it packs a million rows in a second.
        if (deflateInit(&stream_, Z_BEST_SPEED) != Z_OK) throw std::runtime_error("zlib cannot start");
    }
    ~Deflater() { deflateEnd(&stream_); }
    // A copy would share zlib's inner state, and both destructors would then free it.
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // zlib counts its input in 32 bits: a block is fed a gigabyte at a time.
    void add(const std::vector<unsigned char>& block, int flush)
    {
        std::size_t fed = 0;
        // The body runs once even for an empty block, so add({}, Z_FINISH) still reaches deflate()
        // and ends the stream.
        do {
            const std::size_t piece = std::min<std::size_t>(block.size() - fed, std::size_t{1} << 30);
            // zlib declares its input pointer without const by default, but deflate() only reads
            // through it.
            stream_.next_in = const_cast<unsigned char*>(block.data() + fed);
            stream_.avail_in = static_cast<uInt>(piece);
            fed += piece;
            // Just the last piece carries the caller's flush. Z_FINISH on an earlier one would end
            // the stream with input still to come.
            const int piece_flush = fed == block.size() ? flush : Z_NO_FLUSH;
            int status = Z_OK;
            // A full chunk means that more output may be waiting, so deflate() is called again.
            // When finishing, the loop also goes on until zlib reports the end of the stream.
            do {
                unsigned char chunk[1 << 16];
                stream_.next_out = chunk;
                stream_.avail_out = sizeof chunk;
                status = deflate(&stream_, piece_flush);
                // Z_BUF_ERROR is let through on purpose: it only says that there was nothing left
                // to do, as when the output before it filled the chunk exactly.
                if (status == Z_STREAM_ERROR) throw std::runtime_error("zlib cannot pack the session");
                out_.append(reinterpret_cast<const char*>(chunk), sizeof chunk - stream_.avail_out);
            } while (stream_.avail_out == 0 || (piece_flush == Z_FINISH && status != Z_STREAM_END));
        } while (fed < block.size());
    }

    // A whole zlib stream only once a block has been added with Z_FINISH; until then zlib may hold
    // back part of the data.
    const std::string& out() const { return out_; }

private:
    // Zeroed because deflateInit() reads the allocator fields, where null picks zlib's own
    // allocators.
    z_stream stream_{};
    std::string out_;
};

}  // namespace

namespace {

// The order matters: SessionBuilder reaches these by index, 0 to 2 for the angles, 3 to 5 for the
// accelerations, 6 for the yaw rate and 10 for the impact. A name put in before those must move
// the indices too.
const char* const drawn_series[] = {
    "yaw",   "pitch", "roll",   "body_accel_x",   "body_accel_y",   "body_accel_z",   "yaw_rate",      "throttle",
    "brake", "bank",  "impact", "corner_heave_0", "corner_heave_1", "corner_heave_2", "corner_heave_3"};
constexpr std::size_t series_count = std::size(drawn_series);
// The previewed actuators follow the recorded series.
const char* const preview_series[] = {"preview_0", "preview_1", "preview_2", "preview_3"};
// 15 recorded and 4 previewed series make 19, the length of the row of values that add() draws.
constexpr std::size_t drawn_count = series_count + std::size(preview_series);
constexpr double restart_seconds = 1.0;  // a clock that goes back further started afresh
// The step drawn between the last row before a restart and the first one after it, as the two
// clocks cannot tell the real pause.
constexpr double frame_seconds = 1.0 / 60.0;

// Folds the rows of a recording, one at a time, into its session.
class SessionBuilder {
public:
    SessionBuilder(Session& session, std::size_t stretches, const RidePreviewSettings& preview)
        : session_(session), drawing_(drawn_count, stretches), ride_(preview.full_scale_g, preview.craft_attitude)
    {
        // finish() reads the full scale back from here to word its advice.
        session_.ride.settings = preview;
    }

    // The recorded series' values of a row, and its speed (which the bridge
    // reads too).
    void add(double time, std::uint32_t sequence, bool active, const float* recorded, float speed)
    {
        float values[drawn_count];
        std::copy(recorded, recorded + series_count, values);
        // The count before this row is the row's index, so the first row is 0 and has no previous
        // one to compare with.
        const std::uint64_t row = session_.datagrams++;
        double at = time - offset_;
        bool restart = false;
        if (row > 0) {
            // Example: the clock falls from 100 s to 2 s. With the last row drawn at 100, this one
            // is drawn at 100.017 and offset_ becomes -98.017, so a row recorded at 2.5 s lands at
            // 100.517.
            restart = previous_time_ - time > restart_seconds;
            if (restart) {
                at = previous_at_ + frame_seconds;
                offset_ = time - at;
            } else if (!(at >= previous_at_) || !std::isfinite(at)) {  // a late datagram, or beyond any drawing
                // Drawn at the same moment as the row before, so the drawn time never steps back.
                // The negated comparison above also holds for NaN.
                at = previous_at_;
            }
        }
        // Has to come before the drawing takes the row, as it fills the last four of the values.
        const bool at_end_stop = preview(sequence, active, values, speed, at);
        // Kept to see whether taking this row changes the drawing's stretch. If it does, the marks
        // gathered so far are merged by the new one, so that marks and drawing go by the same
        // figure.
        const std::uint64_t stretch = drawing_.stretch();
        drawing_.add(at, values);
        if (drawing_.stretch() != stretch)
            for (Marks* marks :
                 {&session_.paused, &session_.gaps, &session_.impacts, &session_.restarts, &session_.end_stops})
                marks->merge(drawing_.stretch());
        // Read after the row is drawn, so marks added below use the stretch that the older marks
        // were just merged by.
        const std::uint64_t apart = drawing_.stretch();
        if (restart) session_.restarts.add({row, row, at, at}, apart);
        // Signed and 64 bits wide, so a late or repeated datagram gives a step of zero or less and
        // counts nothing as lost.
        const std::int64_t step = std::int64_t{sequence} - previous_sequence_;
        // Sequence 7 followed by 10 is a step of 3: two are lost, and the gap runs from the row
        // before to this one. A restart is left out, as its numbers need not follow on.
        if (row > 0 && !restart && step > 1) {
            session_.lost += static_cast<std::uint64_t>(step - 1);
            session_.gaps.add({row - 1, row, previous_at_, at}, apart);
        }
        session_.active += active ? 1 : 0;
        // A pause opens at its first inactive row and closes at the first active one after it, so
        // the mark reaches to where the ride goes on.
        if (!active && !pause_) pause_ = Marks::Mark{row, row, at, at};
        if (active && pause_) {
            session_.paused.add({pause_->first_row, row, pause_->from, at}, apart);
            pause_.reset();
        }
        if (at_end_stop && !end_stop_) end_stop_ = Marks::Mark{row, row, at, at};
        if (!at_end_stop && end_stop_) {
            session_.end_stops.add({end_stop_->first_row, row, end_stop_->from, at}, apart);
            end_stop_.reset();
        }
        // Only the rise above zero is marked: 0, 3, 2, 0, 1 makes two impacts. An unreadable cell
        // arrives as NaN, which compares false and so counts as no impact.
        const float impact = values[10];
        if (impact > 0 && !(previous_impact_ > 0)) session_.impacts.add({row, row, at, at}, apart);
        previous_impact_ = impact;
        if (row == 0) first_at_ = at;
        // Updated last, since the checks above compare this row with the one before.
        previous_time_ = time;
        previous_at_ = at;
        previous_sequence_ = sequence;
    }

    void finish()
    {
        // The recording ended during a pause, so no active row closed it; it ends at the last row
        // instead.
        if (pause_)
            session_.paused.add({pause_->first_row, session_.datagrams - 1, pause_->from, previous_at_},
                                drawing_.stretch());
        if (end_stop_)
            session_.end_stops.add({end_stop_->first_row, session_.datagrams - 1, end_stop_->from, previous_at_},
                                   drawing_.stretch());
        SessionRide& ride = session_.ride;
        const RideSurvey& survey = ride_.survey();
        ride.stroke = survey.settings().stroke;
        ride.counts = survey.counts(previous_at_);
        ride.advice = survey.advice(previous_at_);
        // Needs the counts and the advice set just above.
        ride.words = ride_advice(ride.counts, ride.settings.full_scale_g, ride.advice, "the session");
        if (!ride.words.empty()) ride.words += survey.pace_note();
        // Times at both ends of what a double holds are further apart than one.
        session_.seconds = std::min(previous_at_ - first_at_, std::numeric_limits<double>::max());
        session_.stretch = drawing_.stretch();
        std::vector<double> times;
        std::vector<std::vector<float>> series;
        drawing_.drawn(times, series);
        // The rows drawn, which may be fewer than the datagrams. Taken before the times are moved
        // away below.
        session_.rows = times.size();
        session_.columns.clear();
        // The time keeps its full 8 bytes; the series after it are marked as single and packed in
        // 4.
        session_.columns.push_back({"time", false, std::move(times)});
        for (std::size_t s = 0; s < drawn_count; ++s)
            session_.columns.push_back({s < series_count ? drawn_series[s] : preview_series[s - series_count],
                                        true,
                                        {series[s].begin(), series[s].end()}});
    }

private:
    // The row as the bridge would send it, read by the car profile: the
    // previewed actuators (mm) go into `values`. True when one is at its end
    // stop.
    bool preview(std::uint32_t sequence, bool active, float* values, float speed, double at)
    {
        tarn::TelemetryPacket packet{};
        packet.sequence = sequence;
        packet.flags = active ? tarn::flags_active : tarn::flags_inactive;
        // The drawn time, not the recorded one, so the preview's clock does not jump back at a
        // restart.
        packet.time = at;
        packet.speed = speed;
        packet.yaw = values[0];
        packet.pitch = values[1];
        packet.roll = values[2];
        std::copy(values + 3, values + 6, packet.body_accel);
        packet.yaw_rate = values[6];
        packet.impact = values[10];
        ride_.take(packet, at);
        // Read after take(), so the pose includes this row.
        const PlatformPose& pose = ride_.survey().pose();
        bool at_end_stop = false;
        for (std::size_t i = 0; i < 4; ++i) {
            // From metres to millimetres, into the slots 15 to 18 behind the recorded series.
            values[series_count + i] = static_cast<float>(pose.actuators[i] * 1000);
            at_end_stop = at_end_stop || pose.at_end_stop[i];
        }
        return at_end_stop;
    }

    // The caller's session, filled in place; it must outlive the builder.
    Session& session_;
    StretchDrawing drawing_;
    double offset_ = 0;  // from the recorded time to the drawn one, moved on at each restart
    // previous_time_ is on the recorded clock, the other two on the drawn one. Mixing them up
    // would go wrong after a restart, when offset_ is no longer zero.
    double first_at_ = 0, previous_time_ = 0, previous_at_ = 0;
    std::int64_t previous_sequence_ = 0;
    float previous_impact_ = 0;
    // Each is set while its pause or end stop is still open.
    std::optional<Marks::Mark> pause_, end_stop_;
    PreviewedRide ride_;
};

// Writes [[from,to],[from,to]], or [] without marks. A length over 1 means that an entry already
// follows the opening bracket, so a comma is due.
std::string stretches_json(const Marks& marks)
{
    std::string out = "[";
    for (const Marks::Mark& mark : marks.marks())
        out +=
            (out.size() > 1 ? ",[" : "[") + rig_wire::real_text(mark.from) + "," + rig_wire::real_text(mark.to) + "]";
    return out + "]";
}

// Gives only the start of each mark, for events that are moments rather than spans.
std::string moments_json(const Marks& marks)
{
    std::string out = "[";
    for (const Marks::Mark& mark : marks.marks()) out += (out.size() > 1 ? "," : "") + rig_wire::real_text(mark.from);
    return out + "]";
}

// The ride's figures; the advice is the program's own words, which hold no
// character that JSON escapes.
std::string ride_json(const SessionRide& ride)
{
    const auto count = [](std::uint64_t n) { return std::to_string(n); };
    // Without a fitting full scale the page gets null rather than a number.
    const bool suggested = ride.advice.fit == FullScaleAdvice::Fit::fits;
    return "{\"full_scale\":" + rig_wire::real_text(ride.settings.full_scale_g) +
           ",\"craft_attitude\":" + (ride.settings.craft_attitude ? "true" : "false") +
           ",\"stroke\":" + rig_wire::real_text(ride.stroke * 1000) + ",\"driven\":" + count(ride.counts.driven) +
           ",\"at_end_stop\":" + count(ride.counts.at_end_stop) + ",\"near_end\":" + count(ride.counts.near_end) +
           ",\"suggested\":" + (suggested ? rig_wire::real_text(ride.advice.full_scale_g) : std::string("null")) +
           ",\"advice\":\"" + ride.words + "\"}";
}

}  // namespace

// On false, `error` tells why, and the session may hold counts from the rows read before the
// failure but no columns.
bool read_session(std::istream& in, Session& session, std::string& error, std::size_t stretches,
                  const RidePreviewSettings& preview)
{
    // Must come before the builder is made, as its constructor already writes the preview's
    // settings into the session.
    session = {};
    SessionBuilder builder(session, stretches, preview);
    std::vector<std::string> names = {"time", "sequence", "flags"};
    // Taken while `names` holds just the three keys, so in a row the series begin at cell 3.
    const std::size_t key_columns = names.size();
    names.insert(names.end(), std::begin(drawn_series), std::end(drawn_series));
    // The key columns are read in their fields' own forms, as rig-replay
    // reads them: a recording that one program takes, the other takes too.
    std::vector<const rig_wire::PacketField*> key_fields;
    // The names form the outer loop, so the fields come out in the order of the row's first cells,
    // not in that of the packet.
    for (std::size_t c = 0; c < key_columns; ++c)
        for (const rig_wire::PacketField& field : rig_wire::packet_fields())
            if (field.name == names[c]) key_fields.push_back(&field);
    const bool read = read_csv_columns(
        in, names,
        [&](const CsvRow& row, std::string& problem) {
            tarn::TelemetryPacket packet{};
            packet.magic = tarn::packet_magic;
            packet.version = tarn::packet_version;
            packet.kind = tarn::packet_kind;
            problem = read_row_fields(key_fields, row, packet);
            if (!problem.empty()) return false;
            float values[series_count];
            for (std::size_t s = 0; s < series_count; ++s) {
                float value = 0;
                // A bad cell in a series leaves a NaN and keeps the row, whose time and sequence
                // still count. A bad key column, above, is reported as a problem instead.
                values[s] = rig_wire::parse_real(row.cells[key_columns + s], value) && std::isfinite(value)
                                ? value
                                : std::numeric_limits<float>::quiet_NaN();
            }
            float speed = 0;  // older recordings have none
            // Speed is asked for after all the other columns, hence the last cell.
            if (!rig_wire::parse_real(row.cells.back(), speed) || !std::isfinite(speed)) speed = 0;
            builder.add(packet.time, packet.sequence, packet.flags == tarn::flags_active, values, speed);
            return true;
        },
        error, session.cut_line, {"speed"});
    if (!read) return false;
    if (session.datagrams == 0) {
        error = "holds no datagrams";
        return false;
    }
    builder.finish();
    return true;
}

// Packs all columns into one zlib stream, one after another. Each value becomes its bits'
// difference from the row before, and the bytes are laid out in planes, first every lowest byte,
// then every next one. Slowly changing values leave the high planes nearly constant, which deflate
// packs well. A reader has to undo these steps in reverse.
std::string packed_session(const Session& session)
{
    Deflater deflater;
    std::vector<unsigned char> planes;
    std::string columns;
    for (std::size_t c = 0; c < session.columns.size(); ++c) {
        const SessionColumn& column = session.columns[c];
        const std::size_t width = column.single ? 4 : 8;
        planes.resize(width * session.rows);
        std::uint64_t previous = 0;
        for (std::size_t i = 0; i < session.rows; ++i) {
            std::uint64_t bits = 0;
            if (column.single) {
                // Single columns were floats when finish() stored them, so narrowing them again
                // loses nothing.
                const auto value = static_cast<float>(column.values[i]);
                std::uint32_t narrow = 0;
                std::memcpy(&narrow, &value, sizeof narrow);
                bits = narrow;
            } else {
                std::memcpy(&bits, &column.values[i], sizeof bits);
            }
            // Taken on the bits as whole numbers, wrapping below zero. In a 4 byte column, 5 then
            // 3 stores FE FF FF FF, and adding that to 5 modulo 2^32 gives 3 again.
            const std::uint64_t difference = bits - previous;
            previous = bits;
            // With 3 rows and a width of 4, the bytes of row 1 go to 1, 4, 7 and 10.
            for (std::size_t byte = 0; byte < width; ++byte)
                planes[byte * session.rows + i] = static_cast<unsigned char>(difference >> (8 * byte));
        }
        // Only the last column ends the stream, so the columns share one and deflater.out() is not
        // whole before the loop is over.
        deflater.add(planes, c + 1 == session.columns.size() ? Z_FINISH : Z_NO_FLUSH);
        // The width goes beside the name because a reader needs it to find where each column's
        // planes end.
        columns += (c == 0 ? "[\"" : ",[\"") + column.name + "\"," + std::to_string(width) + "]";
    }
    // Without columns the loop never finished the stream; this makes it a valid, empty one.
    if (session.columns.empty()) deflater.add({}, Z_FINISH);
    const auto count = [](std::uint64_t n) { return std::to_string(n); };
    return "{\"rows\":" + std::to_string(session.rows) + ",\"columns\":[" + columns + "],\"packed\":\"" +
           base64(deflater.out()) + "\",\"datagrams\":" + count(session.datagrams) +
           ",\"active\":" + count(session.active) + ",\"stretch\":" + count(session.stretch) +
           ",\"lost\":" + count(session.lost) + ",\"seconds\":" + rig_wire::real_text(session.seconds) +
           ",\"paused\":" + stretches_json(session.paused) + ",\"gaps\":" + stretches_json(session.gaps) +
           ",\"impacts\":" + moments_json(session.impacts) + ",\"restarts\":" + moments_json(session.restarts) +
           ",\"end_stops\":" + stretches_json(session.end_stops) +
           ",\"counts\":{\"paused\":" + count(session.paused.count()) +
           ",\"impacts\":" + count(session.impacts.count()) + ",\"restarts\":" + count(session.restarts.count()) +
           ",\"end_stops\":" + count(session.end_stops.count()) + "},\"ride\":" + ride_json(session.ride) + "}";
}

// The data goes in after the title, so a title placeholder that happens to stand in the data is
// left as it is.
std::string report_html(const std::string& title, const std::string& data)
{
    std::string html = assets::with_libraries(assets::report_html);
    assets::replace_all(html, "/*TITLE*/", html_escaped(title));
    // Inside a script element only "</" could end it early; JSON may write it "<\/".
    std::string safe_data = data;
    assets::replace_all(safe_data, "</", "<\\/");
    assets::replace_all(html, "/*REPORT_DATA*/", safe_data);
    return html;
}

}  // namespace rig_tools
