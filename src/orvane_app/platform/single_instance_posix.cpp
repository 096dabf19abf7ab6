#include <optional>

#include "orvane/platform/file_lock.h"
#include "orvane_app/platform/single_instance.h"
#include "orvane_app/settings.h"

namespace orvane::app::platform {

// "app.lock" in the data folder, locked for the process's life: one app per user and data
// folder, the window and orvane-app --sync alike. A lock that cannot be taken for another
// reason (the folder cannot be written) counts as none held, as on Windows.
bool already_running() {
    static const bool running = [] {
        try {
            static std::optional<orvane::platform::FileLock> held =
                orvane::platform::FileLock::try_lock(data_dir() / "app.lock");
            return !held.has_value();
        } catch (const std::exception&) {
            return false;
        }
    }();
    return running;
}

}  // namespace orvane::app::platform
