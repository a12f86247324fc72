/*
 * Checks how command lines are parsed, what errors and help they print, and which values the
 * subcommands receive. The helpers below put the program name in front and hand the words to
 * parse_cli(), which returns a variant: a Cli holding the chosen command and the run options, or a
 * ParseExit holding text, status and target stream. parse_as() expects the first and parse_exit()
 * the second, and both record a failure otherwise. Tests that look at run options such as the
 * timeout call parse_cli() directly. No command handler is run.
 */
#include "bin/tavrin_tools/help.hpp"
#include "bin/tavrin_tools/parse.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::cli {
namespace {

// parse_cli() reads the words after the first, which is the program name; without it the
// subcommand would be taken for that name.
std::variant<Cli, ParseExit> parse(std::initializer_list<std::string> words) {
    std::vector<std::string> args{"tavrin-tools"};
    args.insert(args.end(), words);
    return parse_cli(args);
}

template <class T> T parse_as(std::initializer_list<std::string> words) {
    auto result = parse(words);
    const auto* cli = std::get_if<Cli>(&result);
    if (cli == nullptr) {
        // ADD_FAILURE marks the test failed without leaving it, so the caller goes on with a
        // default T; later expectations may then fail too, and the first message is the one to
        // read.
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

// `args` with the operand a subcommand cannot run without, where it has one.
void add_required_operand(std::vector<std::string>& args, std::string_view subcommand) {
    if (subcommand == "res-list") {
        args.emplace_back("a.res");
    } else if (subcommand == "slskd-search") {
        args.emplace_back("q");
    } else if (subcommand == "completions") {
        // A real shell name, since completions turns down a word outside its list; the other
        // operands are free text.
        args.emplace_back("bash");
    }
}

// Given no words beyond the subcommand, the parser must supply these values. Fields that are
// optional are left unset instead, as `prefix` in ValuesAsGiven.
TEST(Grammar, DefaultsFillEveryNonOptionalField) {
    const auto topics = parse_as<local::Topics>({"topics"});
    EXPECT_EQ(topics.action, "list");
    EXPECT_EQ(topics.topic, "all");
    EXPECT_EQ(topics.message, "");
    EXPECT_EQ(topics.limit, 30u);
    EXPECT_EQ(parse_as<web::VerifyLinks>({"verify-links"}).url,
              "http://127.0.0.1:8085/account-limits");
    // The default looks like an option, yet typing it bare is an error; given by hand it has to
    // follow `--`, as ValuesAsGiven does.
    EXPECT_EQ(parse_as<web::ArgonStatus>({"argon-status"}).mode, "--status");
    EXPECT_EQ(parse_as<local::FleetAudit>({"fleet-audit"}).mode, "delta");
    EXPECT_FALSE(parse_as<local::FleetAudit>({"fleet-audit"}).json);
}

TEST(Grammar, FlagTakesNoValue) {
    // `x` is not a known mode, but it is still passed through; at most a warning goes with it, see
    // UnknownValueOfATextIsPassedOnWithAWarning.
    const auto audit = parse_as<local::FleetAudit>({"fleet-audit", "--json", "--mode", "x"});
    EXPECT_TRUE(audit.json);
    EXPECT_EQ(audit.mode, "x");
    const auto valued = parse_exit({"fleet-audit", "--json=yes"});
    EXPECT_EQ(valued.status, 2);
    EXPECT_NE(valued.text.find("unexpected value 'yes' for '--json' found"), std::string::npos)
        << valued.text;
    // Repeating a flag is refused even though the second one would change nothing.
    EXPECT_EQ(parse_exit({"fleet-audit", "--json", "--json"}).status, 2);
}

TEST(Grammar, ValuesAsGiven) {
    // Values arrive untouched: no trimming of " 398 ", no default in place of an explicit empty
    // message. Numbers accept a leading plus, so "+5" is 5, and both `--name=value` and `--name
    // value` work.
    const auto topics = parse_as<local::Topics>(
        {"topics", "--action=open", "--topic", " 398 ", "--message", "", "--limit", "+5"});
    EXPECT_EQ(topics.action, "open");
    EXPECT_EQ(topics.topic, " 398 ");
    EXPECT_EQ(topics.message, "");
    EXPECT_EQ(topics.limit, 5u);
    EXPECT_EQ(parse_as<local::Topics>({"topics", "--limit", "0"}).limit, 0u);
    // 2^64 - 1, the largest limit that fits; one more is refused in UsageErrorsNameTheFault.
    EXPECT_EQ(parse_as<local::Topics>({"topics", "--limit", "18446744073709551615"}).limit,
              UINT64_MAX);
    // A lone dash counts as a value although it starts like an option.
    EXPECT_EQ(parse_as<local::Topics>({"topics", "--message", "-"}).message, "-");
    EXPECT_EQ(parse_as<web::ArgonStatus>({"argon-status", "--", "--status"}).mode, "--status");

    // An empty PREFIX and a missing one differ: the first is a set optional holding "", the second
    // is nullopt. A handler can tell them apart.
    const auto res = parse_as<local::ResList>({"res-list", "a.res", ""});
    EXPECT_EQ(res.archive, "a.res");
    ASSERT_TRUE(res.prefix.has_value());
    EXPECT_EQ(*res.prefix, "");
    EXPECT_FALSE(parse_as<local::ResList>({"res-list", "a.res"}).prefix.has_value());

    const auto swarm = parse_as<peers::SwarmTavrin>({"swarm-tavrin", "pixel7"});
    EXPECT_EQ(swarm.agent, "pixel7");
    EXPECT_FALSE(swarm.mode || swarm.message || swarm.payload);
    // The empty word keeps its place, so "{}" lands in payload and not in params.
    const auto kesmal = parse_as<peers::KesmalMcp>({"kesmal-mcp", "search", "", "{}"});
    EXPECT_EQ(kesmal.params, "");
    EXPECT_EQ(kesmal.payload, "{}");
}

// Ties the grammar table to CommandVariant by position: row i has to build alternative i. Adding a
// subcommand means adding both at the same index; a row moved on one side makes the index check
// below fail.
TEST(Grammar, EachRowBuildsItsOwnAlternativeAndHasOneHandler) {
    const auto rows = grammar();
    // Catches an alternative without a row, which the loop could not see.
    ASSERT_EQ(rows.size(), std::variant_size_v<CommandVariant>);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"tavrin-tools", std::string(row.name)};
        for (const auto& arg : row.args) {
            if (arg.required) {
                // A Choice accepts just its listed values, so its first is used; "x" will do for
                // the other kinds. Optional words are left out.
                args.emplace_back(arg.kind == ArgKind::Choice ? arg.values.front() : "x");
            }
        }
        const auto parsed = parse_cli(args);
        const auto* cli = std::get_if<Cli>(&parsed);
        // The streamed text is evaluated only when the assertion fails, and then the variant does
        // hold a ParseExit; otherwise std::get would throw.
        ASSERT_NE(cli, nullptr) << std::get<ParseExit>(parsed).text;
        EXPECT_EQ(cli->command.index(), i);
        // Comparing the two null checks works as an exclusive or: both handlers set, or neither,
        // gives equal values and fails.
        EXPECT_NE(row.handler.blocking == nullptr, row.handler.asynchronous == nullptr);
    }
}

TEST(Grammar, JsonIsAFlagWithoutValue) {
    EXPECT_FALSE(parse_as<web::VerifyLinks>({"verify-links"}).json);
    EXPECT_FALSE(parse_as<web::ArgonStatus>({"argon-status"}).json);
    const auto links = parse_as<web::VerifyLinks>({"verify-links", "--json", "--url", "http://h/"});
    EXPECT_TRUE(links.json);
    EXPECT_EQ(links.url, "http://h/");
    // The flag takes no value: the next word stays a positional.
    const auto argon = parse_as<web::ArgonStatus>({"argon-status", "--json", "anything"});
    EXPECT_TRUE(argon.json);
    EXPECT_EQ(argon.mode, "anything");
    EXPECT_TRUE(parse_as<web::ArgonStatus>({"argon-status", "x", "--json"}).json);

    const auto with_value = parse_exit({"verify-links", "--json=yes"});
    EXPECT_EQ(with_value.status, 2);
    EXPECT_EQ(
        with_value.text,
        "error: unexpected value 'yes' for '--json' found; no more were expected\n\n"
        "Usage: tavrin-tools verify-links [OPTIONS]\n\nFor more information, try '--help'.\n");
    EXPECT_NE(parse_exit({"verify-links", "--json", "--json"})
                  .text.find("the argument '--json' cannot be used multiple times"),
              std::string::npos);
    EXPECT_NE(parse_exit({"argon-status", "-h"})
                  .text.find("      --json               Print the report as one JSON object\n"),
              std::string::npos)
        << parse_exit({"argon-status", "-h"}).text;
}

TEST(Grammar, SinceLastIsAFlagThatAlsoTakesReset) {
    using common::SinceLast;
    // Three states: absent is Off, the bare flag is Compare, and `=reset` is Reset.
    EXPECT_EQ(parse_as<web::VerifyLinks>({"verify-links"}).since_last, SinceLast::Off);
    EXPECT_EQ(parse_as<web::VerifyLinks>({"verify-links", "--since-last"}).since_last,
              SinceLast::Compare);
    EXPECT_EQ(parse_as<web::ArgonStatus>({"argon-status", "--since-last=reset"}).since_last,
              SinceLast::Reset);
    // The flag still takes no separate value: the next word stays a positional.
    const auto argon = parse_as<web::ArgonStatus>({"argon-status", "--since-last", "reset"});
    EXPECT_EQ(argon.since_last, SinceLast::Compare);
    EXPECT_EQ(argon.mode, "reset");
    const auto audit = parse_as<local::FleetAudit>({"fleet-audit", "--json", "--since-last"});
    EXPECT_EQ(audit.since_last, SinceLast::Compare);
    EXPECT_TRUE(audit.json);

    // Here `yes` gets the same message as on a flag that takes no value at all.
    const auto other = parse_exit({"fleet-audit", "--since-last=yes"});
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.text.find("unexpected value 'yes' for '--since-last' found"), std::string::npos)
        << other.text;
    // The bare form and `=reset` are one option, so giving both is a repeat.
    EXPECT_EQ(parse_exit({"verify-links", "--since-last", "--since-last=reset"}).status, 2);
    // Only the subcommands with a report worth comparing take it.
    EXPECT_EQ(parse_exit({"topics", "--since-last"}).status, 2);
}

