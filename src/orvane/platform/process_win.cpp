#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdexcept>
#include <string>

#include "orvane/platform/process.h"

namespace orvane::platform {

namespace {

std::string to_utf8(const wchar_t* text, int length) {
    if (length == 0) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

std::filesystem::path executable_path() {
    // The path may be longer than MAX_PATH; grow the buffer until it fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) throw std::runtime_error("cannot find the running program (GetModuleFileNameW failed)");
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
    for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
        // Entries such as "=C:=C:\\work" (per-drive folders) start with "=": not variables.
        const wchar_t* eq = wcschr(entry + 1, L'=');
        if (entry[0] == L'=' || !eq) continue;
        std::wstring name(entry, eq);
        CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
        vars.emplace_back(to_utf8(name.data(), static_cast<int>(name.size())),
                          to_utf8(eq + 1, static_cast<int>(wcslen(eq + 1))));
    }
    FreeEnvironmentStringsW(block);
    return vars;
}

}  // namespace orvane::platform
