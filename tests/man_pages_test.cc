// The manual pages against the programs' own --help, so that neither drifts:
// every command that --help lists has a subsection in the page, every option
// that a command's --help lists is a .TP tag of that subsection (the program's
// own options: of OPTIONS), and the page lists no option that --help does not.
// bridge's environment variables and exit statuses, named in its help's
// footer, each have their entry too. The bash completion reads the same help.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"

namespace {

using Options = std::set<std::string>;

std::string help_of(const std::string& program, const std::vector<std::string>& command) {
    cli_test::Command c;
    c.argv = {program};
    c.argv.insert(c.argv.end(), command.begin(), command.end());
    c.argv.push_back("--help");
    c.env = cli_test::clean_environment();
    const cli_test::Result r = cli_test::run(c);
    EXPECT_EQ(r.status, 0) << program << " --help: " << r.err;
    return r.out;
}

// The lines of a help section ("Options:", "Subcommands:") up to the blank line after it.
std::vector<std::string> help_section(const std::string& help, const std::string& title) {
    std::vector<std::string> lines;
    std::istringstream in(help);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (!inside) {
            inside = line == title;
            continue;
        }
        if (line.empty()) break;
        lines.push_back(line);
    }
    return lines;
}

// "  -h,--help   text" and "  --port INT:INT in [0 - 65535]=8765" give -h, --help, --port.
Options help_options(const std::string& help) {
    Options options;
    static const std::regex tag(R"(^  (-[^ ]+))");
    for (const std::string& line : help_section(help, "Options:")) {
        std::smatch m;
        if (!std::regex_search(line, m, tag)) continue;
        std::istringstream names(m[1].str());
        for (std::string name; std::getline(names, name, ',');)
            options.insert(name.substr(0, name.find('=')));
    }
    return options;
}

std::vector<std::string> help_commands(const std::string& help) {
    std::vector<std::string> commands;
    static const std::regex name(R"(^  ([a-z][a-z0-9-]*))");
    for (const std::string& line : help_section(help, "Subcommands:")) {
        std::smatch m;
        if (std::regex_search(line, m, name)) commands.push_back(m[1].str());
    }
    return commands;
}

// A manual page as roff: its sections (.SH) and the command subsections (.SS) of COMMANDS, each
// with the options of its .TP tags and its text.
struct ManPage {
    std::map<std::string, Options>
        options;  // "" for OPTIONS; else the command, e.g. "journal list"
    std::map<std::string, std::string> sections;  // .SH title -> its plain text
};

std::string plain(std::string line) {
    line = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
    line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    return line;
}

std::string unquoted(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

ManPage read_man_page(const std::string& file) {
    ManPage page;
    std::istringstream in(cli_test::read_file(file));
    std::string section, command;
    bool tag_next = false;
    static const std::regex option(R"((^|[\s,|\[(])(--?[A-Za-z][A-Za-z0-9-]*))");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH ", 0) == 0) {
            section = unquoted(line.substr(4));
            command.clear();
            if (section == "OPTIONS") page.options[""];
            continue;
        }
        if (line.rfind(".SS ", 0) == 0 && section == "COMMANDS") {
            command = unquoted(line.substr(4));
            page.options[command];
            continue;
        }
        if (line == ".TP") {
            tag_next = true;
            continue;
        }
        const std::string text = plain(line);
        page.sections[section] += text + "\n";
        if (tag_next && (section == "OPTIONS" || (section == "COMMANDS" && !command.empty()))) {
            const std::string key = section == "OPTIONS" ? "" : command;
            for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
                page.options[key].insert((*it)[2].str());
        }
        tag_next = false;
    }
    return page;
}

struct Program {
    const char* name;
    std::string binary;
    std::string man_page;
};

std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

// Walks the program's commands from its --help; returns each command's help by its path.
void collect(const Program& p, const std::vector<std::string>& path,
             std::map<std::string, std::string>& helps) {
    const std::string help = help_of(p.binary, path);
    helps[joined(path)] = help;
    for (const std::string& sub : help_commands(help)) {
        std::vector<std::string> deeper = path;
        deeper.push_back(sub);
        collect(p, deeper, helps);
    }
}

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

class ManPages : public ::testing::TestWithParam<Program> {};

TEST_P(ManPages, ListEveryCommandAndOptionOfTheHelpAndNoOther) {
    const Program& p = GetParam();
    const ManPage page = read_man_page(p.man_page);
    std::map<std::string, std::string> helps;
    collect(p, {}, helps);
    ASSERT_GT(helps.size(), 1u) << p.name << " --help lists no command";

    for (const auto& [command, help] : helps) {
        const std::string where = command.empty() ? "OPTIONS" : "COMMANDS, .SS " + command;
        const std::string what = std::string(p.name) + (command.empty() ? "" : " " + command);
        const auto found = page.options.find(command);
        if (found == page.options.end()) {
            ADD_FAILURE() << p.man_page << " has no section for `" << what << "` (" << where << ")";
            continue;
        }
        for (const std::string& o : help_options(help))
            EXPECT_TRUE(found->second.count(o))
                << "`" << what << " --help` lists " << o << ", which " << p.man_page
                << " does not (a .TP tag in " << where << ")";
        for (const std::string& o : found->second)
            EXPECT_TRUE(help_options(help).count(o))
                << p.man_page << " lists " << o << " in " << where << ", which `" << what
                << " --help` does not";
    }
    for (const auto& [command, options] : page.options)
        EXPECT_TRUE(helps.count(command)) << p.man_page << " has a section for `" << p.name << " "
                                          << command << "`, which is no command of " << p.name;
}

