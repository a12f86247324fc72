#include "bin/tavrin_tools/cli.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace tavrin::cli {
namespace {

std::variant<Cli, ParseExit> parse(std::initializer_list<std::string> words) {
    std::vector<std::string> args{"tavrin-tools"};
    args.insert(args.end(), words);
    return parse_cli(args);
}

template <class T> T parse_as(std::initializer_list<std::string> words) {
    auto result = parse(words);
    const auto* cli = std::get_if<Cli>(&result);
    if (cli == nullptr) {
        ADD_FAILURE() << std::get<ParseExit>(result).text;
        return {};
    }
    const auto* value = std::get_if<T>(&cli->command);
    if (value == nullptr) {
        ADD_FAILURE() << "wrong subcommand";
        return {};
    }
    return *value;
}

ParseExit parse_exit(std::initializer_list<std::string> words) {
    auto result = parse(words);
    if (auto* exit = std::get_if<ParseExit>(&result)) {
        return *exit;
    }
    ADD_FAILURE() << "parsed successfully";
    return {};
}

TEST(Grammar, DefaultsFillEveryNonOptionalField) {
    const auto topics = parse_as<local::Topics>({"topics"});
    EXPECT_EQ(topics.action, "list");
    EXPECT_EQ(topics.topic, "all");
    EXPECT_EQ(topics.message, "");
    EXPECT_EQ(topics.limit, 30u);
    EXPECT_EQ(parse_as<web::VerifyLinks>({"verify-links"}).url,
              "http://127.0.0.1:8085/account-limits");
    EXPECT_EQ(parse_as<web::ArgonStatus>({"argon-status"}).mode, "--status");
    EXPECT_EQ(parse_as<local::FleetAudit>({"fleet-audit"}).mode, "delta");
}

TEST(Grammar, ValuesAsGiven) {
    const auto topics = parse_as<local::Topics>(
        {"topics", "--action=open", "--topic", " 398 ", "--message", "", "--limit", "+5"});
    EXPECT_EQ(topics.action, "open");
    EXPECT_EQ(topics.topic, " 398 ");
    EXPECT_EQ(topics.message, "");
    EXPECT_EQ(topics.limit, 5u);
    EXPECT_EQ(parse_as<local::Topics>({"topics", "--limit", "0"}).limit, 0u);
    EXPECT_EQ(parse_as<local::Topics>({"topics", "--limit", "18446744073709551615"}).limit,
              UINT64_MAX);
    EXPECT_EQ(parse_as<local::Topics>({"topics", "--message", "-"}).message, "-");
    EXPECT_EQ(parse_as<web::ArgonStatus>({"argon-status", "--", "--status"}).mode, "--status");

    const auto res = parse_as<local::ResList>({"res-list", "a.res", ""});
    EXPECT_EQ(res.archive, "a.res");
    ASSERT_TRUE(res.prefix.has_value());
    EXPECT_EQ(*res.prefix, "");
    EXPECT_FALSE(parse_as<local::ResList>({"res-list", "a.res"}).prefix.has_value());

    const auto swarm = parse_as<peers::SwarmTavrin>({"swarm-tavrin", "pixel7"});
    EXPECT_EQ(swarm.agent, "pixel7");
    EXPECT_FALSE(swarm.mode || swarm.message || swarm.payload);
    const auto kesmal = parse_as<peers::KesmalMcp>({"kesmal-mcp", "search", "", "{}"});
    EXPECT_EQ(kesmal.params, "");
    EXPECT_EQ(kesmal.payload, "{}");
}

TEST(Grammar, EachRowBuildsItsOwnAlternativeAndHasOneHandler) {
    const auto rows = grammar();
    ASSERT_EQ(rows.size(), std::variant_size_v<Commands>);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"tavrin-tools", std::string(row.name)};
        for (const auto& arg : row.args) {
            if (arg.required) {
                args.emplace_back("x");
            }
        }
        const auto parsed = parse_cli(args);
        const auto* cli = std::get_if<Cli>(&parsed);
        ASSERT_NE(cli, nullptr) << std::get<ParseExit>(parsed).text;
        EXPECT_EQ(cli->command.index(), i);
        EXPECT_NE(row.handler.blocking == nullptr, row.handler.asynchronous == nullptr);
    }
}

