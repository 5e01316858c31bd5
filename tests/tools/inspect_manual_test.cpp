// The man page of quillfern-inspect documents what its --help lists: every
// command, every option and every exit status.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/process.h"

namespace quillfern {
namespace {

// Compares two texts: the output of the inspect tool's --help and the roff source of its man page.
// The fixture loads both before the test; regular expressions then pull the commands, options and
// exit statuses out of the help, and each must appear in bold in the matching section of the page.
// The check runs one way, so an entry that is in the page alone goes unnoticed.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The text of the section `.SH name` of a roff page, up to the next section.
std::string section(const std::string& page, const std::string& name) {
    // The newlines on both sides make the heading match a whole line: "OPTIONS" does not find ".SH
    // OPTIONS AND FILES".
    const std::string heading = "\n.SH " + name + "\n";
    const std::size_t start = page.find(heading);
    if (start == std::string::npos) {
        return "";
    }
    const std::size_t end = page.find("\n.SH ", start + heading.size());
    // The last section has no heading after it and runs to the end of the page.
    return page.substr(start + heading.size(), end == std::string::npos ? end : end - start);
}

// Every match of the first group of `pattern` in `text`.
std::set<std::string> matches(const std::string& text, const std::string& pattern) {
    std::set<std::string> found;
    const std::regex expression(pattern);
    // A default-constructed iterator marks the end. The pattern must have a group, since group 1
    // is what gets collected; repeated matches collapse in the set.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), expression);
         it != std::sregex_iterator(); ++it) {
        found.insert((*it)[1].str());
    }
    return found;
}

class InspectManualTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::ProcessResult result = testing::runProcess(QUILLFERN_INSPECT, {"--help"});
        ASSERT_EQ(result.exitCode, 0);
        help = result.out;
        page = readFile(QUILLFERN_INSPECT_MANUAL);
        // A page that could not be read is an empty string and fails here, before the test can
        // blame single entries.
        ASSERT_NE(page.find(".TH \"quillfern-inspect\" \"1\""), std::string::npos)
            << "not the roff page of quillfern-inspect(1):\n"
            << page.substr(0, 200);
    }

    std::string help;
    std::string page;
};

TEST_F(InspectManualTest, EveryCommandOptionAndExitStatusOfTheHelpIsInThePage) {
    const std::size_t commandsAt = help.find("\nCommands:\n");
    const std::size_t optionsAt = help.find("\nOptions:\n");
    const std::size_t statusAt = help.find("Exit status:");
    ASSERT_NE(commandsAt, std::string::npos);
    ASSERT_NE(optionsAt, std::string::npos);
    ASSERT_NE(statusAt, std::string::npos);

    // The cuts rely on the help's order: commands, options, exit status. A command is a lowercase
    // word indented by exactly two spaces and followed by a space.
    const std::set<std::string> commands =
        matches(help.substr(commandsAt, optionsAt - commandsAt), R"(\n  ([a-z]+) )");
    // The short form is optional and not captured: "  -h, --help" and "  --help" both give
    // "--help".
    const std::set<std::string> options =
        matches(help.substr(optionsAt, statusAt - optionsAt), R"(\n  (?:-[a-z], )?(--[a-z-]+))");
    const std::set<std::string> statuses = matches(help.substr(statusAt), R"([ ,]([0-9]) )");
    // What the help itself must list, so that an empty parse cannot pass.
    for (const char* command : {"report", "flag", "reset"}) {
        EXPECT_EQ(commands.count(command), 1u) << command;
    }
    for (const char* option : {"--named", "--executable", "--json", "--help", "--version"}) {
        EXPECT_EQ(options.count(option), 1u) << option;
    }
    // Compared as a whole set, so a status added to the help fails here until it is listed.
    EXPECT_EQ(statuses, (std::set<std::string>{"0", "1", "2", "3"}));

    const std::string commandSection = section(page, "COMMANDS");
    // The closing \fR makes the match exact: a bold "--json-lines" would not pass for "--json". A
    // missing section is an empty string, so each of its entries is reported.
    for (const std::string& command : commands) {
        EXPECT_NE(commandSection.find("\\fB" + command + "\\fR"), std::string::npos)
            << "COMMANDS lacks " << command;
    }
    const std::string optionSection = section(page, "OPTIONS");
    for (const std::string& option : options) {
        EXPECT_NE(optionSection.find("\\fB" + option + "\\fR"), std::string::npos)
            << "OPTIONS lacks " << option;
    }
    const std::string statusSection = section(page, "EXIT STATUS");
    for (const std::string& status : statuses) {
        EXPECT_NE(statusSection.find("\\fB" + status + "\\fR"), std::string::npos)
            << "EXIT STATUS lacks " << status;
    }
}

}  // namespace
}  // namespace quillfern
