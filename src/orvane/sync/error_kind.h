// The name of a failure's kind, as abort texts and the app's messages give it.
#pragma once

#include <exception>
#include <string>

namespace orvane {

// The system's own kinds by their names ("SyncError", "UploadRejected", ...); the platform's
// as "FileSystemError", "JSONError", "MemoryError" and "SystemError"; anything else "Error".
std::string error_kind(const std::exception& error);

}  // namespace orvane
