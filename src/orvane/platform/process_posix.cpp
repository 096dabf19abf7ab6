#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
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

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

namespace {

std::string read_small_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::string text(std::istreambuf_iterator<char>(in), {});
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// "{boot id}/{start time in clock ticks after boot}" of a process, from /proc; "" when it has
// none (no such process, or no /proc).
std::string linux_start(std::int64_t id) {
    std::string stat = read_small_file(("/proc/" + std::to_string(id) + "/stat").c_str());
    // The command name in parentheses may hold blanks and parentheses: fields count after the last ")".
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return "";
    std::size_t at = close + 1;
    // Fields 3 onwards; the start time is field 22.
    for (int field = 3; field < 22; ++field) {
        at = stat.find(' ', at + 1);
        if (at == std::string::npos) return "";
    }
    std::size_t end = stat.find(' ', at + 1);
    std::string start = stat.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    std::string boot = read_small_file("/proc/sys/kernel/random/boot_id");
    if (start.empty() || boot.empty()) return "";
    return boot + "/" + start;
}

}  // namespace

ProcessIdentity this_process() {
    ProcessIdentity me;
    me.id = static_cast<std::int64_t>(getpid());
    me.start = linux_start(me.id);
    return me;
}

std::optional<bool> process_running(const ProcessIdentity& process) {
    if (process.id <= 0) return std::nullopt;
    if (!process.start.empty()) {
        std::string now = linux_start(process.id);
        if (!now.empty() || ::access("/proc/self/stat", R_OK) == 0) return now == process.start;
    }
    // Without /proc the id alone: gone is certain, present may be another process.
    if (::kill(static_cast<pid_t>(process.id), 0) != 0 && errno == ESRCH) return false;
    return std::nullopt;
}

}  // namespace orvane::platform
