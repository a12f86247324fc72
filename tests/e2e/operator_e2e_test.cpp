// The operator's kit on the built binary: completion scripts in real shells, the manual page
// through man, doctor, and the progress line on a terminal.
#include "bin/tavrin_tools/json_reports.hpp"
#include "bin/tavrin_tools/man_page.hpp"
#include "common/json.hpp"
#include "common/settings.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "tavrin_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool have(const char* program) {
    return run_process({"sh", "-c", std::string("command -v ") + program}).status == 0;
}

// What bash's completion function offers for the command line `words` (the last word is the one
// being completed; "" for a new word).
std::vector<std::string> bash_complete(const std::vector<std::string>& words, const fs::path& cwd) {
    std::string array;
    for (const auto& word : words) {
        array += " '" + word + "'";
    }
    const std::string script = "source <(\"$TOOL\" completions bash)\n"
                               "COMP_WORDS=(" +
                               array +
                               ")\n"
                               "COMP_CWORD=" +
                               std::to_string(words.size() - 1) +
                               "\n"
                               "_tavrin_tools\n"
                               "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    RunOptions options;
    options.env["TOOL"] = tool_path().string();
    options.cwd = cwd;
    const auto run = run_process({"bash", "--norc", "--noprofile", "-c", script}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    auto offered = lines_of(run.out);
    std::erase(offered, "");
    return offered;
}

struct CompletionCase {
    std::vector<std::string> words;
    std::vector<std::string> offered;
};

const CompletionCase kCompletionCases[] = {
    {{"tavrin-tools", "to"}, {"topics"}},
    {{"tavrin-tools", "d"}, {"doctor"}},
    {{"tavrin-tools", "--v"}, {"--version"}},
    {{"tavrin-tools", "topics", "--action", ""}, {"list", "open"}},
    {{"tavrin-tools", "topics", "--l"}, {"--limit"}},
    {{"tavrin-tools", "topics", "--limit", ""}, {}},
    {{"tavrin-tools", "fleet-audit", "--mode", "m"}, {"mark-clean"}},
    {{"tavrin-tools", "swarm-tavrin", "pixel7", "p"}, {"ping"}},
    {{"tavrin-tools", "swarm-tavrin", "b"}, {"braskor"}},
    {{"tavrin-tools", "completions", "z"}, {"zsh"}},
    {{"tavrin-tools", "doctor", "--"},
     {"--json", "--check", "--online", "--exit-status", "--timeout", "--verbose", "--help"}},
    {{"tavrin-tools", "topics", "--ex"}, {"--exact", "--exit-status"}},
    {{"tavrin-tools", "res-list", "--verb"}, {"--verbose"}},
    {{"tavrin-tools", "doctor", "--timeout", ""}, {}},
    {{"tavrin-tools", "res-list", "--timeout", "5", "arch"}, {"archive.res"}},
    {{"tavrin-tools", "help", "res"}, {"res-list"}},
    {{"tavrin-tools", "res-list", "arch"}, {"archive.res"}},
    {{"tavrin-tools", "res-list", "archive.res", "x"}, {}},
};

TEST(Completion, BashCompletesFromTheGrammar) {
    TempDir dir;
    write_file(dir / "archive.res", "");
    for (const auto& c : kCompletionCases) {
        SCOPED_TRACE(c.words.back() + " after " + c.words[c.words.size() - 2]);
        EXPECT_EQ(bash_complete(c.words, dir.path()), c.offered);
    }
}

// `--option=value`: bash splits the line at '=' (COMP_WORDBREAKS holds it by default), so the
// function sees `--option`, `=` and the partial value as three words; with '=' taken out of
// COMP_WORDBREAKS it sees one word, and the offered values keep the `--option=` part.
TEST(Completion, BashCompletesOptionEqualsValue) {
    TempDir dir;
    const CompletionCase cases[] = {
        {{"tavrin-tools", "topics", "--action", "="}, {"list", "open"}},
        {{"tavrin-tools", "topics", "--action", "=", "o"}, {"open"}},
        {{"tavrin-tools", "fleet-audit", "--mode", "=", "m"}, {"mark-clean"}},
        {{"tavrin-tools", "fleet-audit", "--mode", "=", "x"}, {}},
        {{"tavrin-tools", "topics", "--limit", "="}, {}},
        {{"tavrin-tools", "topics", "--action=o"}, {"--action=open"}},
        {{"tavrin-tools", "fleet-audit", "--mode="}, {"--mode=delta", "--mode=mark-clean"}},
        {{"tavrin-tools", "topics", "--action", "=", "list", "--l"}, {"--limit"}},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& word : c.words) {
            line += word + " ";
        }
        SCOPED_TRACE(line);
        EXPECT_EQ(bash_complete(c.words, dir.path()), c.offered);
    }
}

