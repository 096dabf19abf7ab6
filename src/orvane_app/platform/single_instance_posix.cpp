#include "orvane_app/platform/single_instance.h"

namespace orvane::app::platform {

bool already_running() { return false; }

}  // namespace orvane::app::platform
