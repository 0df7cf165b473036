// The command line of every tool: one option layer (CLI11) with --help and
// --version, the checks the tools share, and one way to report a bad value.
#pragma once

#include "quoted.h"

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

// Runs a tool's `run`; an exception that escapes it becomes one line naming
// the tool and the failure, and exit status 1.
int run_guarded(const char* tool, int (*run)(int, char**), int argc, char** argv);

// A UDP port, 1 to 65535.
extern const CLI::Validator port_number;
// A port to listen on, 0 (any free port, which the program reports) to 65535.
extern const CLI::Validator listening_port;
// A percentage, 0 to 100.
extern const CLI::Validator percent;
// A finite number above zero (seconds).
extern const CLI::Validator positive_seconds;
// A replay's speed factor: a finite number of at least 0.001.
extern const CLI::Validator replay_speed;
// A finite number of g above zero, up to 10 (the bridge's full scale).
extern const CLI::Validator bridge_scale;
// A whole number above zero (a count).
extern const CLI::Validator positive_count;
// A file that can be read.
extern const CLI::Validator readable_file;
// A file that can be created or replaced, or - for standard output.
extern const CLI::Validator writable_file_or_stdout;
// A file that can be created or replaced.
extern const CLI::Validator writable_file;

// An answer typed at a prompt, taken as one value: the spaces around it are
// no part of it, and a second word is refused, as is an answer too long for
// any value. With `decimal`, a decimal comma reads as a point (0,7 is 0.7).
// Returns the problem, or an empty text.
std::string typed_value(std::string typed, bool decimal, std::string& value);

// Whether `path` names a regular file that exists (not a pipe, nor a device).
bool regular_file_exists(const std::string& path);

// Whether two names are the same file (or both standard output, "-").
bool same_file(const std::string& first, const std::string& second);

}  // namespace rig_tools