TEST(Completion, FishCompletesFromTheGrammar) {
    if (!have("fish")) {
        GTEST_SKIP() << "fish is not installed (scripts/setup.sh installs it)";
    }
    TempDir dir;
    write_file(dir / "archive.res", "");
    const auto script = run_tool({"completions", "fish"});
    ASSERT_EQ(script.status, 0);
    write_file(dir / "tavrin-tools.fish", script.out);
    for (const auto& c : kCompletionCases) {
        std::string line;
        for (const auto& word : c.words) {
            line += (line.empty() ? "" : " ") + word;
        }
        SCOPED_TRACE(line);
        RunOptions options;
        options.cwd = dir.path();
        const auto run = run_process(
            {"fish", "--no-config", "-c", "source tavrin-tools.fish; complete -C '" + line + "'"},
            options);
        EXPECT_EQ(run.status, 0) << run.err;
        // fish 4 adds fuzzy matches ("--help" for "--l"); what the script offers for the word
        // typed are the candidates that begin with it.
        std::vector<std::string> offered;
        for (const auto& entry : lines_of(run.out)) {
            auto candidate = entry.substr(0, entry.find('\t'));
            if (candidate.starts_with(c.words.back())) {
                offered.push_back(std::move(candidate));
            }
        }
        auto want = c.offered;
        std::sort(want.begin(), want.end());
        std::sort(offered.begin(), offered.end());
        EXPECT_EQ(offered, want);
    }
}

TEST(Completion, ZshScriptParsesAndRegistersItself) {
    if (!have("zsh")) {
        GTEST_SKIP() << "zsh is not installed (scripts/setup.sh installs it)";
    }
    TempDir dir;
    const auto script = run_tool({"completions", "zsh"});
    ASSERT_EQ(script.status, 0);
    EXPECT_TRUE(script.out.starts_with("#compdef tavrin-tools\n"));
    write_file(dir / "_tavrin-tools", script.out);
    EXPECT_EQ(run_process({"zsh", "-n", (dir / "_tavrin-tools").string()}).err, "");
    const auto registered = run_process(
        {"zsh",
         "-f",
         "-c",
         "fpath=(" + dir.path().string() + " $fpath); autoload -U compinit; compinit -u -d " +
             (dir / "dump").string() + "; print -r -- $_comps[tavrin-tools]"});
    EXPECT_EQ(registered.out, "_tavrin-tools\n") << registered.err;
    EXPECT_EQ(registered.err, "");
}

// Types LINE and a Tab into an interactive zsh (zsh's own pseudo-terminal module) after compinit
// and SETUP; prints "completed" once the line reads WANT, else what the terminal showed.
constexpr std::string_view kZshTypeTab = R"(zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PS1='> '; autoload -U compinit; compinit -u -d $ZDUMP; $SETUP"
zpty -w -n z "$LINE"$'\t'
local seen="" chunk
for i in {1..100}; do
    sleep 0.1
    while zpty -r -t z chunk; do seen+=$chunk; done
    [[ $seen == *"$WANT"* ]] && break
done
zpty -d z
[[ $seen == *"$WANT"* ]] && print completed || print -r -- "$seen"
)";

