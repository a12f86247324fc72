#include "bin/tavrin_tools/grammar.hpp"
#include "bin/tavrin_tools/json_reports.hpp"
#include "bin/tavrin_tools/mcp_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavrin::cli {
namespace {

using common::JsonValue;

bool has_json_flag(const SubcommandSpec& row) {
    return std::any_of(row.args.begin(), row.args.end(), [](const ArgSpec& arg) {
        return arg.id == "json" && arg.kind == ArgKind::Flag;
    });
}

// Every member, nested ones too, says what it holds.
void expect_described(const JsonValue& schema, const std::string& path) {
    if (const auto* properties = common::json_member(schema, "properties")) {
        for (const auto& [name, member] : properties->items()) {
            EXPECT_FALSE(common::json_string_or(member, "description", "").empty())
                << path << "." << name;
            expect_described(member, path + "." + name);
        }
    }
    if (const auto* items = common::json_member(schema, "items")) {
        expect_described(*items, path + "[]");
    }
}

TEST(JsonReports, EveryRowWithJsonHasASchemaAndNoOtherRowDoes) {
    std::vector<std::string_view> with_json;
    for (const auto& row : grammar()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(json_report_schema(row.name).is_object(), has_json_flag(row));
        if (has_json_flag(row)) {
            with_json.push_back(row.name);
        }
    }
    const auto listed = json_report_subcommands();
    EXPECT_EQ(std::vector<std::string_view>(listed.begin(), listed.end()), with_json);
    EXPECT_TRUE(json_report_schema("completions").is_null());
}

TEST(JsonReports, SchemasRequireTheVersionAndDescribeEveryMember) {
    for (const auto name : json_report_subcommands()) {
        SCOPED_TRACE(name);
        const auto schema = json_report_schema(name);
        EXPECT_EQ(schema["type"], "object");
        EXPECT_EQ(schema["properties"]["schema_version"]["const"], common::kReportSchemaVersion);
        EXPECT_EQ(schema["required"], JsonValue::array({"schema_version"}));
        expect_described(schema, std::string(name));
    }
}

TEST(JsonReports, StructuredToolsDeclareTheJsonSchemaAsTheirOutputSchema) {
    std::vector<std::string_view> text_tools;
    for (const auto* row : job_rows()) {
        const auto tool = tool_definition(*row);
        if (tool.contains("outputSchema")) {
            EXPECT_EQ(tool["outputSchema"], json_report_schema(row->name)) << row->name;
        } else {
            text_tools.push_back(row->name);
        }
    }
    // Their text content is the plain report; --json only when a call asks for it.
    EXPECT_EQ(text_tools, (std::vector<std::string_view>{"res-list", "kesmal-mcp"}));
}

TEST(JsonReports, ReadmeTablesNameNestedMembersWithTheirTypes) {
    const auto text = render_readme_json_members();
    const std::string_view rows[] = {
        "`verify-links --json`:\n\n| Member | Type | Meaning |\n|---|---|---|\n| `accounts` |",
        "| `accounts[].email` | string or null | null when absent or not a string |\n",
        "| `schema_version` | `1` | The version of this object's members;",
        "| `dry_run` | `true` |",
        "| `results[].status` | `\"success\"` |",
        "| `repository.problem` | `null`, `repository_missing`, `git_missing`, `git_failed` |",
        "| `repository.commits` | array of strings |",
        "| `lan_check` | object or null |",
        "| `lan_check.candidates[].reachable` | boolean |",
        "| `audit` | any |",
        "| `top_results[].size_mb` | number |",
    };
    for (const auto row : rows) {
        EXPECT_NE(text.find(row), std::string::npos) << row;
    }
    for (const auto name : json_report_subcommands()) {
        EXPECT_NE(text.find("`" + std::string(name) + " --json`:\n"), std::string::npos) << name;
    }
}

} // namespace
} // namespace tavrin::cli
