// The options from the command line and the environment together: which
// wins, the older variable, booleans, and the variables that are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"
#include "support/cases.h"

namespace quillfern::service {
namespace {

using testing::PrintTo;

// These tables call parseOptions with a list of arguments and a map of variables, so the real
// environment of the process plays no part. EnvironmentTest compares the resulting options,
// BooleanTest sends one word through both routes, and RefusedEnvironmentTest expects a UsageError
// with a given text. Together they fix the order of precedence: flag, own variable, older
// variable, default. The certificate and key below go into the environment of every case, so that
// a case turns only on the setting it is about.
const Environment kTls = {{"QUILLFERN_SERVICE_TLS_CERT", "cert.pem"},
                          {"QUILLFERN_SERVICE_TLS_KEY", "key.pem"}};

// Takes its argument by value and returns the merged copy, so kTls stays the same for the other
// cases.
Environment withTls(Environment more) {
    more.insert(kTls.begin(), kTls.end());
    return more;
}

// One row: the input, then the expected options. Rows use designated initialisers, which must
// follow the order of the fields, and a field left out keeps its default here.
struct EnvironmentCase {
    const char* name;
    // The arguments alone, without a program name in front.
    std::vector<std::string> args;
    Environment environment;
    // What the parse gives.
    std::string listen;
    std::string adminListen;
    // This and the two defaults below are what the parser must give when neither a flag nor a
    // variable sets the option.
    std::string database = "sqlite:quillfern-service.db";
    bool keepDeviceNames = false;
    int idleTimeout = 30;
};

class EnvironmentTest : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(EnvironmentTest, Parses) {
    const auto& c = GetParam();
    const Options options = parseOptions(c.args, c.environment);
    // An IPv6 address prints without brackets, so the input "[::1]:9000" is expected as
    // "::1:9000".
    const auto text = [](const boost::asio::ip::tcp::endpoint& endpoint) {
        return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    };
    EXPECT_EQ(text(options.listen), c.listen);
    EXPECT_EQ(text(options.adminListen), c.adminListen);
    EXPECT_EQ(options.tlsCert, "cert.pem");
    EXPECT_EQ(options.tlsKey, "key.pem");
    EXPECT_EQ(options.database, c.database);
    EXPECT_EQ(options.keepDeviceNames, c.keepDeviceNames);
    EXPECT_EQ(options.idleTimeout.count(), c.idleTimeout);
}

// The flag_wins_over_variable row sets the idle timeout variable to 0, a value refused when it
// stands alone in the table further down; with the flag present it must not be an error. The same
// row mixes the "--name value" and "--name=value" forms. In empty_variable_is_unset the empty
// listen variable lets the older one through, giving port 3000, and the empty database variable
// leaves the default.
INSTANTIATE_TEST_SUITE_P(
    Table, EnvironmentTest,
    ::testing::Values(
        EnvironmentCase{.name = "variables_alone",
                        .environment = withTls({{"QUILLFERN_SERVICE_LISTEN", "127.0.0.1:8443"},
                                                {"QUILLFERN_SERVICE_ADMIN_LISTEN", "[::1]:9000"},
                                                {"QUILLFERN_SERVICE_DATABASE", "sqlite:a.db"},
                                                {"QUILLFERN_SERVICE_KEEP_DEVICE_NAMES", "yes"},
                                                {"QUILLFERN_SERVICE_IDLE_TIMEOUT", "5"}}),
                        .listen = "127.0.0.1:8443",
                        .adminListen = "::1:9000",
                        .database = "sqlite:a.db",
                        .keepDeviceNames = true,
                        .idleTimeout = 5},
        EnvironmentCase{.name = "flag_wins_over_variable",
                        .args = {"--listen", "127.0.0.1:1000", "--database=sqlite:flag.db",
                                 "--keep-device-names=no", "--idle-timeout", "7"},
                        .environment = withTls({{"QUILLFERN_SERVICE_LISTEN", "127.0.0.1:2000"},
                                                {"QUILLFERN_SERVICE_DATABASE", "sqlite:var.db"},
                                                {"QUILLFERN_SERVICE_KEEP_DEVICE_NAMES", "1"},
                                                {"QUILLFERN_SERVICE_IDLE_TIMEOUT", "0"}}),
                        .listen = "127.0.0.1:1000",
                        .adminListen = "127.0.0.1:1001",
                        .database = "sqlite:flag.db",
                        .idleTimeout = 7},
        EnvironmentCase{.name = "older_listen_variable",
                        .environment = withTls({{"QUILLFERN_LISTEN", "127.0.0.1:3000"}}),
                        .listen = "127.0.0.1:3000",
                        .adminListen = "127.0.0.1:3001"},
        EnvironmentCase{.name = "own_variable_wins_over_older",
                        .environment = withTls({{"QUILLFERN_LISTEN", "127.0.0.1:3000"},
                                                {"QUILLFERN_SERVICE_LISTEN", "127.0.0.1:4000"}}),
                        .listen = "127.0.0.1:4000",
                        .adminListen = "127.0.0.1:4001"},
        EnvironmentCase{.name = "empty_variable_is_unset",
                        .environment = withTls({{"QUILLFERN_LISTEN", "127.0.0.1:3000"},
                                                {"QUILLFERN_SERVICE_LISTEN", ""},
                                                {"QUILLFERN_SERVICE_DATABASE", ""}}),
                        .listen = "127.0.0.1:3000",
                        .adminListen = "127.0.0.1:3001"},
        // The unit's variable of extra arguments is systemd's to split.
        EnvironmentCase{.name = "extra_arguments_variable_is_not_an_option",
                        .args = {"--listen", "127.0.0.1:0"},
                        .environment = withTls({{"QUILLFERN_SERVICE_OPTIONS", "--bogus"}}),
                        .listen = "127.0.0.1:0",
                        .adminListen = "127.0.0.1:0"}),
    testing::CaseName());

// A word and the truth value it must give by either route.
struct BooleanCase {
    const char* name;
    std::string text;
    bool value;
};

class BooleanTest : public ::testing::TestWithParam<BooleanCase> {};

// The same words from a variable and after "=" on the command line.
TEST_P(BooleanTest, TakesTheWords) {
    const auto& c = GetParam();
    // The listen address is required, so each parse needs one even though only the boolean is
    // looked at.
    const std::vector<std::string> listen = {"--listen", "127.0.0.1:0"};
    EXPECT_EQ(parseOptions(listen, withTls({{"QUILLFERN_SERVICE_KEEP_DEVICE_NAMES", c.text}}))
                  .keepDeviceNames,
              c.value);
    // A copy, with the word attached by "=" to the flag. The parse below gets kTls without the
    // variable, so the value can only come from the command line.
    std::vector<std::string> args = listen;
    args.push_back("--keep-device-names=" + c.text);
    EXPECT_EQ(parseOptions(args, kTls).keepDeviceNames, c.value);
}

// False is also the default, so the last three rows show mainly that the word is accepted: a
// refused one would throw. The "YES" row shows that case does not matter. "on" is missing on
// purpose, as it appears among the refused values below.
INSTANTIATE_TEST_SUITE_P(
    Table, BooleanTest,
    ::testing::Values(BooleanCase{.name = "one", .text = "1", .value = true},
                      BooleanCase{.name = "true", .text = "true", .value = true},
                      BooleanCase{.name = "yes", .text = "yes", .value = true},
                      BooleanCase{.name = "capitals", .text = "YES", .value = true},
                      BooleanCase{.name = "zero", .text = "0", .value = false},
                      BooleanCase{.name = "false", .text = "false", .value = false},
                      BooleanCase{.name = "no", .text = "no", .value = false}),
    testing::CaseName());

// Input that must be refused, and a piece of the message that must explain it.
struct RefusedCase {
    const char* name;
    std::vector<std::string> args;
    Environment environment;
    std::string says;
};

class RefusedEnvironmentTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedEnvironmentTest, NamesTheVariable) {
    const auto& c = GetParam();
    try {
        // The result is not needed: getting past this call is itself the failure. An exception of
        // another type is not caught below, and GoogleTest reports it as a failure too.
        parseOptions(c.args, c.environment);
        FAIL() << "parsed";
    } catch (const UsageError& e) {
        // Looks for a part of the message, so the wording around it may change. The full message
        // is printed if the part is missing.
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedEnvironmentTest,
    ::testing::Values(
        RefusedCase{.name = "bad_number",
                    .args = {"--listen", "127.0.0.1:0"},
                    .environment = withTls({{"QUILLFERN_SERVICE_IDLE_TIMEOUT", "0"}}),
                    .says = "QUILLFERN_SERVICE_IDLE_TIMEOUT 0: expected a whole number"},
        RefusedCase{.name = "bad_boolean",
                    .args = {"--listen", "127.0.0.1:0"},
                    .environment = withTls({{"QUILLFERN_SERVICE_KEEP_DEVICE_NAMES", "on"}}),
                    .says = "QUILLFERN_SERVICE_KEEP_DEVICE_NAMES on"},
        RefusedCase{.name = "bad_endpoint",
                    .environment = withTls({{"QUILLFERN_LISTEN", "443"}}),
                    .says = "QUILLFERN_LISTEN 443"},
        // A misspelt variable would otherwise be a setting silently lost.
        RefusedCase{.name = "unknown_variable",
                    .args = {"--listen", "127.0.0.1:0"},
                    .environment = withTls({{"QUILLFERN_SERVICE_DATABSE", "sqlite:x.db"}}),
                    .says = "unknown variable QUILLFERN_SERVICE_DATABSE"},
        RefusedCase{.name = "command_line_only_option",
                    .args = {"--listen", "127.0.0.1:0"},
                    .environment = withTls({{"QUILLFERN_SERVICE_HELP", "1"}}),
                    .says = "unknown variable QUILLFERN_SERVICE_HELP"},
        RefusedCase{.name = "required_names_its_variable",
                    .environment = kTls,
                    .says = "--listen is required (or QUILLFERN_SERVICE_LISTEN"},
        RefusedCase{.name = "admin_listen_not_loopback",
                    .environment = withTls({{"QUILLFERN_SERVICE_LISTEN", "127.0.0.1:0"},
                                            {"QUILLFERN_SERVICE_ADMIN_LISTEN", "0.0.0.0:0"}}),
                    .says = "loopback"}),
    testing::CaseName());

}  // namespace
}  // namespace quillfern::service
