#include "orvane/sync/error_kind.h"

#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>

#include "orvane/values/errors.h"

namespace orvane {

std::string error_kind(const std::exception& error) {
    if (auto* own = dynamic_cast<const Error*>(&error)) return own->kind();
    // A file-system error is a kind of system error, so it is asked for first.
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&error)) return "FileSystemError";
    if (dynamic_cast<const nlohmann::json::exception*>(&error)) return "JSONError";
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
    if (dynamic_cast<const std::system_error*>(&error)) return "SystemError";
    return "Error";
}

}  // namespace orvane
