#include "bin/tavrin_tools/commands.hpp"
#include "bin/tavrin_tools/completions.hpp"
#include "bin/tavrin_tools/grammar.hpp"
#include "bin/tavrin_tools/help.hpp"
#include "common/state_file.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::cli {
namespace {

// A value the parser would accept for `arg`.
std::string sample_value(const ArgSpec& arg) {
    switch (arg.kind) {
    case ArgKind::Flag:
        return "true";
    case ArgKind::Count:
        return "7";
    default:
        return arg.values.empty() ? "x" : std::string(arg.values.front());
    }
}

const ArgSpec* find_arg(std::string_view row, std::string_view id) {
    for (const auto& sub : grammar()) {
        if (sub.name != row) {
            continue;
        }
        for (const auto& arg : sub.args) {
            if (arg.id == id) {
                return &arg;
            }
        }
    }
    return nullptr;
}

TEST(GrammarTable, EveryBuilderTakesExactlyTheIdsOfItsRow) {
    const auto rows = grammar();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.name);
        ArgValues values;
        std::set<std::string_view> ids;
        for (const auto& arg : row.args) {
            EXPECT_TRUE(ids.insert(arg.id).second) << "the id " << arg.id << " is declared twice";
            values.set(arg.id, sample_value(arg));
        }
        try {
            EXPECT_EQ(row.build(values).index(), i);
        } catch (const std::logic_error& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(values.taken(), ids);
    }
}

TEST(GrammarTable, AMisspeltIdIsRecordedAndAMissingValueNamed) {
    ArgValues values;
    values.set("url", "http://h/");
    values.set("json", "true");
    EXPECT_FALSE(values.contains("jsn"));
    EXPECT_FALSE(values.take_optional("prefix"));
    try {
        values.take("ulr");
        ADD_FAILURE() << "a value for an undeclared id";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "no value for the argument 'ulr'");
    }
    EXPECT_EQ(values.taken(), (std::set<std::string_view>{"jsn", "prefix", "ulr"}));
    EXPECT_EQ(values.take("url"), "http://h/");
}

TEST(GrammarTable, EachRowsHelpNamesEveryArgument) {
    const auto top = render_help();
    for (const auto& row : grammar()) {
        SCOPED_TRACE(row.name);
        EXPECT_NE(top.find("\n  " + std::string(row.name) + " "), std::string::npos);
        const auto help = render_help(row);
        for (const auto& arg : row.args) {
            EXPECT_NE(help.find("  " + arg_display(arg)), std::string::npos) << arg.id;
        }
        for (const auto& option : kGlobalOptions) {
            if (option.every_level) {
                EXPECT_NE(help.find(std::string(option.name) + " "), std::string::npos)
                    << option.name;
            }
        }
    }
    for (const auto& option : kGlobalOptions) {
        if (option.top_level) {
            EXPECT_NE(top.find(option.name), std::string::npos) << option.name;
        }
    }
}

std::size_t occurrences(const std::string& text, std::string_view word) {
    std::size_t count = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

TEST(GrammarTable, CompletionsOfferTheGlobalOptionsAfterEverySubcommand) {
    const auto rows = grammar().size();
    for (const auto shell : kCompletionShells) {
        SCOPED_TRACE(shell);
        const auto script = render_completion_script(shell);
        EXPECT_GE(occurrences(script, "exit-status"), rows);
        EXPECT_GE(occurrences(script, "timeout"), rows);
    }
    // bash skips the value of --timeout when counting positionals.
    EXPECT_NE(render_completion_script("bash").find("res-list) vopts=\" --timeout \""),
              std::string::npos);
}

TEST(GrammarTable, KnownValuesAndDefaultsAreTheAreasOwn) {
    struct Case {
        std::string_view row, id;
        std::span<const std::string_view> values;
        std::optional<std::string_view> default_value;
    };
    const Case cases[] = {
        {"verify-links", "url", {}, web::kAccountLimitsPrimaryUrl},
        {"topics", "action", local::kTopicActions, local::kTopicActions[0]},
        {"fleet-audit", "mode", local::kAuditModes, local::kAuditModes[0]},
        {"swarm-tavrin", "agent", peers::kSwarmAgents, std::nullopt},
        {"swarm-tavrin", "mode", peers::kSwarmModes, std::nullopt},
        {"kesmal-mcp", "action", peers::kKesmalTools, std::nullopt},
        {"completions", "shell", kCompletionShells, std::nullopt},
        {"verify-links", "since-last", common::kSinceLastValues, std::nullopt},
        {"argon-status", "since-last", common::kSinceLastValues, std::nullopt},
        {"fleet-audit", "since-last", common::kSinceLastValues, std::nullopt},
    };
    std::size_t with_values = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.row) + " " + std::string(c.id));
        const auto* arg = find_arg(c.row, c.id);
        ASSERT_NE(arg, nullptr);
        EXPECT_EQ(std::vector(arg->values.begin(), arg->values.end()),
                  std::vector(c.values.begin(), c.values.end()));
        EXPECT_EQ(arg->default_value, c.default_value);
        with_values += c.values.empty() ? 0 : 1;
    }
    // A new list of known values belongs in the area and in the table above.
    std::size_t declared = 0;
    for (const auto& row : grammar()) {
        for (const auto& arg : row.args) {
            declared += arg.values.empty() ? 0 : 1;
        }
    }
    EXPECT_EQ(declared, with_values);
}

} // namespace
} // namespace tavrin::cli
