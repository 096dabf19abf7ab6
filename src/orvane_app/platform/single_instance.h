// One window per Windows session: the named mutex "OrvaneApp", which the app's installer
// also looks for to learn whether the app is running.
#pragma once

#include <string>

namespace orvane::app::platform {

// Whether another instance holds the mutex "OrvaneApp"; this process holds it from the first
// call until it ends, and later calls give the first answer again. On Windows it is
// CreateMutexW (no security attributes, not owned, no namespace prefix) followed by
// GetLastError: ERROR_ALREADY_EXISTS means another instance runs, anything else, a failure to
// create the mutex included, means none. Elsewhere it is a lock on "app.lock" in the data
// folder, held likewise.
bool already_running();

#if defined(_WIN32)

// A named mutex held open for the object's lifetime.
class NamedMutex {
public:
    explicit NamedMutex(const std::string& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // The mutex was there before this object opened it.
    bool already_existed() const { return already_existed_; }
    // CreateMutexW gave a handle.
    bool created() const { return handle_ != nullptr; }

private:
    void* handle_ = nullptr;
    bool already_existed_ = false;
};

#endif

}  // namespace orvane::app::platform