// The zsh script installed in fpath and the same script sourced from the tool's output register
// the same function and complete alike.
TEST(Completion, ZshCompletesWhenInstalledOrSourced) {
    if (!have("zsh")) {
        GTEST_SKIP() << "zsh is not installed (scripts/setup.sh installs it)";
    }
    TempDir dir;
    write_file(dir / "fpath/_tavrin-tools", run_tool({"completions", "zsh"}).out);
    write_file(dir / "type_tab.zsh", std::string(kZshTypeTab));
    const std::pair<std::string, std::string> setups[] = {
        {"fpath", "fpath=(" + (dir / "fpath").string() + " $fpath); compinit -u -d $ZDUMP.f"},
        {"sourced", "source <(\"$TOOL\" completions zsh)"},
    };
    const std::pair<std::string, std::string> lines[] = {
        {"tavrin-tools to", "tavrin-tools topics"},
        {"tavrin-tools fleet-audit --mode=m", "--mode=mark-clean"},
        {"tavrin-tools res-list --verb", "tavrin-tools res-list --verbose"},
    };
    int run = 0;
    for (const auto& [name, setup] : setups) {
        RunOptions quiet;
        quiet.env = {{"TOOL", tool_path().string()}, {"ZDUMP", (dir / "dump").string()}};
        const auto registered = run_process({"zsh",
                                             "-f",
                                             "-c",
                                             "autoload -U compinit; compinit -u -d $ZDUMP; " +
                                                 setup + "; print -r -- $_comps[tavrin-tools]"},
                                            quiet);
        EXPECT_EQ(registered.out, "_tavrin-tools\n") << name;
        EXPECT_EQ(registered.err, "") << name;
        for (const auto& [line, want] : lines) {
            SCOPED_TRACE(name + ": " + line);
            RunOptions options;
            options.env = {{"TOOL", tool_path().string()},
                           {"HOME", dir.path().string()},
                           {"ZDUMP", (dir / ("dump" + std::to_string(run++))).string()},
                           {"SETUP", setup},
                           {"LINE", line},
                           {"WANT", want}};
            options.timeout = std::chrono::seconds(20);
            const auto typed = run_process({"zsh", "-f", (dir / "type_tab.zsh").string()}, options);
            EXPECT_EQ(typed.out, "completed\n");
        }
    }
}

