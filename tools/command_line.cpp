#include "command_line.h"

#include "os/os.h"
#include "wire/csv_line.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>

namespace rig_tools {
namespace {

// The whole text as an unsigned decimal number no greater than `limit`.
bool whole_number(const std::string& text, unsigned long long limit, unsigned long long& value)
{
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && value <= limit;
}

std::string in_quotes(const std::string& text)
{
    return quoted(text);
}

// Whether `word` reads as a number, such as -1 or -.5.
bool number(const std::string& word)
{
    char* end = nullptr;
    std::strtod(word.c_str(), &end);
    return end != word.c_str() && *end == '\0';
}

// An argument that starts with - as options do but names none of the tool's
// (a file such as -.csv): the option layer would take it for one and fill
// the names given after it into the wrong places, so it is refused first,
// in plain words.
void refuse_unknown_options(const CLI::App& app, int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") return;
        if (word.size() < 2 || word[0] != '-' || number(word)) continue;
        const std::string name = word.substr(0, word.find('='));
        if (app.get_option_no_throw(name) != nullptr) continue;
        if (name.size() > 2 && name[1] != '-' && app.get_option_no_throw(name.substr(0, 2)) != nullptr)
            continue;  // a short option with its value attached
        std::fprintf(stderr, "%s: %s is no option of %s (a file whose name starts with - is given as ./%s)\n",
                     app.get_name().c_str(), quoted(word).c_str(), app.get_name().c_str(),
                     rig_wire::visible(word, std::string::npos).c_str());
        std::exit(2);
    }
}

// A name as the owner typed it, in UTF-8 on every system (the Windows
// programs get their arguments so), whatever code page the C library's
// own conversion assumes.
std::filesystem::path path_of(const std::string& name)
{
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

std::string text_of(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// Whether the file can be written, found out without changing it: opened for
// appending, and removed again when this check created it.
std::string writable_problem(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    if (path.empty()) return "a file name is needed";
    const fs::path file = path_of(path);
    if (fs::is_directory(file, error)) return in_quotes(path) + " is a folder, not a file";
    const fs::path folder = file.parent_path();
    if (!folder.empty() && !fs::is_directory(folder, error))
        return "cannot create " + in_quotes(path) + ": the folder " + in_quotes(text_of(folder)) + " does not exist";
    const auto status = fs::status(file, error);
    // A pipe or a device is taken as it is when it is written: opening a pipe
    // here would wait for its reader, or hand the reader an end of file.
    if (fs::exists(status) && !fs::is_regular_file(status)) return {};
    const bool existed = fs::exists(status);
    const bool opened = std::ofstream(path, std::ios::app).is_open();
    const std::string reason = std::strerror(errno);
    if (!opened) return "cannot write " + in_quotes(path) + ": " + reason;
    // What was made, the file a link names and not the link itself.
    if (!existed) fs::remove(fs::weakly_canonical(file, error), error);
    return {};
}

}  // namespace

const CLI::Validator port_number(
    [](std::string& text) {
        std::uint16_t port = 0;
        if (host_os::parse_port(text, port) && port >= 1) return std::string();
        return in_quotes(text) + " is not a port number from 1 to 65535";
    },
    "");

const CLI::Validator listening_port(
    [](std::string& text) {
        std::uint16_t port = 0;
        if (host_os::parse_port(text, port)) return std::string();
        return in_quotes(text) + " is not a port number from 0 (any free port) to 65535";
    },
    "");

const CLI::Validator percent(
    [](std::string& text) {
        unsigned long long value = 0;
        if (whole_number(text, 100, value)) return std::string();
        return in_quotes(text) + " is not a whole percentage from 0 to 100";
    },
    "");

bool positive_finite(const std::string& text)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && std::isfinite(value) && value > 0;
}

const CLI::Validator positive_seconds(
    [](std::string& text) {
        return positive_finite(text) ? std::string() : in_quotes(text) + " is not a number of seconds above 0";
    },
    "");

// Slower than a thousandth, a day's recording would last longer than a
// replay can be timed.
const CLI::Validator replay_speed(
    [](std::string& text) {
        if (positive_finite(text) && std::strtod(text.c_str(), nullptr) >= 0.001) return std::string();
        return in_quotes(text) + " is not a number of at least 0.001";
    },
    "");

const CLI::Validator bridge_scale(
    [](std::string& text) {
        if (positive_finite(text) && std::strtod(text.c_str(), nullptr) <= 10) return std::string();
        return in_quotes(text) + " is not a number of g above 0 and up to 10";
    },
    "");

const CLI::Validator positive_count(
    [](std::string& text) {
        unsigned long long value = 0;
        if (whole_number(text, ~0ull, value) && value >= 1) return std::string();
        return in_quotes(text) + " is not a whole number above 0";
    },
    "");

const CLI::Validator readable_file(
    [](std::string& path) {
        std::error_code error;
        if (std::filesystem::is_directory(path_of(path), error)) return in_quotes(path) + " is a folder, not a file";
        // A device such as /dev/zero never ends; a pipe ends when its writer does.
        const auto status = std::filesystem::status(path_of(path), error);
        if (!error && !std::filesystem::is_regular_file(status) && !std::filesystem::is_fifo(status))
            return in_quotes(path) + " is not a file";
        if (!std::ifstream(path)) return "cannot read " + in_quotes(path);
        return std::string();
    },
    "");

const CLI::Validator writable_file([](std::string& path) { return writable_problem(path); }, "");

const CLI::Validator writable_file_or_stdout(
    [](std::string& path) { return path == "-" ? std::string() : writable_problem(path); }, "");

std::string typed_value(std::string typed, bool decimal, std::string& value)
{
    constexpr std::size_t longest = 40;
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!typed.empty() && space(typed.back())) typed.pop_back();
    std::size_t first = 0;
    while (first < typed.size() && space(typed[first])) ++first;
    typed.erase(0, first);
    if (typed.size() > longest)
        return "the answer is " + std::to_string(typed.size()) + " characters long: type the number alone";
    if (std::find_if(typed.begin(), typed.end(), space) != typed.end())
        return in_quotes(typed) + " is more than one value: type the number alone";
    if (decimal && std::count(typed.begin(), typed.end(), ',') == 1 && typed.find('.') == std::string::npos)
        typed[typed.find(',')] = '.';
    value = typed;
    return {};
}