TEST(Grammar, ExitStatusIsTakenByEverySubcommand) {
    for (const auto& sub : grammar()) {
        SCOPED_TRACE(sub.name);
        std::vector<std::string> args = {"tavrin-tools", std::string(sub.name)};
        add_required_operand(args, sub.name);
        const auto plain = parse_cli(args);
        // ASSERT rather than EXPECT: std::get<Cli> on the next line would throw on a ParseExit.
        ASSERT_TRUE(std::holds_alternative<Cli>(plain));
        EXPECT_FALSE(std::get<Cli>(plain).exit_status);
        // Index 2 is just behind the subcommand, so the flag goes in before an operand added
        // earlier: `tavrin-tools res-list --exit-status a.res`.
        args.insert(args.begin() + 2, "--exit-status");
        const auto flagged = parse_cli(args);
        ASSERT_TRUE(std::holds_alternative<Cli>(flagged));
        EXPECT_TRUE(std::get<Cli>(flagged).exit_status);
    }
    // After the end of options it is a value like any other.
    const auto literal = parse_as<web::SlskdSearch>({"slskd-search", "--", "--exit-status"});
    EXPECT_EQ(literal.query, "--exit-status");
    // A shortened option is not accepted as an abbreviation; with two letters missing it is an
    // error with a hint.
    EXPECT_NE(parse_exit({"fleet-audit", "--exit-stat"})
                  .text.find("a similar argument exists: "
                             "'--exit-status'"),
              std::string::npos);
}

