// The desktop app's logic without its window: settings and the protected device token, the
// app log, and the actions the window runs on its worker thread.
#pragma once

#include "orvane_app/app_log.h"
#include "orvane_app/settings.h"
