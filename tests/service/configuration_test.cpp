// The service configured the way the packaged systemd unit does it: the
// unit's Environment= lines, an /etc/default file over them, and ExecStart's
// words expanded as systemd expands them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "service/service_harness.h"
#include "support/cases.h"

namespace quillfern::testing {
namespace {

std::string readText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The unit with its specifiers filled in: %d the credentials folder, %S the
// state root.
struct Unit {
    std::map<std::string, std::string> environment;
    std::vector<std::string> execStartWords;  // after the program
};

Unit readUnit(const std::string& credentials, const std::string& state) {
    const char* source = std::getenv("QUILLFERN_SOURCE_DIR");
    if (source == nullptr) {
        throw std::runtime_error("QUILLFERN_SOURCE_DIR is not set");
    }
    Unit unit;
    std::istringstream lines(
        readText(std::string(source) + "/packaging/quillfern-service.service.in"));
    for (std::string line; std::getline(lines, line);) {
        line = replaceAll(replaceAll(line, "%d", credentials), "%S", state);
        if (line.starts_with("Environment=")) {
            const std::string assignment = line.substr(std::string("Environment=").size());
            const auto eq = assignment.find('=');
            unit.environment[assignment.substr(0, eq)] = assignment.substr(eq + 1);
        } else if (line.starts_with("ExecStart=")) {
            std::istringstream words(line.substr(std::string("ExecStart=").size()));
            std::string program;
            words >> program;
            for (std::string word; words >> word;) {
                unit.execStartWords.push_back(word);
            }
        }
    }
    return unit;
}

// systemd's expansion: $NAME splits the value at white space, ${NAME} is one
// word.
std::vector<std::string> expand(const std::vector<std::string>& words,
                                const std::map<std::string, std::string>& environment) {
    std::vector<std::string> args;
    const std::regex whole("\\$\\{([A-Z_]+)\\}");
    const std::regex split("\\$([A-Z_]+)");
    for (const auto& word : words) {
        std::smatch match;
        if (std::regex_match(word, match, whole)) {
            args.push_back(environment.at(match[1].str()));
        } else if (std::regex_match(word, match, split)) {
            std::istringstream value(environment.at(match[1].str()));
            for (std::string part; value >> part;) {
                args.push_back(part);
            }
        } else {
            args.push_back(word);
        }
    }
    return args;
}

struct UnitCase {
    const char* name;
    // /etc/default/quillfern-service; {dir} is the test's folder.
    std::map<std::string, std::string> defaults;
    // Where the report is stored, under {dir}.
    std::string database;
};

class PackagedUnitTest : public ::testing::TestWithParam<UnitCase> {};

TEST_P(PackagedUnitTest, StartsFromItsEnvironment) {
    ServiceFiles files;
    const std::string credentials = files.dir() + "/credentials";
    const std::string state = files.dir() + "/state";
    std::filesystem::create_directories(credentials);
    std::filesystem::create_directories(state + "/quillfern-service");
    std::filesystem::copy_file(files.certFile(), credentials + "/cert.pem");
    std::filesystem::copy_file(files.keyFile(), credentials + "/key.pem");

    Unit unit = readUnit(credentials, state);
    // Every option comes from a variable that the defaults file can change.
    for (const auto& word : unit.execStartWords) {
        EXPECT_TRUE(word.starts_with("$")) << "ExecStart passes " << word;
    }
    for (const auto& [name, value] : GetParam().defaults) {
        unit.environment[name] = replaceAll(value, "{dir}", files.dir());
    }
    ServiceLaunch launch;
    launch.args = expand(unit.execStartWords, unit.environment);
    for (const auto& [name, value] : unit.environment) {
        launch.environment[name] = value;
    }
    ServiceProcess service(files, launch);
    HttpsClient client(files.caFile());
    EXPECT_EQ(client.post(service.publicUrl("/api/api/download-check"), reportJson({})).status,
              200);
    EXPECT_EQ(service.stop(), 0);
    EXPECT_EQ(readRows(files.dir() + "/" + GetParam().database).size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PackagedUnitTest,
    ::testing::Values(
        // A defaults file written for the older unit.
        UnitCase{.name = "older_listen_variable",
                 .defaults = {{"QUILLFERN_LISTEN", "127.0.0.1:0"}},
                 .database = "state/quillfern-service/quillfern-service.db"},
        UnitCase{.name = "variables_over_the_defaults",
                 .defaults = {{"QUILLFERN_SERVICE_LISTEN", "127.0.0.1:0"},
                              {"QUILLFERN_SERVICE_DATABASE", "sqlite:{dir}/elsewhere.db"}},
                 .database = "elsewhere.db"},
        UnitCase{.name = "extra_options_win_over_variables",
                 .defaults = {{"QUILLFERN_LISTEN", "127.0.0.1:0"},
                              {"QUILLFERN_SERVICE_DATABASE", "sqlite:{dir}/variable.db"},
                              {"QUILLFERN_SERVICE_OPTIONS",
                               "--admin-listen 127.0.0.1:0 --database sqlite:{dir}/option.db"}},
                 .database = "option.db"}),
    testing::CaseName());

}  // namespace
}  // namespace quillfern::testing
