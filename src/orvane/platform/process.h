// Facts about the running process that differ per operating system: where its program file
// is, what its environment holds, which computer it runs on, and whether a process of this
// computer still runs. process_posix.cpp and process_win.cpp implement them.
// Text is UTF-8 on every side of this interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::platform {

// The full path of the running program's file. Throws std::runtime_error when the system
// cannot tell.
std::filesystem::path executable_path();

// Every environment variable as (name, value), in the order the system lists them. On
// Windows the names are upper-cased (variable names there ignore case) and both sides are
// converted from UTF-16 to UTF-8; elsewhere they are the bytes as the system holds them.
std::vector<std::pair<std::string, std::string>> environment();

// The program's arguments (argv[0] first) as UTF-8. On Windows they are read again from the
// system's UTF-16 command line, since argv holds them in the ANSI code page, which turns every
// character outside it into '?' (a folder "कंपनी" on an English Windows); elsewhere they are
// argv's bytes.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Lets the console show the UTF-8 text the program writes (on Windows the console's output
// code page becomes UTF-8 until the program ends; nothing elsewhere). Output to a file or a
// pipe is the same UTF-8 bytes either way.
void use_utf8_console();

// This computer's host name ("" when the system does not tell).
std::string host_name();

// A process as another process can recognise it later: its id, and its start (the time it
// started and, on Linux, the boot it started in), which a later process given the same id
// does not share.
struct ProcessIdentity {
    std::int64_t id = 0;
    std::string start;
};
ProcessIdentity this_process();
// Whether that process (of this computer) still runs: false once it has ended, also when
// its id has gone to another process since; nothing when the system cannot tell.
std::optional<bool> process_running(const ProcessIdentity& process);

}  // namespace orvane::platform
