// The service configured the way the packaged systemd unit does it: the
// unit's Environment= lines, an /etc/default file over them, and ExecStart's
// words expanded as systemd expands them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "support/process.h"
#include "support/test_ca.h"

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

// The unit with its specifiers filled in (%S the state root) and
// /etc/quillfern-service moved to `configuration`.
struct Unit {
    std::map<std::string, std::string> environment;
    std::vector<std::string> execStartWords;  // after the program
};

Unit readUnit(const std::string& configuration, const std::string& state) {
    const char* source = std::getenv("QUILLFERN_SOURCE_DIR");
    if (source == nullptr) {
        throw std::runtime_error("QUILLFERN_SOURCE_DIR is not set");
    }
    Unit unit;
    std::istringstream lines(
        readText(std::string(source) + "/packaging/quillfern-service.service.in"));
    for (std::string line; std::getline(lines, line);) {
        line = replaceAll(replaceAll(line, "/etc/quillfern-service", configuration), "%S", state);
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
    // /etc/default/quillfern-service; {dir} is the test's folder, {etc}
    // what stands for /etc/quillfern-service.
    std::map<std::string, std::string> defaults;
    // Where the report is stored, under {dir}.
    std::string database;
    // The files in {etc} as the docs say to make them: owned by root (here:
    // another user), group quillfern-service (here: the group the test runs
    // in), mode 0640, read by a service that file modes bind; with
    // admin-token.
    bool groupReadable = false;
    // No {etc}/admin-token: the admin listener takes requests without one.
    bool noTokenFile = false;
};

class PackagedUnitTest : public ::testing::TestWithParam<UnitCase> {};

TEST_P(PackagedUnitTest, StartsFromItsEnvironment) {
    ServiceFiles files;
    const std::string etc = files.dir() + "/etc";
    const std::string state = files.dir() + "/state";
    std::filesystem::create_directories(etc);
    std::filesystem::create_directories(state + "/quillfern-service");
    std::filesystem::copy_file(files.certFile(), etc + "/cert.pem");
    std::filesystem::copy_file(files.keyFile(), etc + "/key.pem");
    if (!GetParam().noTokenFile) {
        std::ofstream(etc + "/admin-token") << "unit-token\n";
    }
    if (GetParam().groupReadable) {
        for (const char* name : {"cert.pem", "key.pem", "admin-token"}) {
            if (!std::filesystem::exists(etc + "/" + name)) {
                continue;
            }
            const std::string path = etc + "/" + name;
            ASSERT_EQ(::chown(path.c_str(), 65534, ::getegid()), 0);
            ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        }
    }

    Unit unit = readUnit(etc, state);
    // Every option comes from a variable that the defaults file can change.
    for (const auto& word : unit.execStartWords) {
        EXPECT_TRUE(word.starts_with("$")) << "ExecStart passes " << word;
    }
    for (const auto& [name, value] : GetParam().defaults) {
        unit.environment[name] = replaceAll(replaceAll(value, "{dir}", files.dir()), "{etc}", etc);
    }
    ServiceLaunch launch;
    launch.args = expand(unit.execStartWords, unit.environment);
    for (const auto& [name, value] : unit.environment) {
        launch.environment[name] = value;
    }
    launch.fileModesBind = GetParam().groupReadable;
    ServiceProcess service(files, launch);
    HttpsClient client(files.caFile());
    // The token file is used when it is there, named by the unit or the
    // defaults file.
    if (GetParam().noTokenFile) {
        EXPECT_EQ(client.get(service.adminUrl("/api/stats")).status, 200);
    } else {
        EXPECT_EQ(client.get(service.adminUrl("/api/stats")).status, 401);
        EXPECT_EQ(
            client.get(service.adminUrl("/api/stats"), {"Authorization: Bearer unit-token"}).status,
            200);
    }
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
                 .database = "option.db"},
        // The documented token file, and the files readable through the
        // group alone.
        UnitCase{.name = "token_file_and_group_readable_files",
                 .defaults = {{"QUILLFERN_LISTEN", "127.0.0.1:0"},
                              {"QUILLFERN_SERVICE_ADMIN_TOKEN_FILE", "{etc}/admin-token"}},
                 .database = "state/quillfern-service/quillfern-service.db",
                 .groupReadable = true},
        UnitCase{.name = "no_token_file",
                 .defaults = {{"QUILLFERN_LISTEN", "127.0.0.1:0"}},
                 .database = "state/quillfern-service/quillfern-service.db",
                 .noTokenFile = true}),
    testing::CaseName());

