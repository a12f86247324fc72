// The objects the subcommands print with --json: one JSON Schema per subcommand, which the MCP
// tools declare as their output schemas and tavrin-docs writes into the README.
#pragma once

#include "common/json.hpp"

#include <span>
#include <string>
#include <string_view>

namespace tavrin::cli {

// The subcommands that print a --json object, in grammar order.
std::span<const std::string_view> json_report_subcommands();

// The schema of `subcommand`'s --json object, with "schema_version" (the integer
// common::kReportSchemaVersion) among its properties and required; null for a subcommand without
// one. Every member the object can have is a property, with a type and a description.
common::JsonValue json_report_schema(std::string_view subcommand);

// The README's tables of those members (Markdown): one per subcommand, a row per member, nested
// members named by their path (`accounts[].email`, `audit_api.url`).
std::string render_readme_json_members();

} // namespace tavrin::cli