TEST(ManPage, ManRendersItWithoutWarnings) {
    if (!have("man")) {
        GTEST_SKIP() << "man is not installed (scripts/setup.sh installs man-db)";
    }
    TempDir dir;
    const auto page = dir / "tavrin-tools.1";
    write_file(page, cli::render_man_page());
    RunOptions options;
    options.env["MANWIDTH"] = "80";
    options.env["MANPAGER"] = "cat";
    options.env["LC_ALL"] = "C.UTF-8";
    const auto run = run_process({"man", "--warnings", "-l", page.string()}, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    for (const auto* heading : {"NAME",
                                "SYNOPSIS",
                                "SUBCOMMANDS",
                                "EXIT STATUS",
                                "ENVIRONMENT",
                                "FILES",
                                "   topics",
                                "   completions",
                                "TAVRIN_CA_BUNDLE",
                                "--version",
                                "Known values: list, open."}) {
        EXPECT_NE(run.out.find(heading), std::string::npos) << heading;
    }
    // The build writes the same page next to the program.
    EXPECT_EQ(read_file(tool_path().parent_path() / "share/tavrin-tools.1"),
              cli::render_man_page());
}

// The README's environment table is the one the tables write; after a change to them, run
// `tavrin-docs --readme README.md` from the build directory.
TEST(Readme, EnvironmentTableIsWrittenFromTheTables) {
    const auto readme = read_file(source_dir() / "README.md");
    const std::string begin = "<!-- Written by tavrin-docs --readme README.md";
    const auto first = readme.find('\n', readme.find(begin));
    const auto end = readme.find("<!-- End of the written table. -->");
    ASSERT_NE(readme.find(begin), std::string::npos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(readme.substr(first + 1, end - first - 1), cli::render_readme_environment());
}

TEST(Readme, JsonMembersAreWrittenFromTheSchemas) {
    const auto readme = read_file(source_dir() / "README.md");
    const std::string begin =
        "<!-- The members of the --json objects, written by tavrin-docs --readme README.md";
    const auto first = readme.find('\n', readme.find(begin));
    const auto end = readme.find("<!-- End of the written members. -->");
    ASSERT_NE(readme.find(begin), std::string::npos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(readme.substr(first + 1, end - first - 1), cli::render_readme_json_members());
}

// Every variable of both tables appears in the manual page.
TEST(ManPage, EnvironmentNamesEveryVariableOfBothTables) {
    const auto page = cli::render_man_page();
    const auto environment = page.substr(page.find(".SH ENVIRONMENT"));
    std::vector<std::string> names;
    for (const auto& variable : common::runtime_variables()) {
        std::string_view rest = variable.names;
        for (auto comma = rest.find(", "); !rest.empty(); comma = rest.find(", ")) {
            names.emplace_back(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? "" : rest.substr(comma + 2);
        }
    }
    for (const auto& entry : common::settings_table()) {
        names.emplace_back(entry.name);
        if (!entry.alias.empty()) {
            names.emplace_back(entry.alias);
        }
    }
    for (const auto& name : {"GITHUB_TOKEN", "GH_TOKEN", "SLSKD_API_KEY", "TAVRIN_MCP_HANDSHAKE"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    for (const auto& name : names) {
        EXPECT_NE(environment.find(cli::roff_text(name)), std::string::npos) << name;
    }
}

TEST(ManPage, RoffTextEscapesWhatRoffWouldInterpret) {
    EXPECT_EQ(cli::roff_text("--a-b"), "\\-\\-a\\-b");
    EXPECT_EQ(cli::roff_text("a\\b"), "a\\eb");
    EXPECT_EQ(cli::roff_text(".x\n'y"), "\\&.x\n\\&'y");
    EXPECT_EQ(cli::roff_text("a.b 'c'"), "a.b 'c'");
    EXPECT_EQ(cli::roff_text("\xc3\xa9"), "\\[u00E9]");
}

// doctor with a test home, a fake ssh that answers -G, and a few variables set.
class DoctorE2e : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(tmp_ / "home/.tavrin-agent/history.db", "");
        write_file(tmp_ / "bin/ssh",
                   "#!/bin/sh\n"
                   "[ \"$1\" = -G ] || exit 99\n"
                   "case $4 in\n"
                   "pixel7) printf 'user op\\nhostname 192.168.7.7\\nport 2222\\n' ;;\n"
                   "*) printf 'user op\\nhostname %s\\nport 22\\n' \"$4\" ;;\n"
                   "esac\n");
        fs::permissions(tmp_ / "bin/ssh", fs::perms::owner_all);
        options_.env = {
            {"HOME", (tmp_ / "home").string()},
            {"PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin"},
            {"TAVRIN_DATA_DIR", std::nullopt},
            {"TAVRIN_HISTORY_DB", (tmp_ / "home/.tavrin-agent/history.db").string()},
            {"TAVRIN_PEER_MDNS_HOST", " peer.test "},
            {"TAVRIN_MCP_TIMEOUT_SECONDS", "soon"},
            {"TAVRIN_CA_BUNDLE", std::nullopt},
            {"HTTP_PROXY", "http://op:hunter2@proxy.test:3128"},
            {"NO_PROXY", std::nullopt},
            {"no_proxy", std::nullopt},
            {"ARGON_PROXY", std::nullopt},
        };
    }

    TempDir tmp_;
    RunOptions options_;
};

TEST_F(DoctorE2e, ShowsEachCheckWithItsMarkAndHint) {
    const auto run = run_tool({"doctor"}, options_);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto home = (tmp_ / "home").string();
    for (
        const std::string& expected : {
            "✓ home directory: " + home + "\n    from HOME\n",
            "✓ data directory: " + home + "/.tavrin-agent\n",
            "✓ history database: " + home +
                "/.tavrin-agent/history.db\n    chosen because: TAVRIN_HISTORY_DB\n",
            std::string("✓ ssh alias pixel7: 192.168.7.7, user op, port 2222\n"),
            std::string("✗ ssh alias braskor: braskor, user op, port 22\n    no HostName for "
                        "braskor in the ssh configuration"),
            std::string("✗ tavrin-send on PATH\n"),
            std::string("✗ proxy of verify-links: http://***@proxy.test:3128 (HTTP_PROXY)\n    to "
                        "http://127.0.0.1:8085/account-limits goes through the proxy: add "
                        "127.0.0.1 to NO_PROXY\n"),
            std::string("✓ TAVRIN_PEER_MDNS_HOST: peer.test\n    from TAVRIN_PEER_MDNS_HOST\n"),
            std::string("✓ TAVRIN_AGENT_MANIFEST: Cargo.toml\n    compiled in\n"),
            std::string(
                "✗ TAVRIN_MCP_TIMEOUT_SECONDS: soon\n    from TAVRIN_MCP_TIMEOUT_SECONDS: 'soon' is "
                "not a whole number of seconds from 1 to 86400\n"),
        }) {
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n--- in:\n"
                                                             << run.out;
    }
    EXPECT_TRUE(run.out.starts_with("tavrin-tools ")) << run.out;
    EXPECT_EQ(run.out.find("hunter2"), std::string::npos);

    // A loopback service exempted by NO_PROXY is reached directly.
    options_.env["NO_PROXY"] = "127.0.0.1";
    const auto exempt = run_tool({"doctor"}, options_);
    EXPECT_NE(exempt.out.find("✓ proxy of slskd-search: direct\n    to http://127.0.0.1:5030 "
                              "(NO_PROXY exempts the host)\n"),
              std::string::npos)
        << exempt.out;
}

TEST_F(DoctorE2e, JsonHasTheSameItems) {
    const auto text = run_tool({"doctor"}, options_);
    const auto run = run_tool({"doctor", "--json"}, options_);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(lines_of(run.out).size(), 1u);
    const auto parsed = common::parse_json(run.out);
    ASSERT_TRUE(parsed);
    const auto& json = *parsed;
    EXPECT_TRUE(text.out.starts_with(json.at("version").get<std::string>() + "\n"));
    std::size_t items = 0;
    for (const auto* group : {"checks", "settings"}) {
        for (const auto& item : json.at(group)) {
            ++items;
            const auto mark = item.at("ok").get<bool>() ? "✓ " : "✗ ";
            const auto value = item.at("value").get<std::string>();
            const auto line = mark + item.at("title").get<std::string>() +
                              (value.empty() ? "" : ": " + value) + "\n    " +
                              item.at("hint").get<std::string>() + "\n";
            EXPECT_NE(text.out.find(line), std::string::npos) << line;
        }
    }
    EXPECT_EQ(json.at("settings").size(), 13u);
    EXPECT_EQ(items, 13u + 16u);
}

// A setting with an alias names the variable that won: the alias, read first, else the setting's
// own variable, else the compiled-in value; a blank variable counts as unset.
TEST_F(DoctorE2e, JsonNamesTheVariableEachSettingCameFrom) {
    struct Case {
        const char* name;
        std::optional<std::string> alias_value;
        std::optional<std::string> primary_value;
        std::string want_value; // "" : the compiled-in value
        std::string want_source;
    };
    struct Setting {
        const char* alias;
        const char* primary;
        const char* compiled;
    };
    const Setting settings[] = {
        {"TAVRIN_PROFILE_OWNER", "TAVRIN_DEFAULT_PROFILE_OWNER", config::kDefaultProfileOwner},
        {"TAVRIN_GITHUB_API", "TAVRIN_GITHUB_API_ORIGIN", config::kGithubApiOrigin},
        {"TAVRIN_GITHUB_WEB", "TAVRIN_GITHUB_WEB_ORIGIN", config::kGithubWebOrigin},
    };
    for (const auto& s : settings) {
        const Case cases[] = {
            {"neither", std::nullopt, std::nullopt, "", "compiled in"},
            {"alias only", " http://alias.test ", std::nullopt, "http://alias.test", s.alias},
            {"primary only", std::nullopt, "http://primary.test", "http://primary.test", s.primary},
            {"both", "http://alias.test", "http://primary.test", "http://alias.test", s.alias},
            {"blank alias", " \t", "http://primary.test", "http://primary.test", s.primary},
            {"both blank", "", "  ", "", "compiled in"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(s.alias) + ": " + c.name);
            auto options = options_;
            options.env[s.alias] = c.alias_value;
            options.env[s.primary] = c.primary_value;
            const auto run = run_tool({"doctor", "--json"}, options);
            ASSERT_EQ(run.status, 0) << run.err;
            const auto parsed = common::parse_json(run.out);
            ASSERT_TRUE(parsed);
            const common::JsonValue* row = nullptr;
            for (const auto& item : parsed->at("settings")) {
                if (item.at("name") == s.primary) {
                    row = &item;
                }
            }
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->at("value"), c.want_value.empty() ? s.compiled : c.want_value);
            EXPECT_EQ(row->at("source"), c.want_source);
            const auto from =
                c.want_source == "compiled in" ? c.want_source : "from " + c.want_source;
            EXPECT_EQ(row->at("hint"), from);
        }
    }
}

TEST_F(DoctorE2e, OpensNoNetworkConnectionAndWritesNothing) {
    if (!have("strace")) {
        GTEST_SKIP() << "strace is not installed (scripts/setup.sh installs it)";
    }
    const auto log = tmp_ / "trace";
    options_.env["ASAN_OPTIONS"] = "detect_leaks=0"; // the leak checker cannot run under ptrace
    const auto run = run_process({"strace",
                                  "-f",
                                  "-qq",
                                  "-o",
                                  log.string(),
                                  "-e",
                                  "trace=socket,connect,sendto,sendmsg,openat,creat,mkdir,unlink,"
                                  "unlinkat,rename,renameat,renameat2",
                                  tool_path().string(),
                                  "doctor"},
                                 options_);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const auto& line : lines_of(read_file(log))) {
        EXPECT_EQ(line.find("AF_INET"), std::string::npos) << line;
        EXPECT_EQ(line.find("connect("), std::string::npos) << line;
        const bool opens = line.find("openat(") != std::string::npos;
        if (opens && line.find("= -1") == std::string::npos) {
            const bool writes = line.find("O_WRONLY") != std::string::npos ||
                                line.find("O_RDWR") != std::string::npos ||
                                line.find("O_CREAT") != std::string::npos;
            // Only the terminal-less standard streams may be opened for writing (/dev/null).
            EXPECT_TRUE(!writes || line.find("\"/dev/null\"") != std::string::npos) << line;
        }
        for (const auto* call : {"creat(", "mkdir(", "unlink(", "unlinkat(", "rename("}) {
            EXPECT_EQ(line.find(call), std::string::npos) << line;
        }
    }
}

// The visible text of the last line of a terminal after `bytes`: carriage returns move to the
// start, other bytes overwrite.
std::string last_visible_line(const std::string& bytes) {
    std::string line;
    std::size_t column = 0;
    for (const char c : bytes) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            line.clear();
            column = 0;
        } else {
            if (column < line.size()) {
                line[column] = c;
            } else {
                line += c;
            }
            ++column;
        }
    }
    return line;
}