struct CheckCase {
    const char* name;
    // After --check-config; {cert}, {key}, {dir} and {otherKey} (the key of
    // another certificate) are filled in.
    std::vector<std::string> args;
    int exitCode;
    // One line each on standard error, in order.
    std::vector<std::string> problems;
    // Never printed.
    std::string secret;
};

class CheckConfigTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckConfigTest, OneLinePerProblem) {
    const auto& c = GetParam();
    ServiceFiles files;
    const TestIdentity other = files.ca().issueServerIdentity({"localhost"});
    std::ofstream(files.dir() + "/other-key.pem") << other.privateKeyPem;
    std::ofstream(files.dir() + "/not-a-database.db") << "not a database, but long enough";
    std::vector<std::string> args = {"--check-config"};
    for (std::string arg : c.args) {
        for (const auto& [name, value] :
             std::map<std::string, std::string>{{"{cert}", files.certFile()},
                                                {"{key}", files.keyFile()},
                                                {"{dir}", files.dir()},
                                                {"{otherKey}", files.dir() + "/other-key.pem"}}) {
            arg = replaceAll(arg, name, value);
        }
        args.push_back(arg);
    }
    const ProcessResult result = runService(args);
    ASSERT_TRUE(result.exitCode.has_value()) << result.err;
    EXPECT_EQ(*result.exitCode, c.exitCode) << result.err;
    std::vector<std::string> lines;
    std::istringstream err(result.err);
    for (std::string line; std::getline(err, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), c.problems.size()) << result.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with("quillfern-service: ")) << lines[i];
        EXPECT_NE(lines[i].find(c.problems[i]), std::string::npos) << lines[i];
    }
    if (!c.secret.empty()) {
        EXPECT_EQ(result.err.find(c.secret), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find(c.secret), std::string::npos) << result.out;
    }
    // Nothing is created: not the database a good configuration names.
    EXPECT_FALSE(std::filesystem::exists(files.dir() + "/new.db"));
}

const std::vector<std::string> kGood = {"--listen", "127.0.0.1:0", "--tls-cert",
                                        "{cert}",   "--tls-key",   "{key}"};

