// rig-plot: renders a session that rig-monitor recorded as CSV, either as one
// self-contained HTML page that any current browser opens offline (the live
// view's drawing code with the data inside), or as a PNG picture with
// gnuplot. Either way the session is read once, row by row, into a drawing
// of bounded size, so that a recording of any length is rendered in bounded
// memory and opens fast.
#include "command_line.h"
#include "os/os.h"
#include "recordings/recording_readers.h"
#include "web/session_report.h"
#include "wire/csv_line.h"
#include "wire/packet_fields.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

namespace {

// The paths come in as gnuplot's call arguments ARG1 (the drawn session) and
// ARG2 (the picture), never as script text: a name can hold any character, a
// quote or a line break included, and stays a name.
constexpr const char* plot_script =
    "set terminal png size 1200,1300\n"
    "set output ARG2\n"
    "set datafile separator ','\n"
    "set key outside right\n"
    "set grid\n"
    "set xlabel 'time (s)'\n"
    "set multiplot layout 4,1 title 'motion rig session'\n"
    "set ylabel 'radians'\n"
    "plot ARG1 using 'time':'yaw' with lines title 'yaw', '' using 'time':'pitch' with lines title 'pitch', "
    "'' using 'time':'roll' with lines title 'roll'\n"
    "set ylabel 'cue / rad per s'\n"
    "plot ARG1 using 'time':'body_accel_x' with lines title 'sideways', '' using 'time':'body_accel_y' with lines "
    "title 'vertical', '' using 'time':'body_accel_z' with lines title 'forward', '' using 'time':'yaw_rate' with "
    "lines title 'yaw rate'\n"
    "set ylabel 'heave'\n"
    "plot ARG1 using 'time':'corner_heave_0' with lines title 'corner 0', '' using 'time':'corner_heave_1' with "
    "lines title 'corner 1', '' using 'time':'corner_heave_2' with lines title 'corner 2', '' using "
    "'time':'corner_heave_3' with lines title 'corner 3'\n"
    "set ylabel 'mm, typical car profile'\n"
    "set yrange [-110:110]\n"
    "plot ARG1 using 'time':'preview_0' with lines title 'actuator 0', '' using 'time':'preview_1' with lines "
    "title 'actuator 1', '' using 'time':'preview_2' with lines title 'actuator 2', '' using 'time':'preview_3' "
    "with lines title 'actuator 3'\n"
    "unset multiplot\n";

// gnuplot reads a file name that starts with '<' or '|' as a command to run,
// the script's name included: a relative name goes to it from the current
// folder ("./"), where it can only be a file.
std::string as_file_name(const std::string& path)
{
    const bool rooted = !path.empty() && (path[0] == '/' || path[0] == '\\' || (path.size() > 1 && path[1] == ':'));
    return rooted ? path : "./" + path;
}

// A PNG file ends with its IEND chunk: anything shorter was cut off.
bool is_whole_png(const std::string& bytes)
{
    static const std::string signature("\x89PNG\r\n\x1a\n", 8);
    static const std::string end("IEND\xae\x42\x60\x82", 8);
    return bytes.size() > signature.size() + end.size() && bytes.compare(0, signature.size(), signature) == 0 &&
           bytes.compare(bytes.size() - end.size(), end.size(), end) == 0;
}

enum class Written { whole, failed, stopped };

// Written beside the target, then put in its place once whole and with no
// stop come meanwhile: a write that fails or is stopped leaves whatever was
// there before, never a page cut short.
Written write_file(const std::string& path, const std::string& bytes)
{
    const std::string part = path + ".part";
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    const int failure = errno;
    const bool whole = !out.fail();
    if (whole && host_os::stop_requested()) {
        std::remove(part.c_str());
        return Written::stopped;
    }
    if (whole && host_os::replace_file(part, path)) return Written::whole;
    std::remove(part.c_str());
    errno = failure != 0 ? failure : errno;
    return Written::failed;
}

bool read_session(const std::string& csv, const rig_tools::RidePreviewSettings& preview, rig_tools::Session& session)
{
    std::string error;
    std::ifstream in(csv, std::ios::binary);
    if (!rig_tools::read_session(in, session, error, rig_tools::session_stretches, preview)) {
        std::fprintf(stderr, "rig-plot: %s\n", rig_wire::visible(csv + " " + error, std::string::npos).c_str());
        return false;
    }
    if (session.cut_line > 0)
        std::printf("rig-plot: line %d is cut short (the recording ends within it) and was left out\n",
                    session.cut_line);
    if (session.stretch > 2)
        std::printf("rig-plot: %llu datagrams, drawn from stretches of %llu by each series' lowest and highest\n",
                    static_cast<unsigned long long>(session.datagrams),
                    static_cast<unsigned long long>(session.stretch));
    return true;
}

// The drawn rows as a CSV file for gnuplot, its header the column names.
std::string drawn_csv(const rig_tools::Session& session)
{
    std::string text;
    for (const rig_tools::SessionColumn& column : session.columns) text += (text.empty() ? "" : ",") + column.name;
    text += '\n';
    for (std::size_t row = 0; row < session.rows; ++row) {
        for (std::size_t c = 0; c < session.columns.size(); ++c) {
            const double value = session.columns[c].values[row];
            if (c > 0) text += ',';
            text += std::isnan(value)           ? std::string("NaN")
                    : session.columns[c].single ? rig_wire::real_text(static_cast<float>(value))
                                                : rig_wire::real_text(value);
        }
        text += '\n';
    }
    return text;
}

// What the previewed ride says about the full scale, once the output is
// written.
void say_ride(const rig_tools::Session& session)
{
    if (!session.ride.words.empty()) std::printf("rig-plot: %s\n", session.ride.words.c_str());
}

// A stop that came while the output was being made: the old one stays.
int stopped(const std::string& out)
{
    std::fprintf(stderr, "rig-plot: stopped before %s was drawn\n", rig_wire::visible(out, std::string::npos).c_str());
    host_os::stop_completed();
    return 1;
}

// What the owner is told of a file that was not put in place.
int not_written(const std::string& path, const std::string& out, Written written)
{
    if (written == Written::stopped) return stopped(out);
    std::fprintf(stderr, "rig-plot: cannot write %s: %s\n", rig_wire::visible(path, std::string::npos).c_str(),
                 std::strerror(errno));
    return 1;
}

int write_report(const std::string& csv, const std::string& html, const rig_tools::Session& session)
{
    const std::string page = rig_tools::report_html(csv, rig_tools::packed_session(session));
    if (const Written written = write_file(html, page); written != Written::whole)
        return not_written(html, html, written);
    std::printf("rig-plot: wrote %s (%llu datagrams)\n", html.c_str(),
                static_cast<unsigned long long>(session.datagrams));
    say_ride(session);
    return 0;
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

int run(int argc, char** argv)
{
    std::string csv;
    std::string png;
    CLI::App app(
        "Renders a session that rig-monitor recorded with --csv: as OUT.html, one page that any current "
        "browser opens offline, with charts to zoom and read and the rig in 3D; as OUT.png, a picture of "
        "attitude, cues and yaw rate, and corner set-points, drawn with gnuplot. Either way with the ride "
        "previewed through a typical car profile, and what to change if it would reach the rig's end stops.",
        "rig-plot");
    rig_tools::prepare(app);
    app.add_option("SESSION.csv", csv, "the recorded session")->required()->check(rig_tools::readable_file);
    app.add_option("OUT", png, "the page (.html) or picture (.png) to write")
        ->required()
        ->check(rig_tools::writable_file);
    rig_tools::RidePreviewSettings preview;
    app.add_option("--bridge-g", preview.full_scale_g,
                   "preview the ride as rig-monitor's bridge would send it with this --bridge-g (default: the one "
                   "the session was bridged with, where its recording says)")
        ->check(rig_tools::bridge_scale)
        ->type_name("G");
    app.add_flag("--bridge-craft-attitude,--bridge-full-bank", preview.craft_attitude,
                 "preview the ride as rig-monitor's bridge would send it with --bridge-craft-attitude");
    rig_tools::parse(app, argc, argv);
    const bool html = ends_with(png, ".html") || ends_with(png, ".htm");
    if (!html && !ends_with(png, ".png"))
        rig_tools::refuse(app, "OUT", rig_tools::quoted(png) + " ends neither in .html nor in .png");
    // The full scale the session was bridged with, unless another is asked for.
    if (app.count("--bridge-g") == 0) {
        std::ifstream recorded(csv, std::ios::binary);
        if (const std::optional<float> g = rig_tools::recorded_full_scale(recorded)) preview.full_scale_g = *g;
    }
    rig_tools::Session session;
    if (!read_session(csv, preview, session)) return 1;
    // Files are written from here on: a stop (Ctrl-C, which reaches gnuplot
    // too) ends the program only once they are taken away or whole in place.
    host_os::watch_stop_requests();
    if (html) return write_report(csv, png, session);

    // gnuplot writes beside the target and exits 0 even when its output
    // failed (a full disk): the picture is checked whole before it is copied
    // to the target, whose writing is checked in turn.
    const std::string script_path = png + ".gnuplot";
    const std::string data_path = png + ".data";
    const std::string drawn_path = png + ".part";
    for (const auto& [path, text] :
         {std::pair{script_path, std::string(plot_script)}, std::pair{data_path, drawn_csv(session)}}) {
        if (const Written written = write_file(path, text); written != Written::whole) {
            const int failure = errno;
            std::remove(script_path.c_str());
            errno = failure;
            return not_written(path, png, written);
        }
    }
    const std::string script = as_file_name(script_path), data = as_file_name(data_path),
                      drawn = as_file_name(drawn_path);
    const char* arguments[] = {"gnuplot", "-c", script.c_str(), data.c_str(), drawn.c_str(), nullptr};
    const int status = host_os::stop_requested() ? 0 : host_os::run_program("gnuplot", arguments);
    std::remove(script_path.c_str());
    std::remove(data_path.c_str());
    std::string picture;
    {
        std::ifstream drawn(drawn_path, std::ios::binary);
        picture.assign(std::istreambuf_iterator<char>(drawn), {});
    }
    std::remove(drawn_path.c_str());
    if (host_os::stop_requested()) return stopped(png);
    if (status < 0) {
        const char* how = host_os::on_windows()
                              ? "install gnuplot for Windows and make sure the folder of gnuplot.exe is on PATH"
                              : "install gnuplot with your system's package manager (on Debian: apt-get install "
                                "gnuplot-nox)";
        std::fprintf(stderr, "rig-plot: gnuplot is not installed: %s; or write OUT.html, which needs nothing\n", how);
        return 1;
    }
    if (status != 0 || !is_whole_png(picture)) {
        std::fprintf(stderr, "rig-plot: gnuplot could not draw %s\n",
                     rig_wire::visible(csv, std::string::npos).c_str());
        return 1;
    }
    if (const Written written = write_file(png, picture); written != Written::whole)
        return not_written(png, png, written);
    std::printf("rig-plot: wrote %s\n", png.c_str());
    say_ride(session);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return rig_tools::run_guarded("rig-plot", run, argc, argv);
}
