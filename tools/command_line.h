// The command line of every tool: one option layer (CLI11) with --help and
// --version, the checks the tools share, and one way to report a bad value.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace rig_tools {

// A tool's option set with --version, its help showing defaults.
void prepare(CLI::App& app);

// Parses the command line. --help and --version print to standard output
// and exit 0; a bad option or value prints one line naming it to standard
// error and exits 2.
void parse(CLI::App& app, int argc, char** argv);

// Reports a value that passed its syntax check but cannot be used (a name
// that does not resolve, an empty file) the same way: one line, exit 2.
[[noreturn]] void refuse(const CLI::App& app, const std::string& option, const std::string& problem);

// A UDP port, 1 to 65535.
extern const CLI::Validator port_number;
// A percentage, 0 to 100.
extern const CLI::Validator percent;
// A finite number above zero (seconds).
extern const CLI::Validator positive_seconds;
// A whole number above zero (a count).
extern const CLI::Validator positive_count;
// A file that can be read.
extern const CLI::Validator readable_file;
// A file that can be created or replaced, or - for standard output.
extern const CLI::Validator writable_file_or_stdout;
// A file that can be created or replaced.
extern const CLI::Validator writable_file;

}  // namespace rig_tools