TEST(Grammar, VerboseIsTakenAfterEverySubcommandOnly) {
    for (const auto& sub : grammar()) {
        SCOPED_TRACE(sub.name);
        for (const char* word : {"-v", "--verbose"}) {
            std::vector<std::string> args = {"tavrin-tools", std::string(sub.name), word};
            add_required_operand(args, sub.name);
            const auto flagged = parse_cli(args);
            ASSERT_TRUE(std::holds_alternative<Cli>(flagged)) << word;
            EXPECT_TRUE(std::get<Cli>(flagged).verbose) << word;
            args.erase(args.begin() + 2);
            const auto plain = parse_cli(args);
            ASSERT_TRUE(std::holds_alternative<Cli>(plain));
            EXPECT_FALSE(std::get<Cli>(plain).verbose);
        }
    }
    // Given twice it is still on; with the other run options it changes none of them.
    const auto both = parse_cli(std::vector<std::string>{
        "tavrin-tools", "verify-links", "-v", "--json", "--verbose", "--exit-status"});
    ASSERT_TRUE(std::holds_alternative<Cli>(both));
    EXPECT_TRUE(std::get<Cli>(both).verbose);
    EXPECT_TRUE(std::get<Cli>(both).exit_status);
    EXPECT_FALSE(std::get<Cli>(both).timeout);
    EXPECT_TRUE(std::get<web::VerifyLinks>(std::get<Cli>(both).command).json);

    // Before the subcommand it is an unknown word, as --exit-status is.
    for (const char* word : {"-v", "--verbose", "--exit-status"}) {
        SCOPED_TRACE(word);
        // doctor is a valid subcommand, so the error can come just from the word in front of it.
        const auto top = parse_cli(std::vector<std::string>{"tavrin-tools", word, "doctor"});
        ASSERT_TRUE(std::holds_alternative<ParseExit>(top));
        EXPECT_EQ(std::get<ParseExit>(top).status, 2);
        EXPECT_TRUE(std::get<ParseExit>(top).text.starts_with("error: unexpected argument '" +
                                                              std::string(word) + "' found"))
            << std::get<ParseExit>(top).text;
    }
    // -V stays the version, and only first; after the end of options -v is a value.
    EXPECT_EQ(parse_exit({"doctor", "-V"}).status, 2);
    EXPECT_EQ(parse_as<web::SlskdSearch>({"slskd-search", "--", "-v"}).query, "-v");
    EXPECT_NE(
        parse_exit({"doctor", "--verbos"}).text.find("a similar argument exists: '--verbose'"),
        std::string::npos);
}