// Runs the tool with standard error on a terminal; returns the run and what the terminal got.
std::pair<RunResult, std::string> run_on_terminal(const std::vector<std::string>& args,
                                                  const RunOptions& options) {
    TempDir dir;
    std::vector<std::string> argv{(source_dir() / "tests/support/pty_run.py").string(),
                                  (dir / "terminal").string(),
                                  tool_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_process(argv, options);
    return {std::move(run), read_file(dir / "terminal")};
}

// Two slow waits: ssh (asynchronous, a timer redraws) and the document-search server (blocking,
// the poll loop ticks).
class ProgressE2e : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(tmp_ / "ssh/pixel7.reply", "sleep 2; echo '{\"up\":true}'\n");
        const auto server = tmp_ / "home/kesmal-dorune-mcp/target/release/kesmal-dorune-mcp";
        write_file(server, read_file(fakes_dir() / "kesmal_fake_server.sh"));
        fs::permissions(server, fs::perms::owner_all);
        options_.env = {
            {"HOME", (tmp_ / "home").string()},
            {"PATH", fakes_dir().string() + ":/usr/bin:/bin"},
            {"FAKE_SSH_DIR", (tmp_ / "ssh").string()},
            {"KESMAL_FAKE_LOG", (tmp_ / "server").string()},
            {"KESMAL_FAKE_MODE", "hang"},
            {"TAVRIN_MCP_TIMEOUT_SECONDS", "2"},
            {"TOOL_INPUT_JSON", std::nullopt},
            {"TERM", "xterm"},
        };
        options_.timeout = std::chrono::seconds(30);
    }

    TempDir tmp_;
    RunOptions options_;
};

