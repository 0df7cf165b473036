// rig-plot: renders a session that rig-monitor recorded as CSV into a PNG of
// time series (attitude, cues and yaw rate, corner set-points) with gnuplot.
#include "command_line.h"
#include "os.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// A gnuplot string literal: inside single quotes, a quote is written twice.
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

std::string plot_script(const std::string& csv, const std::string& png)
{
    const std::string data = quoted(csv);
    return "set terminal png size 1200,1000\n"
           "set output " +
           quoted(png) +
           "\n"
           "set datafile separator ','\n"
           "set key outside right\n"
           "set grid\n"
           "set xlabel 'time (s)'\n"
           "set multiplot layout 3,1 title 'motion rig session'\n"
           "set ylabel 'radians'\n"
           "plot " +
           data +
           " using 'time':'yaw' with lines title 'yaw', '' using 'time':'pitch' with lines title "
           "'pitch', '' using 'time':'roll' with lines title 'roll'\n"
           "set ylabel 'cue / rad per s'\n"
           "plot " +
           data +
           " using 'time':'body_accel_x' with lines title 'sideways', '' using "
           "'time':'body_accel_y' with lines title 'vertical', '' using 'time':'body_accel_z' with lines title "
           "'forward', '' using 'time':'yaw_rate' with lines title 'yaw rate'\n"
           "set ylabel 'heave'\n"
           "plot " +
           data +
           " using 'time':'corner_heave_0' with lines title 'corner 0', '' using "
           "'time':'corner_heave_1' with lines title 'corner 1', '' using 'time':'corner_heave_2' with lines title "
           "'corner 2', '' using 'time':'corner_heave_3' with lines title 'corner 3'\n"
           "unset multiplot\n";
}

}  // namespace

int main(int argc, char** argv)
{
    std::string csv;
    std::string png;
    CLI::App app(
        "Renders a session that rig-monitor recorded with --csv into a PNG picture of attitude, cues and "
        "yaw rate, and corner set-points, with gnuplot.",
        "rig-plot");
    rig_tools::prepare(app);
    app.add_option("SESSION.csv", csv, "the recorded session")->required()->check(rig_tools::readable_file);
    app.add_option("OUT.png", png, "the picture to write")->required()->check(rig_tools::writable_file);
    rig_tools::parse(app, argc, argv);

    const std::string script_path = png + ".gnuplot";
    {
        std::ofstream script(script_path, std::ios::trunc);
        script << plot_script(csv, png);
        script.close();
        if (!script) {
            std::fprintf(stderr, "rig-plot: cannot write %s\n", script_path.c_str());
            return 1;
        }
    }
    const char* arguments[] = {"gnuplot", script_path.c_str(), nullptr};
    const int status = host_os::run_program("gnuplot", arguments);
    std::remove(script_path.c_str());
    if (status < 0) {
        std::fprintf(stderr, "rig-plot: gnuplot is not installed: %s\n", host_os::gnuplot_install_hint());
        return 1;
    }
    if (status != 0) {
        std::fprintf(stderr, "rig-plot: gnuplot failed on %s\n", csv.c_str());
        return 1;
    }
    std::printf("rig-plot: wrote %s\n", png.c_str());
    return 0;
}
