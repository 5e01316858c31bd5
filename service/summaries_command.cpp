/*
 * Turns the command line into an action and a database URL, opens that store, and has it either
 * rebuild the summaries or compare them with the rows. Parsing ends before the store is opened, so
 * a malformed command line touches no database. The parser skips the first argument unread, so
 * isSummariesCommand has to be asked first.
 */
#include "summaries_command.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "log.h"
#include "stats/stats_query.h"
#include "store/store.h"

namespace quillfern::service {

namespace {

constexpr int kUsage = 2;
constexpr int kFailure = 1;
constexpr const char* kUsageText =
    "usage: quillfern-service summaries --rebuild|--check --database URL";

enum class Action { Rebuild, Check };

struct Command {
    Action action;
    std::string database;
};

// Accepts the options in any order but each only once: a repeated option, an unknown one or a
// trailing --database without a value falls to the last branch and yields nothing.
std::optional<Command> parse(const std::vector<std::string>& args) {
    std::optional<Action> action;
    std::optional<std::string> database;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if ((arg == "--rebuild" || arg == "--check") && !action) {
            action = arg == "--rebuild" ? Action::Rebuild : Action::Check;
        } else if (arg == "--database" && i + 1 < args.size() && !database) {
            // Advances past the URL too, so the loop does not read it as an option.
            database = args[++i];
        } else if (arg.starts_with("--database=") && !database) {
            database = arg.substr(std::string("--database=").size());
        } else {
            return std::nullopt;
        }
    }
    if (!action || !database) {
        return std::nullopt;
    }
    return Command{*action, *database};
}

// With no day, figure osVersions, value 17.0 and counts 5 and 4, the line for app A reads:
// osVersions of A at "17.0": 5 in the summaries, 4 in the rows.
std::string describe(const SummaryDifference& d) {
    std::string where = d.bundleId;
    if (d.day) {
        where += " first seen " + stats::formatDay(*d.day);
    }
    if (d.figure == "versions" || d.figure == "osVersions") {
        where += " at \"" + d.value + "\"";
    }
    return d.figure + " of " + where + ": " + std::to_string(d.summary) + " in the summaries, " +
           std::to_string(d.rows) + " in the rows";
}

}  // namespace

bool isSummariesCommand(const std::vector<std::string>& args) {
    return !args.empty() && args.front() == "summaries";
}

int runSummariesCommand(const std::vector<std::string>& args) {
    const std::optional<Command> command = parse(args);
    if (!command) {
        logProblem(kUsageText);
        return kUsage;
    }
    try {
        // Opening migrates the schema as the service's start does.
        std::unique_ptr<Store> store = openStore(command->database);
        if (command->action == Action::Rebuild) {
            store->rebuildSummaries();
            std::puts("the summaries were rebuilt from the rows");
            return 0;
        }
        const std::vector<SummaryDifference> differences = store->checkSummaries();
        for (const SummaryDifference& difference : differences) {
            std::printf("%s\n", describe(difference).c_str());
        }
        if (!differences.empty()) {
            std::printf("%zu summary figures differ from the rows\n", differences.size());
            return kFailure;
        }
        std::puts("the summaries match the rows");
        return 0;
    } catch (const std::invalid_argument& e) {
        // Must stay ahead of the std::exception handler, which would also match this type and
        // return 1 instead of 2.
        logProblem(e.what());
        return kUsage;
    } catch (const std::exception& e) {
        logProblem(e.what());
        return kFailure;
    }
}

}  // namespace quillfern::service