TEST(Grammar, PathsSkipTheUtf8Check) {
    EXPECT_EQ(parse_as<local::ResList>({"res-list", "\xff.res"}).archive, "\xff.res");
}

TEST(Grammar, UsageErrorsNameTheFault) {
    struct Case {
        std::initializer_list<std::string> words;
        std::string_view message;
        std::string_view usage;
    };
    const Case cases[] = {
        {{"frobnicate"}, "unrecognized subcommand 'frobnicate'", "Usage: tavrin-tools <COMMAND>"},
        {{""}, "unrecognized subcommand ''", "Usage: tavrin-tools <COMMAND>"},
        {{"--version"},
         "unexpected argument '--version' found\n\n  tip: to pass '--version' as a value, use "
         "'-- --version'",
         "Usage: tavrin-tools <COMMAND>"},
        {{"verify-links", "http://x"},
         "unexpected argument 'http://x' found",
         "Usage: tavrin-tools verify-links [OPTIONS]"},
        {{"argon-status", "--status"},
         "unexpected argument '--status' found\n\n  tip: to pass '--status' as a value, use "
         "'-- --status'",
         "Usage: tavrin-tools argon-status [MODE]"},
        {{"argon-status", "a", "b"},
         "unexpected argument 'b' found",
         "Usage: tavrin-tools argon-status [MODE]"},
        {{"topics", "--limit", "1", "--limit", "2"},
         "the argument '--limit <LIMIT>' cannot be used multiple times",
         "Usage: tavrin-tools topics [OPTIONS]"},
        {{"topics", "--limit"},
         "a value is required for '--limit <LIMIT>' but none was supplied",
         "Usage: tavrin-tools topics [OPTIONS]"},
        {{"topics", "--limit", "-1"},
         "a value is required for '--limit <LIMIT>' but none was supplied",
         "Usage: tavrin-tools topics [OPTIONS]"},
        {{"topics", "--limit", "1.5"},
         "invalid value '1.5' for '--limit <LIMIT>': invalid digit found in string",
         "Usage: tavrin-tools topics [OPTIONS]"},
        {{"topics", "--limit", ""},
         "invalid value '' for '--limit <LIMIT>': cannot parse integer from empty string",
         "Usage: tavrin-tools topics [OPTIONS]"},
        {{"topics", "--limit=+"},
         "invalid value '+' for '--limit <LIMIT>': invalid digit found in string",
         "Usage: tavrin-tools topics [OPTIONS]"},
        {{"topics", "--limit", "18446744073709551616"},
         "invalid value '18446744073709551616' for '--limit <LIMIT>': number too large to fit in "
         "target type",
         "Usage: tavrin-tools topics [OPTIONS]"},
        {{"res-list"},
         "the following required arguments were not provided:\n  <ARCHIVE>",
         "Usage: tavrin-tools res-list <ARCHIVE> [PREFIX]"},
        {{"slskd-search"},
         "the following required arguments were not provided:\n  <QUERY>",
         "Usage: tavrin-tools slskd-search <QUERY>"},
        {{"topics", "--topic", "\xff"},
         "invalid UTF-8 was detected in one or more arguments",
         "Usage: tavrin-tools topics [OPTIONS]"},
        {{"res-list", "a.res", "\xc3"},
         "invalid UTF-8 was detected in one or more arguments",
         "Usage: tavrin-tools res-list <ARCHIVE> [PREFIX]"},
        {{"help", "nope"}, "unrecognized subcommand 'nope'", "Usage: tavrin-tools <COMMAND>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto exit = parse_exit(c.words);
        EXPECT_EQ(exit.status, 2);
        EXPECT_TRUE(exit.to_stderr);
        EXPECT_EQ(exit.text,
                  "error: " + std::string(c.message) + "\n\n" + std::string(c.usage) +
                      "\n\nFor more information, try '--help'.\n");
    }
}

TEST(Help, TopLevelListsEverySubcommandInOrder) {
    const auto exit = parse_exit({"--help"});
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(exit.to_stderr);
    EXPECT_TRUE(exit.text.starts_with("Cross-platform fast Vorn CLI tools for Tavrin Agent\n\n"
                                      "Usage: tavrin-tools <COMMAND>\n\nCommands:\n"
                                      "  verify-links  Verify antigravity-proxy account-limits "
                                      "endpoint\n"))
        << exit.text;
    std::size_t last = 0;
    for (const auto& sub : grammar()) {
        const auto at = exit.text.find("  " + std::string(sub.name) + " ");
        ASSERT_NE(at, std::string::npos) << sub.name;
        EXPECT_GT(at, last);
        last = at;
        EXPECT_NE(exit.text.find(sub.about), std::string::npos);
    }
    EXPECT_NE(exit.text.find("  help          Print this message or the help of the given "
                             "subcommand(s)\n"),
              std::string::npos);
    EXPECT_EQ(parse_exit({"-h"}).text, exit.text);
    EXPECT_EQ(parse_exit({"help"}).text, exit.text);

    const auto bare = parse_exit({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_TRUE(bare.to_stderr);
    EXPECT_EQ(bare.text, exit.text);
}

TEST(Help, SubcommandShowsValueNamesDefaultsAndPayloadText) {
    const auto topics = parse_exit({"topics", "--help"});
    EXPECT_EQ(topics.status, 0);
    EXPECT_EQ(topics.text,
              "List or open Tavrin Messenger topics in SQLite + IPC\n\n"
              "Usage: tavrin-tools topics [OPTIONS]\n\n"
              "Options:\n"
              "      --action <ACTION>    [default: list]\n"
              "      --topic <TOPIC>      [default: all]\n"
              "      --message <MESSAGE>  [default: ]\n"
              "      --limit <LIMIT>      [default: 30]\n"
              "  -h, --help               Print help\n");
    EXPECT_EQ(parse_exit({"help", "topics"}).text, topics.text);
    EXPECT_EQ(parse_exit({"topics", "--action", "open", "-h"}).text, topics.text);

    const auto swarm = parse_exit({"swarm-tavrin", "-h"});
    EXPECT_NE(swarm.text.find("Usage: tavrin-tools swarm-tavrin [AGENT] [MODE] [MESSAGE] "
                              "[PAYLOAD]\n"),
              std::string::npos);
    EXPECT_NE(swarm.text.find("  [PAYLOAD]  Optional raw JSON payload (or falls back to "
                              "$TOOL_INPUT_JSON)\n"),
              std::string::npos)
        << swarm.text;
    EXPECT_NE(parse_exit({"argon-status", "-h"}).text.find("  [MODE]  [default: --status]\n"),
              std::string::npos);
    EXPECT_NE(parse_exit({"res-list", "--help"}).text.find("  <ARCHIVE>\n  [PREFIX]\n"),
              std::string::npos);
    // After the end-of-options marker, -h is a value.
    EXPECT_EQ(parse_as<peers::NostrQuery>({"nostr-query", "--", "-h"}).action, "-h");
}

TEST(CliFlags, JsonIsAFlagWithoutAValue) {
    EXPECT_FALSE(parse_as<peers::NostrQuery>({"nostr-query"}).json);
    const auto flagged = parse_as<peers::NostrQuery>({"nostr-query", "status", "--json", "all"});
    EXPECT_TRUE(flagged.json);
    EXPECT_EQ(flagged.action, "status");
    EXPECT_EQ(flagged.target, "all"); // the flag takes no value: "all" stays a positional word
    const auto after_marker = parse_as<peers::NostrQuery>({"nostr-query", "--", "--json"});
    EXPECT_FALSE(after_marker.json);
    EXPECT_EQ(after_marker.action, "--json");

    const auto with_value = parse_exit({"nostr-query", "--json=yes"});
    EXPECT_EQ(with_value.status, 2);
    EXPECT_EQ(with_value.text.rfind("error: unexpected argument '--json=yes' found", 0), 0U)
        << with_value.text;
    const auto twice = parse_exit({"nostr-query", "--json", "--json"});
    EXPECT_EQ(twice.status, 2);
    EXPECT_EQ(twice.text.rfind("error: the argument '--json' cannot be used multiple times", 0), 0U)
        << twice.text;
    const auto help = parse_exit({"nostr-query", "--help"});
    EXPECT_NE(help.text.find("Usage: tavrin-tools nostr-query [OPTIONS] [ACTION] [TARGET] "
                             "[REASON] [PAYLOAD]\n"),
              std::string::npos)
        << help.text;
    EXPECT_NE(help.text.find("      --json  Print the report as one JSON object\n"),
              std::string::npos)
        << help.text;
}

} // namespace
} // namespace tavrin::cli
