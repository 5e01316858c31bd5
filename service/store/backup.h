// `quillfern-service backup`: a consistent copy of a SQLite database that
// the service may be writing meanwhile.
#pragma once

#include <stdexcept>
#include <string>

namespace quillfern::service {

// Copies the SQLite database at `path` into the new file `target` (mode
// 0600) in one read transaction, so that the copy holds exactly what was
// committed when it began; the writer goes on meanwhile (WAL). Throws
// std::runtime_error when `target` exists (it is left alone) or the copy
// fails (the partial target is removed).
void backupSqlite(const std::string& path, const std::string& target);

}  // namespace quillfern::service