TEST(Grammar, TimeoutIsWholeSecondsFromOneOnEverySubcommand) {
    using std::chrono::seconds;
    // The timeout lands in Cli, not in the command, so it is read there while --json is read from
    // VerifyLinks. The number is consumed as the option's value and --json after it still counts.
    const auto timed = parse_cli(
        std::vector<std::string>{"tavrin-tools", "verify-links", "--timeout", "3", "--json"});
    ASSERT_TRUE(std::holds_alternative<Cli>(timed));
    EXPECT_EQ(std::get<Cli>(timed).timeout, seconds{3});
    EXPECT_TRUE(std::get<web::VerifyLinks>(std::get<Cli>(timed).command).json);
    const auto joined = parse_cli(
        std::vector<std::string>{"tavrin-tools", "completions", "--timeout=86400", "bash"});
    ASSERT_TRUE(std::holds_alternative<Cli>(joined));
    // 86400, the number of seconds in a day, is the highest value accepted; 86401 fails below.
    EXPECT_EQ(std::get<Cli>(joined).timeout, seconds{86400});
    const auto plain = parse_cli(std::vector<std::string>{"tavrin-tools", "doctor"});
    ASSERT_TRUE(std::holds_alternative<Cli>(plain));
    // Unset, not zero, when the option is absent, so a caller can tell that no limit was given.
    EXPECT_FALSE(std::get<Cli>(plain).timeout);

    struct Case {
        std::vector<std::string> words;
        std::string_view message;
    };
    // A word starting with a dash is taken as the value here: "-5" is reported as below 1 second.
    // `--limit -1` differs, as it is reported as a missing value in UsageErrorsNameTheFault. 1.5
    // fails as a number before the range matters, and 0 and 86401 lie one step outside 1 to 86400.
    const Case cases[] = {
        {{"doctor", "--timeout", "0"},
         "error: invalid value '0' for '--timeout <SECONDS>': must be at least 1 second\n"},
        {{"doctor", "--timeout", "-5"},
         "error: invalid value '-5' for '--timeout <SECONDS>': must be at least 1 second\n"},
        {{"doctor", "--timeout=-1"},
         "error: invalid value '-1' for '--timeout <SECONDS>': must be at least 1 second\n"},
        {{"doctor", "--timeout", "1.5"},
         "error: invalid value '1.5' for '--timeout <SECONDS>': not a whole number of seconds\n"},
        {{"doctor", "--timeout", "86401"},
         "error: invalid value '86401' for '--timeout <SECONDS>': must be at most 86400 "
         "seconds\n"},
        {{"doctor", "--timeout"},
         "error: a value is required for '--timeout <SECONDS>' but none was supplied\n"},
        {{"doctor", "--timeout", "1", "--timeout=2"},
         "error: the argument '--timeout <SECONDS>' cannot be used multiple times\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.back());
        std::vector<std::string> args = {"tavrin-tools"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const auto parsed = parse_cli(args);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
        const auto& exit = std::get<ParseExit>(parsed);
        EXPECT_EQ(exit.status, 2);
        // The expected messages stop after the first line; what follows it is not compared.
        EXPECT_TRUE(exit.text.starts_with(c.message)) << exit.text;
    }
}

TEST(Grammar, DoctorCheckAndOnlineAreFlags) {
    const auto plain = parse_as<Doctor>({"doctor"});
    EXPECT_FALSE(plain.check);
    EXPECT_FALSE(plain.online);
    const auto both = parse_as<Doctor>({"doctor", "--online", "--check", "--json"});
    EXPECT_TRUE(both.check);
    EXPECT_TRUE(both.online);
    EXPECT_TRUE(both.json);
}

TEST(Grammar, TopicsDryRunAndExactAreFlags) {
    const auto plain = parse_as<local::Topics>({"topics", "--action", "open"});
    EXPECT_FALSE(plain.dry_run);
    EXPECT_FALSE(plain.exact);
    // No --action is given, so the action is the default "list"; the parser still takes both
    // flags, although their help text speaks of --action open. Tying them to the action is not
    // done at this stage.
    const auto both = parse_as<local::Topics>({"topics", "--exact", "--dry-run", "--topic", "7"});
    EXPECT_TRUE(both.dry_run);
    EXPECT_TRUE(both.exact);
    EXPECT_EQ(both.topic, "7");
}

TEST(Grammar, PathsSkipTheUtf8Check) {
    // The byte 0xff cannot occur in UTF-8. An archive path may hold such bytes and must come
    // through unchanged, while TOPIC and PREFIX with bad bytes are refused in
    // UsageErrorsNameTheFault.
    EXPECT_EQ(parse_as<local::ResList>({"res-list", "\xff.res"}).archive, "\xff.res");
}

TEST(Grammar, UsageErrorsNameTheFault) {
    struct Case {
        // Aggregate initialisation keeps the arrays behind these lists alive as long as `cases`. A
        // constructor in Case would end that, and `words` would point at destroyed strings.
        std::initializer_list<std::string> words;
        std::string_view message;
        std::string_view usage;
    };
    // In the --limit rows, "-1" starts with a dash and so is not taken as a value, "" and "+" have
    // no digits yet get different messages, and 18446744073709551616 is 2^64, one above the
    // largest that fits. "\xff" and "\xc3" are broken UTF-8: the second opens a two-byte sequence
    // that never ends. Errors before a subcommand is known use the general usage line; later ones
    // use that of the subcommand.
    const Case cases[] = {
        {{"frobnicate"}, "unrecognized subcommand 'frobnicate'", "Usage: tavrin-tools <COMMAND>"},
        {{""}, "unrecognized subcommand ''", "Usage: tavrin-tools <COMMAND>"},
        {{"--frobnicate"},
         "unexpected argument '--frobnicate' found\n\n  tip: to pass '--frobnicate' as a value, "
         "use '-- --frobnicate'",
         "Usage: tavrin-tools <COMMAND>"},
        {{"verify-links", "http://x"},
         "unexpected argument 'http://x' found",
         "Usage: tavrin-tools verify-links [OPTIONS]"},
        {{"argon-status", "--status"},
         "unexpected argument '--status' found\n\n  tip: to pass '--status' as a value, use "
         "'-- --status'",
         "Usage: tavrin-tools argon-status [OPTIONS] [MODE]"},
        {{"argon-status", "a", "b"},
         "unexpected argument 'b' found",
         "Usage: tavrin-tools argon-status [OPTIONS] [MODE]"},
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
         "Usage: tavrin-tools res-list [OPTIONS] <ARCHIVE> [PREFIX]"},
        {{"slskd-search"},
         "the following required arguments were not provided:\n  <QUERY>",
         "Usage: tavrin-tools slskd-search [OPTIONS] <QUERY>"},
        {{"topics", "--topic", "\xff"},
         "invalid UTF-8 was detected in one or more arguments",
         "Usage: tavrin-tools topics [OPTIONS]"},
        {{"res-list", "a.res", "\xc3"},
         "invalid UTF-8 was detected in one or more arguments",
         "Usage: tavrin-tools res-list [OPTIONS] <ARCHIVE> [PREFIX]"},
        {{"help", "nope"}, "unrecognized subcommand 'nope'", "Usage: tavrin-tools <COMMAND>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto exit = parse_exit(c.words);
        EXPECT_EQ(exit.status, 2);
        EXPECT_TRUE(exit.to_stderr);
        // Compared whole: the tip, where there is one, belongs to `message`, and the usage line
        // comes after a blank line.
        EXPECT_EQ(exit.text,
                  "error: " + std::string(c.message) + "\n\n" + std::string(c.usage) +
                      "\n\nFor more information, try '--help'.\n");
    }
}

TEST(Grammar, TyposGetAHintAfterTheUsualMessage) {
    struct Case {
        std::initializer_list<std::string> words;
        std::string_view message;
        std::string_view usage;
    };
    // `topcis` swaps two letters, `verfy-link` lacks an i and an s, and `--lmit` lacks one i. With
    // `--lmit=5` the name before the equals sign is matched, while the message still quotes the
    // whole word. Subcommand typos get the hint alone; mistyped options first get the advice about
    // `--`, then the hint. `--url` gets no hint under topics although verify-links has it: the
    // candidates are the options of the subcommand at hand.
    const Case cases[] = {
        {{"topcis"},
         "unrecognized subcommand 'topcis'\n\n  tip: a similar subcommand exists: 'topics'",
         "Usage: tavrin-tools <COMMAND>"},
        {{"verfy-link"},
         "unrecognized subcommand 'verfy-link'\n\n  tip: a similar subcommand exists: "
         "'verify-links'",
         "Usage: tavrin-tools <COMMAND>"},
        {{"help", "doctr"},
         "unrecognized subcommand 'doctr'\n\n  tip: a similar subcommand exists: 'doctor'",
         "Usage: tavrin-tools <COMMAND>"},
        {{"topics", "--lmit", "5"},
         "unexpected argument '--lmit' found\n\n  tip: to pass '--lmit' as a value, use '-- "
         "--lmit'\n  tip: a similar argument exists: '--limit'",
         "Usage: tavrin-tools topics [OPTIONS]"},
        {{"topics", "--lmit=5"},
         "unexpected argument '--lmit=5' found\n\n  tip: to pass '--lmit=5' as a value, use '-- "
         "--lmit=5'\n  tip: a similar argument exists: '--limit'",
         "Usage: tavrin-tools topics [OPTIONS]"},
        {{"--verison"},
         "unexpected argument '--verison' found\n\n  tip: to pass '--verison' as a value, use '-- "
         "--verison'\n  tip: a similar argument exists: '--version'",
         "Usage: tavrin-tools <COMMAND>"},
        {{"doctor", "--jsno"},
         "unexpected argument '--jsno' found\n\n  tip: to pass '--jsno' as a value, use '-- "
         "--jsno'\n  tip: a similar argument exists: '--json'",
         "Usage: tavrin-tools doctor [OPTIONS]"},
        // Too far from every name: the messages stay as they were.
        {{"list"}, "unrecognized subcommand 'list'", "Usage: tavrin-tools <COMMAND>"},
        {{"topics", "--url", "x"},
         "unexpected argument '--url' found\n\n  tip: to pass '--url' as a value, use '-- --url'",
         "Usage: tavrin-tools topics [OPTIONS]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto exit = parse_exit(c.words);
        EXPECT_EQ(exit.status, 2);
        EXPECT_EQ(exit.text,
                  "error: " + std::string(c.message) + "\n\n" + std::string(c.usage) +
                      "\n\nFor more information, try '--help'.\n");
    }
}

TEST(Grammar, SimilarWordAllowsOneSlipInShortWordsAndTwoInLongOnes) {
    // similar_word() gets its candidates as an argument, so the test uses a fixed list and does
    // not shift when the grammar does.
    constexpr std::string_view names[] = {"topics", "doctor", "res-list", "--limit", "--url"};
    struct Case {
        std::string_view word;
        std::optional<std::string_view> want;
    };
    // `tpoics` and `--ulr` swap two neighbours and `topis` drops one letter: one slip each.
    // `topicsss` has two letters too many and `res_lst` a wrong separator and a missing i: two
    // slips, allowed at that length. `tpcs` and `--u` also lack two letters but are short, so they
    // get nothing. An empty word and bare dashes get no suggestion either.
    const Case cases[] = {
        {"topics", "topics"},
        {"tpoics", "topics"},
        {"topis", "topics"},
        {"topicsss", "topics"},
        {"tpcs", std::nullopt},
        {"res_lst", "res-list"},
        {"--limt", "--limit"},
        {"--ulr", "--url"},
        {"--u", std::nullopt},
        {"--xyz", std::nullopt},
        {"", std::nullopt},
        {"--", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(similar_word(c.word, names), c.want);
    }
}

TEST(Grammar, UnknownValueOfATextIsPassedOnWithAWarning) {
    struct Case {
        std::initializer_list<std::string> words;
        std::string want;
    };
    // A known value gives an empty warning. `mark_clean` is one character from `mark-clean` and so
    // is suggested; `full` is near neither value and gets the list alone.
    const Case cases[] = {
        {{"fleet-audit", "--mode", "mark_clean"},
         "warning: 'mark_clean' is not a known value for '--mode <MODE>' (known values: delta, "
         "mark-clean); did you mean 'mark-clean'?\n"},
        {{"fleet-audit", "--mode=full"},
         "warning: 'full' is not a known value for '--mode <MODE>' (known values: delta, "
         "mark-clean)\n"},
        {{"fleet-audit", "--mode", "mark-clean"}, ""},
        {{"fleet-audit"}, ""}, // the default is a known value
        {{"topics", "--action", "opne"},
         "warning: 'opne' is not a known value for '--action <ACTION>' (known values: list, "
         "open); did you mean 'open'?\n"},
        // Positional words the handler checks itself get no warning.
        {{"swarm-tavrin", "brasko"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto result = parse(c.words);
        const auto* cli = std::get_if<Cli>(&result);
        ASSERT_NE(cli, nullptr);
        EXPECT_EQ(cli->warning, c.want);
    }
    // The suggestion is not applied: the command receives the word as typed.
    EXPECT_EQ(parse_as<local::FleetAudit>({"fleet-audit", "--mode", "mark_clean"}).mode,
              "mark_clean");
}

TEST(Grammar, VersionFlagPrintsTheVersionLine) {
    for (const auto* flag : {"--version", "-V"}) {
        const auto exit = parse_exit({flag});
        EXPECT_EQ(exit.status, 0);
        EXPECT_FALSE(exit.to_stderr);
        // regex_match has to cover the whole text, final newline included. Version 1.2.3 passes,
        // and so does 1.2.3+git.5.0a1b2c3; a leading zero in the number after "git." or fewer than
        // 7 hex digits does not.
        EXPECT_TRUE(std::regex_match(
            exit.text,
            std::regex(
                R"(tavrin-tools [0-9]+\.[0-9]+\.[0-9]+(\+git\.[1-9][0-9]*\.[0-9a-f]{7,})?\n)")))
            << exit.text;
    }
    // Only at the top level: after a subcommand it is an unknown argument.
    EXPECT_EQ(parse_exit({"topics", "-V"}).status, 2);
}

TEST(Grammar, FlagsTakeNoValueAndChoicesOnlyTheirValues) {
    EXPECT_FALSE(parse_as<Doctor>({"doctor"}).json);
    EXPECT_TRUE(parse_as<Doctor>({"doctor", "--json"}).json);
    EXPECT_EQ(parse_as<Completions>({"completions", "fish"}).shell, "fish");
    // A Choice is strict where a text with known values just warns: `tcsh` is an error and lists
    // what is possible. The usage of completions has no [OPTIONS], although --exit-status and
    // --timeout are taken after it.
    const std::pair<std::vector<std::string>, std::string_view> cases[] = {
        {{"doctor", "--json=yes"},
         "error: unexpected value 'yes' for '--json' found; no more were expected\n\n"
         "Usage: tavrin-tools doctor [OPTIONS]\n"},
        {{"doctor", "--json", "--json"},
         "error: the argument '--json' cannot be used multiple times\n\n"
         "Usage: tavrin-tools doctor [OPTIONS]\n"},
        {{"doctor", "x"},
         "error: unexpected argument 'x' found\n\nUsage: tavrin-tools doctor [OPTIONS]\n"},
        {{"completions", "tcsh"},
         "error: invalid value 'tcsh' for '<SHELL>'\n  [possible values: bash, zsh, fish]\n\n"
         "Usage: tavrin-tools completions <SHELL>\n"},
        {{"completions"},
         "error: the following required arguments were not provided:\n  <SHELL>\n\n"
         "Usage: tavrin-tools completions <SHELL>\n"},
    };
    for (const auto& [words, want] : cases) {
        SCOPED_TRACE(want);
        std::vector<std::string> args{"tavrin-tools"};
        args.insert(args.end(), words.begin(), words.end());
        auto parsed = parse_cli(args);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
        const auto exit = std::get<ParseExit>(parsed);
        EXPECT_EQ(exit.status, 2);
        // `want` ends with the newline of its usage line, so the one added here makes the blank
        // line before the closing hint.
        EXPECT_EQ(exit.text, std::string(want) + "\nFor more information, try '--help'.\n");
    }
    EXPECT_NE(parse_exit({"completions", "-h"})
                  .text.find("  <SHELL>  [possible values: bash, zsh, fish]\n"),
              std::string::npos);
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
        // The two spaces before and the one after tie the match to a table entry, so that a name
        // inside running text or at the front of a longer name is not found.
        const auto at = exit.text.find("  " + std::string(sub.name) + " ");
        ASSERT_NE(at, std::string::npos) << sub.name;
        // `last` starts at 0 and the text opens with the title, so the first entry passes as well;
        // from then on each entry has to stand further down than the one before.
        EXPECT_GT(at, last);
        last = at;
        EXPECT_NE(exit.text.find(sub.about), std::string::npos);
    }
    EXPECT_NE(exit.text.find("  help          Print this message or the help of the given "
                             "subcommand(s)\n"),
              std::string::npos);
    // The exit status table closes the text; it is taken from the same constant, and the next
    // check pins how that constant begins.
    EXPECT_TRUE(exit.text.ends_with("Options:\n  -h, --help     Print help\n"
                                    "  -V, --version  Print version\n\n" +
                                    std::string(kExitStatusTable)));
    EXPECT_TRUE(std::string(kExitStatusTable).starts_with("Exit status:\n  0  done"));
    EXPECT_EQ(parse_exit({"-h"}).text, exit.text);
    EXPECT_EQ(parse_exit({"help"}).text, exit.text);

    // No words at all is a usage error: the same text, but on stderr and with status 2, so that a
    // script does not take it for success.
    const auto bare = parse_exit({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_TRUE(bare.to_stderr);
    EXPECT_EQ(bare.text, exit.text);
}

TEST(Help, SubcommandShowsValueNamesDefaultsAndPayloadText) {
    const auto topics = parse_exit({"topics", "--help"});
    EXPECT_EQ(topics.status, 0);
    // The text is compared whole, so a new run option changes it too. The longest names set the
    // column: `--timeout <SECONDS>` and `--message <MESSAGE>` are followed by two spaces and the
    // shorter ones are padded to match. An empty default is still shown, as `[default: ]`.
    EXPECT_EQ(topics.text,
              "List or open Tavrin Messenger topics in SQLite + IPC\n\n"
              "Usage: tavrin-tools topics [OPTIONS]\n\n"
              "Options:\n"
              "      --action <ACTION>    [known values: list, open] [default: list]\n"
              "      --topic <TOPIC>      [default: all]\n"
              "      --message <MESSAGE>  [default: ]\n"
              "      --limit <LIMIT>      [default: 30]\n"
              "      --dry-run            With --action open: print the thread, how it matched "
              "and the message; write nothing\n"
              "      --exact              With --action open: accept only a thread named "
              "exactly TOPIC\n"
              "      --json               Add schema_version to the one-line JSON report\n"
              "      --exit-status        Exit 3 when the run found bad news, 4 when it could "
              "not check\n"
              "      --timeout <SECONDS>  Limit each fixed wait (HTTP, slskd window, ssh, LAN "
              "probes, MCP answer) to SECONDS; also TAVRIN_TIMEOUT_SECONDS\n"
              "  -v, --verbose            Trace on stderr what the run chose and why; also "
              "TAVRIN_DEBUG=1\n"
              "  -h, --help               Print help\n");
    EXPECT_EQ(parse_exit({"help", "topics"}).text, topics.text);
    // -h at the end turns a command line that would parse into a request for help.
    EXPECT_EQ(parse_exit({"topics", "--action", "open", "-h"}).text, topics.text);

    const auto swarm = parse_exit({"swarm-tavrin", "-h"});
    EXPECT_NE(swarm.text.find("Usage: tavrin-tools swarm-tavrin [OPTIONS] [AGENT] [MODE] [MESSAGE] "
                              "[PAYLOAD]\n"),
              std::string::npos);
    EXPECT_NE(swarm.text.find("  [PAYLOAD]  Optional raw JSON payload (or falls back to "
                              "$TOOL_INPUT_JSON)\n"),
              std::string::npos)
        << swarm.text;
    // The values the handler knows are listed, as in the manual page and the completions; so is
    // how to skip a word before the payload.
    EXPECT_NE(swarm.text.find("  [AGENT]    [known values: all, pixel7, pixel, braskor]\n"),
              std::string::npos)
        << swarm.text;
    // ends_with, so the note about empty words must be the last thing in the help.
    EXPECT_TRUE(swarm.text.ends_with(
        "\nAn empty AGENT, MODE or MESSAGE counts as not given, so that PAYLOAD can follow: its "
        "member of the same name, in lower case, is used.\n"))
        << swarm.text;
    EXPECT_NE(parse_exit({"kesmal-mcp", "-h"}).text.find("\nAn empty ACTION or PARAMS counts"),
              std::string::npos);
    // topics has no positional words to skip, so the note must be missing.
    EXPECT_EQ(parse_exit({"topics", "-h"}).text.find("An empty"), std::string::npos);
    EXPECT_NE(parse_exit({"argon-status", "-h"}).text.find("  [MODE]  [default: --status]\n"),
              std::string::npos);
    // Neither word has a description or default, so the line ends right after the name with no
    // padding.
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
    // After `--` the same word is no longer an option: it becomes the action and json stays false.
    const auto after_marker = parse_as<peers::NostrQuery>({"nostr-query", "--", "--json"});
    EXPECT_FALSE(after_marker.json);
    EXPECT_EQ(after_marker.action, "--json");

    const auto with_value = parse_exit({"nostr-query", "--json=yes"});
    EXPECT_EQ(with_value.status, 2);
    // rfind with position 0 can match at the start alone, so this is a prefix test; the rest of
    // the text is left open.
    EXPECT_EQ(with_value.text.rfind("error: unexpected value 'yes' for '--json' found", 0), 0U)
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
    EXPECT_NE(help.text.find("      --json               Print the report as one JSON object\n"),
              std::string::npos)
        << help.text;
}

} // namespace
} // namespace tavrin::cli
