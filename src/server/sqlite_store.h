// The state in one SQLite file, "state.db" in the data folder. Write-ahead logging lets the
// administrator's commands read and change it while the server runs; every change is one
// transaction, so a kill leaves either all of it or none.
#pragma once

#include <filesystem>
#include <memory>

#include "store.h"

namespace orvane::server {

// Opens (creating the folder and the file when missing) and brings the tables up to date.
// Throws StoreError naming the file when it cannot.
std::unique_ptr<Store> open_sqlite_store(const std::filesystem::path& data_folder);

}  // namespace orvane::server
