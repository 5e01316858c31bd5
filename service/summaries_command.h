// quillfern-service summaries --rebuild|--check --database URL: for an
// operator who doubts the summary figures, recreates them from the stored
// rows, or compares them with the rows.
#pragma once

#include <string>
#include <vector>

namespace quillfern::service {

// Whether the command line names this command (its first argument).
bool isSummariesCommand(const std::vector<std::string>& args);

// Runs it: 0 when rebuilt or when the summaries match the rows, 1 when they
// differ (each difference printed on standard output) or the database fails,
// 2 for a usage error.
int runSummariesCommand(const std::vector<std::string>& args);

}  // namespace quillfern::service