TEST_F(ProgressE2e, TerminalShowsOneSelfErasingLinePipesSeeNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string line; // the status line after about a second
    };
    const Case cases[] = {
        {{"swarm-tavrin", "pixel7", "status"}, "swarm-tavrin: waiting for ssh pixel7 (1 s)"},
        {{"kesmal-mcp", "search_texts", "{}"},
         "kesmal-mcp: waiting for the answer of kesmal-dorune-mcp (1 s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto piped = run_tool(c.args, options_);
        const auto [shown, terminal] = run_on_terminal(c.args, options_);
        // Standard output is the same; the terminal gets the status line, then exactly what the
        // pipe got, after the line was erased.
        EXPECT_EQ(shown.status, piped.status);
        EXPECT_EQ(shown.out, piped.out);
        ASSERT_TRUE(terminal.ends_with(piped.err)) << terminal;
        const auto status_part = terminal.substr(0, terminal.size() - piped.err.size());
        // The first line drawn is exactly this one: one job is one wait, with no "1 more".
        EXPECT_TRUE(status_part.starts_with("\r" + c.line + "\r")) << status_part;
        EXPECT_TRUE(status_part.ends_with("\r"));
        EXPECT_EQ(last_visible_line(status_part).find_first_not_of(' '), std::string::npos)
            << "not erased: " << status_part;
        // Nothing but status lines and their erasure.
        EXPECT_EQ(status_part.find('\n'), std::string::npos);

        auto dumb = options_;
        dumb.env["TERM"] = "dumb";
        EXPECT_EQ(run_on_terminal(c.args, dumb).second, piped.err);
    }
}

