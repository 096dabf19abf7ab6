#include "orvane/platform/win32.h"
#include "orvane_app/platform/single_instance.h"

namespace orvane::app::platform {

NamedMutex::NamedMutex(const std::string& name) {
    std::wstring wide = win32::widen(name);
    HANDLE handle = CreateMutexW(nullptr, FALSE, wide.c_str());
    // Read at once: any later call may overwrite the thread's last error.
    DWORD error = GetLastError();
    handle_ = handle;
    already_existed_ = handle != nullptr && error == ERROR_ALREADY_EXISTS;
}

NamedMutex::~NamedMutex() {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

bool already_running() {
    // Never destroyed before the process ends, so the handle stays open as long as we run.
    static NamedMutex* instance = new NamedMutex("OrvaneApp");
    return instance->already_existed();
}

}  // namespace orvane::app::platform