bool regular_file_exists(const std::string& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path_of(path), error);
}

bool same_file(const std::string& first, const std::string& second)
{
    namespace fs = std::filesystem;
    if (first == second) return true;
    if (first == "-" || second == "-") return false;
    std::error_code error;
    if (fs::equivalent(path_of(first), path_of(second), error)) return true;
    const fs::path one = fs::weakly_canonical(path_of(first), error);
    return !error && one == fs::weakly_canonical(path_of(second), error) && !error;
}

void prepare(CLI::App& app)
{
    // Paths such as /tmp/x are values, not Windows-style options.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string(app.get_name()) + " " TARN_VERSION);
    app.get_formatter()->column_width(34);
    app.option_defaults()->always_capture_default();
}

void parse(CLI::App& app, int argc, char** argv)
{
    host_os::keep_own_console_open_at_exit();
    refuse_unknown_options(app, argc, argv);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& request) {
        std::exit(app.exit(request));
    } catch (const CLI::CallForVersion& request) {
        std::exit(app.exit(request));
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "%s: %s (see %s --help)\n", app.get_name().c_str(),
                     rig_wire::visible(error.what(), std::string::npos).c_str(), app.get_name().c_str());
        std::exit(2);
    }
}

int run_guarded(const char* tool, int (*run)(int, char**), int argc, char** argv)
{
    host_os::report_write_limits_as_errors();
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", tool, rig_wire::visible(error.what(), std::string::npos).c_str());
        return 1;
    }
}

void refuse(const CLI::App& app, const std::string& option, const std::string& problem)
{
    std::fprintf(stderr, "%s: %s: %s\n", app.get_name().c_str(), option.c_str(),
                 rig_wire::visible(problem, std::string::npos).c_str());
    std::exit(2);
}

}  // namespace rig_tools