// The footer of bridge's help names its environment variables and exit statuses.
TEST(ManPage, BridgeNamesTheEnvironmentAndExitStatusesOfItsHelp) {
    const ManPage page = read_man_page(ORLIVEX_SOURCE_DIR "/host/cli/man/bridge.1");
    const std::string help = help_of(ORLIVEX_BRIDGE_CLI, {});
    // The text after `head` up to a blank line or the next "Title:" line.
    auto paragraph = [&](const std::string& head) {
        const auto at = help.find(head);
        if (at == std::string::npos) return std::string();
        const std::string rest = help.substr(at + head.size());
        std::smatch end;
        static const std::regex stop(R"(\n(\n|[A-Z][a-z ]*:))");
        return std::regex_search(rest, end, stop) ? rest.substr(0, end.position(0)) : rest;
    };
    const std::string environment = paragraph("Environment:");
    const std::string exit_status = paragraph("Exit status:");
    ASSERT_FALSE(environment.empty()) << help;
    ASSERT_FALSE(exit_status.empty()) << help;

    static const std::regex variable(R"(\b[A-Z][A-Z0-9_]{3,}\b)");
    const std::string env_section =
        page.sections.count("ENVIRONMENT") ? page.sections.at("ENVIRONMENT") : "";
    for (std::sregex_iterator it(environment.begin(), environment.end(), variable), end; it != end;
         ++it)
        EXPECT_NE(env_section.find(it->str()), std::string::npos)
            << "bridge --help names " << it->str() << ", which ENVIRONMENT of bridge.1 does not";

    static const std::regex status(R"((^|[\s;(])(\d+) )");
    const std::string exit_section =
        page.sections.count("EXIT STATUS") ? page.sections.at("EXIT STATUS") : "";
    for (std::sregex_iterator it(exit_status.begin(), exit_status.end(), status), end; it != end;
         ++it)
        EXPECT_NE(exit_section.find(".B " + (*it)[2].str() + "\n"), std::string::npos)
            << "bridge --help names exit status " << (*it)[2].str()
            << ", which EXIT STATUS of bridge.1 does not";
}

// The bash completion offers what the help lists, for the command typed so far.
TEST(BashCompletion, OffersTheCommandsOptionsAndChoicesOfTheHelp) {
    struct Case {
        std::string program;
        std::vector<std::string> words;  // after the program; the last is completed
        std::string expected;
    };
    const std::string bridge = ORLIVEX_BRIDGE_CLI, sandbox = ORLIVEX_BIN_DIR "/bridge-sandbox";
    const Case cases[] = {
        {bridge, {"pu"}, "push pull"},
        {bridge, {"push", ""}, "customers stock prices bills"},
        {bridge, {"--json", "push", "--dr"}, "--dry-run"},
        {bridge, {"pull", "--format", ""}, "csv json"},
        {bridge, {"pull", "--into", "t", "--f"}, "--format"},
        {bridge, {"journal", ""}, "list export runs"},
        {bridge, {"journal", "export", "--ag"}, "--again"},
        {bridge, {"push", "--part-size", ""}, ""},
        {bridge, {"--"}, "--help --version --json --cacert --verbose --trace --quiet"},
        {sandbox, {"seed", "--co"}, "--count --company"},
        {sandbox, {""}, "serve add-merchant seed status"},
    };
    for (const auto& tc : cases) {
        std::string words = "'" + tc.program + "'";
        for (const auto& w : tc.words) words += " '" + w + "'";
        SCOPED_TRACE(words);
        cli_test::Command c;
        c.argv = {"/bin/bash", "--norc", "-c",
                  "source '" ORLIVEX_SOURCE_DIR "/host/cli/completion/bridge' && COMP_WORDS=(" +
                      words +
                      ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _orlivex_complete && "
                      "echo \"${COMPREPLY[*]}\""};
        c.env = cli_test::clean_environment();
        const cli_test::Result r = cli_test::run(c);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, tc.expected + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ManPages,
                         ::testing::Values(Program{"bridge", ORLIVEX_BRIDGE_CLI,
                                                   ORLIVEX_SOURCE_DIR "/host/cli/man/bridge.1"},
                                           Program{"bridge-sandbox",
                                                   ORLIVEX_BIN_DIR "/bridge-sandbox",
                                                   ORLIVEX_SOURCE_DIR "/sandbox/bridge-sandbox.1"}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
