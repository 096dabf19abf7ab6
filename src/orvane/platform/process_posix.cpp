#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "orvane/platform/process.h"

extern char** environ;

namespace orvane::platform {

std::filesystem::path executable_path() {
#if defined(__linux__)
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("cannot find the running program: /proc/self/exe: " + ec.message());
    return path;
#else
#error "executable_path is not implemented for this system"
#endif
}

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> vars;
    for (char** e = environ; e && *e; ++e) {
        const char* entry = *e;
        const char* eq = std::strchr(entry, '=');
        if (!eq) continue;
        vars.emplace_back(std::string(entry, eq), std::string(eq + 1));
    }
    return vars;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void use_utf8_console() {}

}  // namespace orvane::platform
