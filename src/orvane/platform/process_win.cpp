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

}  // namespace orvane::platform