std::vector<std::string> good(const std::vector<std::string>& more) {
    std::vector<std::string> args = kGood;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckConfigTest,
    ::testing::Values(
        CheckCase{.name = "everything_usable",
                  .args = good({"--database", "sqlite:{dir}/new.db"}),
                  .exitCode = 0},
        CheckCase{.name = "existing_database",
                  .args = good({"--database", "sqlite:{dir}/not-a-database.db"}),
                  .exitCode = 1,
                  .problems = {"cannot read the database"}},
        CheckCase{.name = "missing_key",
                  .args = {"--listen", "127.0.0.1:0", "--tls-cert", "{cert}", "--tls-key",
                           "{dir}/none.pem", "--database", "sqlite:{dir}/new.db"},
                  .exitCode = 1,
                  .problems = {"none.pem"}},
        CheckCase{.name = "key_of_another_certificate",
                  .args = {"--listen", "127.0.0.1:0", "--tls-cert", "{cert}", "--tls-key",
                           "{otherKey}", "--database", "sqlite:{dir}/new.db"},
                  .exitCode = 1,
                  .problems = {"does not belong to the certificate"}},
        CheckCase{.name = "missing_token_file",
                  .args = good({"--database", "sqlite:{dir}/new.db", "--admin-token-file",
                                "{dir}/no-token"}),
                  .exitCode = 1,
                  .problems = {"no-token"}},
        CheckCase{.name = "database_folder_missing",
                  .args = good({"--database", "sqlite:{dir}/no/such/folder/x.db"}),
                  .exitCode = 1,
                  .problems = {"does not exist"}},
        CheckCase{.name = "every_problem_its_line",
                  .args = {"--listen", "127.0.0.1:0", "--tls-cert", "{cert}", "--tls-key",
                           "{otherKey}", "--admin-token-file", "{dir}/no-token", "--database",
                           "sqlite:{dir}/no/such/folder/x.db"},
                  .exitCode = 1,
                  .problems = {"does not belong", "no-token", "does not exist"}},
        // Port 1 on loopback: refused at once.
        CheckCase{.name = "unreachable_postgres_password_in_user_part",
                  .args = good({"--database", "postgresql://quill:s3cret-pw@127.0.0.1:1/reports"}),
                  .exitCode = 1,
                  .problems = {"cannot reach the database postgresql://quill:***@127.0.0.1:1/"
                               "reports"},
                  .secret = "s3cret-pw"},
        CheckCase{
            .name = "unreachable_read_database",
            .args = good({"--database", "postgresql://quill:s3cret-pw@127.0.0.1:1/reports",
                          "--read-database", "postgresql://quill:s3cret-pw@127.0.0.1:1/standby"}),
            .exitCode = 1,
            .problems = {"cannot reach the database postgresql://quill:***@127.0.0.1:1/reports",
                         "--read-database: cannot reach the database "
                         "postgresql://quill:***@127.0.0.1:1/standby"},
            .secret = "s3cret-pw"},
        CheckCase{.name = "read_database_beside_sqlite",
                  .args = good({"--database", "sqlite:{dir}/new.db", "--read-database",
                                "postgresql://127.0.0.1:1/standby"}),
                  .exitCode = 1,
                  .problems = {"--read-database needs a postgresql:// URI"}},
        CheckCase{.name = "unreachable_postgres_password_parameter",
                  .args = good({"--database",
                                "postgresql://127.0.0.1:1/reports?user=quill&password=s3cret-pw"}),
                  .exitCode = 1,
                  .problems = {"password=***"},
                  .secret = "s3cret-pw"}),
    testing::CaseName());

// The connection budget against the descriptor limit, which the service
// raises to the hard limit: a hard limit of 256 leaves no room for 1024
// connections.
TEST(CheckConfigTest, ConnectionsOverTheDescriptorLimit) {
    ServiceFiles files;
    std::vector<std::string> args = {"-c",
                                     "ulimit -n 256 && exec \"$0\" \"$@\"",
                                     QUILLFERN_SERVICE_PROGRAM,
                                     "--check-config",
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--tls-cert",
                                     files.certFile(),
                                     "--tls-key",
                                     files.keyFile(),
                                     "--database",
                                     "sqlite:" + files.dir() + "/new.db"};
    for (const auto& [connections, exitCode] :
         std::vector<std::pair<std::string, int>>{{"1024", 1}, {"128", 0}}) {
        std::vector<std::string> withConnections = args;
        withConnections.insert(withConnections.end(), {"--max-connections", connections});
        const ProcessResult result = runProcess("/bin/sh", withConnections);
        ASSERT_TRUE(result.exitCode.has_value());
        EXPECT_EQ(*result.exitCode, exitCode) << connections << ": " << result.err;
        if (exitCode != 0) {
            EXPECT_NE(result.err.find("--max-connections 1024"), std::string::npos) << result.err;
            EXPECT_NE(result.err.find("limit of 256"), std::string::npos) << result.err;
        }
    }
}

}  // namespace
}  // namespace quillfern::testing
