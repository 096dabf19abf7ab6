// Setting and clearing environment variables in tests, the way the code under test reads
// them: the process's own block. On Windows that is what GetEnvironmentVariableW sees (the C
// runtime keeps a copy of its own, which setenv does not exist to change and which cannot
// hold an empty value); values are UTF-8 on every system.
#pragma once

#include <optional>
#include <string>

#if defined(_WIN32)
#include "orvane/platform/win32.h"
#else
#include <cstdlib>
#endif

namespace orvane::testing {

inline std::optional<std::string> get_env(const std::string& name) {
#if defined(_WIN32)
    std::wstring wide_name = win32::widen(name);
    DWORD n = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (n == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), n);
    value.resize(n);
    return win32::narrow(value);
#else
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
#endif
}

inline void set_env(const std::string& name, const std::string& value) {
#if defined(_WIN32)
    SetEnvironmentVariableW(win32::widen(name).c_str(), win32::widen(value).c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unset_env(const std::string& name) {
#if defined(_WIN32)
    SetEnvironmentVariableW(win32::widen(name).c_str(), nullptr);
#else
    ::unsetenv(name.c_str());
#endif
}

// Sets (or, given nothing, clears) a variable for the life of the object, then puts back
// what was there.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)), old_(get_env(name_)) {
        if (value)
            set_env(name_, *value);
        else
            unset_env(name_);
    }
    ~ScopedEnv() {
        if (old_)
            set_env(name_, *old_);
        else
            unset_env(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace orvane::testing