// Ctrl-C while the line shows: the line is erased, and the run ends as interrupted (130), in an
// asynchronous wait (ssh) and in a blocking one (the document-search server).
TEST_F(ProgressE2e, InterruptErasesTheLineAndEndsWith130) {
    write_file(tmp_ / "ssh/pixel7.reply", "sleep 20\n");
    options_.env["TAVRIN_MCP_TIMEOUT_SECONDS"] = "20";
    options_.env["PTY_RUN_INTERRUPT_AFTER"] = "2.5";
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"swarm-tavrin", "pixel7", "status"}, "swarm-tavrin: waiting for ssh pixel7 (1 s)"},
        {{"kesmal-mcp", "search_texts", "{}"},
         "kesmal-mcp: waiting for the answer of kesmal-dorune-mcp (1 s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto started = std::chrono::steady_clock::now();
        const auto [run, terminal] = run_on_terminal(c.args, options_);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(run.status, 130);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(terminal.starts_with("\r" + c.line)) << terminal;
        EXPECT_NE(terminal.find("(2 s)"), std::string::npos) << terminal;
        EXPECT_TRUE(terminal.ends_with("\r")) << terminal;
        EXPECT_EQ(last_visible_line(terminal).find_first_not_of(' '), std::string::npos)
            << "not erased: " << terminal;
        EXPECT_EQ(terminal.find('\n'), std::string::npos) << terminal;
    }
}

} // namespace
} // namespace tavrin::testing
