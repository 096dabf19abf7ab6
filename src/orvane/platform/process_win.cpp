#include <cstdlib>
#include <cwchar>
#include <stdexcept>
#include <string>

#include "orvane/platform/process.h"
#include "orvane/platform/win32.h"

namespace orvane::platform {

std::filesystem::path executable_path() {
    // The path may be longer than MAX_PATH; grow the buffer until it fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            throw std::runtime_error("cannot find the running program: " + win32::error_text(GetLastError()));
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> vars;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return vars;
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
        // Entries such as "=C:=C:\work" (the folder of each drive) start with "=": no variables.
        const wchar_t* eq = std::wcschr(entry + 1, L'=');
        if (entry[0] == L'=' || !eq) continue;
        // Names ignore case on Windows; the settings compare them upper-cased.
        std::wstring name(entry, eq);
        CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
        vars.emplace_back(win32::narrow(name), win32::narrow(eq + 1));
    }
    FreeEnvironmentStringsW(block);
    return vars;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // Without the system's command line, argv is all there is.
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) args.push_back(win32::narrow(wide[i]));
    LocalFree(wide);
    return args;
}

namespace {
UINT console_code_page_before = 0;
void restore_console_code_page() {
    if (console_code_page_before != 0) SetConsoleOutputCP(console_code_page_before);
}
}  // namespace

void use_utf8_console() {
    // The console outlives the program (a Command Prompt): its code page is given back at exit.
    UINT before = GetConsoleOutputCP();
    if (before == 0 || before == CP_UTF8) return;  // no console, or already UTF-8
    if (!SetConsoleOutputCP(CP_UTF8)) return;
    console_code_page_before = before;
    std::atexit(restore_console_code_page);
}

std::string host_name() {
    wchar_t name[256] = {};
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
    return win32::narrow(std::wstring_view(name, size));
}

namespace {

// The creation time of a process, as the system's 100 ns ticks; "" when it cannot be read.
std::string creation_of(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return "";
    ULARGE_INTEGER t;
    t.LowPart = created.dwLowDateTime;
    t.HighPart = created.dwHighDateTime;
    return std::to_string(t.QuadPart);
}

}  // namespace

ProcessIdentity this_process() {
    ProcessIdentity me;
    me.id = static_cast<std::int64_t>(GetCurrentProcessId());
    me.start = creation_of(GetCurrentProcess());
    return me;
}

std::optional<bool> process_running(const ProcessIdentity& process) {
    if (process.id <= 0) return std::nullopt;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(process.id));
    if (!h) {
        // No process of that id at all; any other refusal (access) leaves it open.
        if (GetLastError() == ERROR_INVALID_PARAMETER) return false;
        return std::nullopt;
    }
    DWORD code = 0;
    bool active = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    std::string start = creation_of(h);
    CloseHandle(h);
    if (!active) return false;
    if (process.start.empty() || start.empty()) return std::nullopt;
    return start == process.start;
}

}  // namespace orvane::platform
