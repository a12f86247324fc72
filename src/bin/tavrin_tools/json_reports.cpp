// The --json objects described once, as JSON Schemas: the MCP tools' output schemas and the
// README's member tables come from here.
#include "bin/tavrin_tools/json_reports.hpp"

#include <algorithm>
#include <array>

namespace tavrin::cli {

namespace {

using common::JsonValue;

struct JsonReport {
    std::string_view subcommand;
    std::string_view schema; // JSON Schema text, without "schema_version"
};

constexpr std::string_view kVerifyLinks = R"json({
  "type": "object",
  "properties": {
    "url": {"type": "string", "description": "The endpoint that answered (the alternate one after a fallback)"},
    "status": {"type": "integer", "description": "The HTTP status code of the answer"},
    "status_text": {"type": "string", "description": "The status code and its reason phrase, e.g. \"200 OK\""},
    "total_accounts": {"type": "integer", "description": "How many elements the service's accounts array has"},
    "accounts": {
      "type": "array",
      "description": "The first 20 accounts, with the service's member names",
      "items": {
        "type": "object",
        "properties": {
          "email": {"type": ["string", "null"], "description": "null when absent or not a string"},
          "status": {"type": "string", "description": "\"ok\" when absent"},
          "verifyUrl": {"type": ["string", "null"], "description": "The link from verifyUrl, else verificationUrl, else verify_url; null when none"},
          "invalidReason": {"type": ["string", "null"], "description": "null when absent"}
        }
      }
    }
  }
})json";

constexpr std::string_view kArgonStatus = R"json({
  "type": "object",
  "properties": {
    "items": {
      "type": "array",
      "description": "The two pull requests and the issue, in report order",
      "items": {
        "type": "object",
        "properties": {
          "kind": {"type": "string", "enum": ["pull_request", "issue"], "description": "The two pull requests, then the issue"},
          "repository": {"type": "string", "description": "owner/name"},
          "number": {"type": "integer", "description": "The pull request's or the issue's number"},
          "html_url": {"type": "string", "description": "GitHub's link to the item"},
          "title": {"type": "string", "description": "GitHub's title; empty when unknown"},
          "state": {"type": "string", "description": "GitHub's state; \"open\" when GitHub gave none"},
          "state_reason": {"type": ["string", "null"], "description": "GitHub's, e.g. not_planned, or null"},
          "merged": {"type": ["boolean", "null"], "description": "null for the issue and when the state is unknown"},
          "source": {"type": "string", "enum": ["api", "page", "unknown"], "description": "Where the state came from: the API, the web page (the API failed), or neither (the page could not be fetched, answered with a status other than 2xx, or holds no state marker)"}
        }
      }
    },
    "installed_version": {"type": "string", "description": "The installed proxy version"},
    "installed_version_source": {"type": "string", "enum": ["package.json", "fallback"], "description": "package.json when the version was read from the installed manifest, fallback when the built-in version stands in"},
    "verdict": {"type": "string", "enum": ["merged", "open", "closed_without_merge", "unknown"], "description": "closed_without_merge only when every state is known"},
    "unknown_items": {"type": "integer", "description": "How many items have source unknown"},
    "rate_limited": {"type": "boolean", "description": "Whether GitHub's rate limit refused an API request"}
  }
})json";

constexpr std::string_view kTopics = R"json({
  "type": "object",
  "properties": {
    "topics": {
      "type": "array",
      "description": "list: up to LIMIT threads, most recently active first",
      "items": {
        "type": "object",
        "properties": {
          "session_id": {"type": "string", "description": "The thread id (U+FFFD for bytes that are not UTF-8)"},
          "title": {"type": "string", "description": "The known title, else the thread id"},
          "description": {"type": "string", "description": "What the thread is about: the known description, else a generic one"},
          "message_count": {"type": "integer", "description": "Its messages"},
          "last_active": {"type": "integer", "description": "The time of its latest message, as stored"}
        }
      }
    },
    "dry_run": {"type": "boolean", "const": true, "description": "open --dry-run: present, and true, when nothing was written"},
    "results": {
      "type": "array",
      "description": "open: one entry per thread written to (with --dry-run: that would be)",
      "items": {
        "type": "object",
        "properties": {
          "session_id": {"type": "string", "description": "The thread id"},
          "title": {"type": "string", "description": "The known title, else the thread id"},
          "status": {"type": "string", "const": "success", "description": "open"},
          "message_id": {"type": "integer", "description": "open: the row id of the inserted message"},
          "ipc_dispatched": {"type": "boolean", "description": "open: whether the messenger took the notification"},
          "match": {"type": "string", "enum": ["exact", "suffix", "substring", "none"], "description": "--dry-run: how the topic found the thread (suffix: the thread ending in _TOPIC; none: a new thread named TOPIC)"},
          "message": {"type": "string", "description": "--dry-run: the message that would be written"}
        }
      }
    }
  }
})json";

constexpr std::string_view kFleetAudit = R"json({
  "type": "object",
  "properties": {
    "mode": {"type": "string", "enum": ["delta", "mark-clean"], "description": "Which of the two runs this is"},
    "repository": {
      "type": "object",
      "description": "delta: the agent repository and its commits since the audited one",
      "properties": {
        "root": {"type": "string", "description": "The repository looked at"},
        "problem": {"type": ["string", "null"], "enum": [null, "repository_missing", "git_missing", "git_failed"], "description": "git is not run when the repository is missing; git_failed: a git query failed (git refused the repository or does not know the baseline)"},
        "git_error": {"type": ["string", "null"], "description": "git's first error line when a query failed"},
        "head_short": {"type": ["string", "null"], "description": "HEAD, abbreviated; null when unknown"},
        "head_full": {"type": ["string", "null"], "description": "HEAD; null when unknown"},
        "baseline": {"type": ["string", "null"], "description": "The audited commit the marker names; null when empty or unknown"},
        "delta": {"type": "string", "enum": ["no_baseline", "up_to_date", "changes"], "description": "No audited commit yet, HEAD is the audited one, or commits since"},
        "commits": {"type": "array", "items": {"type": "string"}, "description": "no_baseline: the newest three; changes: the ten newest since the baseline"},
        "diff_stat": {"type": ["string", "null"], "description": "git's statistics, trimmed"}
      }
    },
    "live_checks": {
      "type": "object",
      "description": "delta: the checks of history.db, skills/ and llm_usage.jsonl",
      "properties": {
        "all_clear": {"type": "boolean", "description": "true only when there is no finding"},
        "findings": {
          "type": "array",
          "description": "Each finding has a kind and the members of that kind",
          "items": {
            "type": "object",
            "properties": {
              "kind": {"type": "string", "enum": ["database_missing", "stuck_calls", "phantom_sessions", "tool_errors", "skill_hubs", "unclosed_fence", "key_leak", "llm_errors", "check_not_run"], "description": "What was found; the members below name the kinds that have them"},
              "path": {"type": "string", "description": "database_missing, unclosed_fence, key_leak"},
              "count": {"type": "integer", "description": "stuck_calls, phantom_sessions"},
              "rows": {"type": "array", "items": {"type": "object"}, "description": "tool_errors: each tool and snippet, secrets masked"},
              "hubs": {"type": "array", "items": {"type": "object"}, "description": "skill_hubs: each skill and its links"},
              "fences": {"type": "integer", "description": "unclosed_fence"},
              "lines": {"type": "integer", "description": "llm_errors: the lines read"},
              "errors": {"type": "integer", "description": "llm_errors: the failed requests among them"},
              "last": {"type": "string", "description": "llm_errors: the last error, secrets masked"},
              "check": {"type": "string", "enum": ["stuck_calls", "tool_errors", "phantom_sessions", "skill_hubs"], "description": "check_not_run"},
              "reason": {"type": "string", "enum": ["cannot_open", "busy", "query_failed"], "description": "check_not_run"},
              "detail": {"type": "string", "description": "check_not_run: SQLite's message"}
            }
          }
        }
      }
    },
    "marker": {"type": "string", "description": "mark-clean: the marker file"},
    "marked": {"type": "boolean", "description": "mark-clean: whether HEAD was recorded"},
    "head_short": {"type": ["string", "null"], "description": "mark-clean: null when HEAD could not be determined"},
    "head_full": {"type": ["string", "null"], "description": "mark-clean: null when HEAD could not be determined"},
    "git_error": {"type": ["string", "null"], "description": "mark-clean, not marked: git's first error line when git refused"}
  }
})json";

constexpr std::string_view kResList = R"json({
  "type": "object",
  "properties": {
    "archive": {"type": "string", "description": "The archive as given"},
    "prefix": {"type": ["string", "null"], "description": "The prefix as given; null when none"},
    "files": {
      "type": "array",
      "description": "The files, lower-cased and sorted, as the text lists them",
      "items": {
        "type": "object",
        "properties": {
          "name": {"type": "string", "description": "The path in the archive, lower-cased"},
          "number": {"type": "integer", "description": "The number the archive stores beside it"}
        }
      }
    }
  }
})json";

constexpr std::string_view kSlskdSearch = R"json({
  "type": "object",
  "properties": {
    "query": {"type": "string", "description": "The search text as given"},
    "search_id": {"type": "string", "description": "The daemon's id of the search; empty when it gave none"},
    "total_flac": {"type": "integer", "description": "Every FLAC file found"},
    "top_results": {
      "type": "array",
      "description": "The ten best, faster peer first, then larger file",
      "items": {
        "type": "object",
        "properties": {
          "filename": {"type": "string", "description": "The last component of full_path"},
          "full_path": {"type": "string", "description": "The path the peer gave"},
          "username": {"type": "string", "description": "The peer sharing the file"},
          "size_mb": {"type": "number", "description": "MiB, one decimal"},
          "speed_mb_s": {"type": "number", "description": "The peer's upload speed in MiB/s, two decimals"},
          "bitrate": {"type": "integer", "description": "0 when the daemon gave none"},
          "bitDepth": {"type": "integer", "description": "When the daemon gave it"},
          "sampleRate": {"type": "integer", "description": "When the daemon gave it"},
          "length": {"type": "integer", "description": "Seconds, when the daemon gave it"}
        }
      }
    }
  }
})json";

// One member per agent asked, named after the agent and, for ping and task, the mode.
constexpr std::string_view kSwarmTavrin = R"json({
  "type": "object",
  "properties": {
    "pixel7": {"type": "object", "description": "status (or an unknown mode): pixel7's result: exit (the remote status; -1 for an unknown mode), then status (the agent's JSON answer) or output (its text, else its error output)"},
    "braskor": {"type": "object", "description": "status (or an unknown mode): braskor's result, as for pixel7"},
    "pixel7_ping": {"type": "object", "description": "ping: pixel7's result: exit and output"},
    "braskor_ping": {"type": "object", "description": "ping: braskor's result: exit and output"},
    "pixel7_task": {"type": "object", "description": "task: pixel7's result: exit and output"},
    "braskor_task": {"type": "object", "description": "task: braskor's result: exit and output"},
    "error": {"type": "string", "description": "For an unknown agent, instead of any result (the run then fails)"}
  }
})json";

constexpr std::string_view kNostrQuery = R"json({
  "type": "object",
  "properties": {
    "action": {"type": "string", "description": "As resolved from the arguments and the payload"},
    "target": {"type": "string", "description": "As resolved"},
    "reason": {"type": "string", "description": "As resolved"},
    "audit_api": {
      "type": "object",
      "description": "The request to the agent API",
      "properties": {
        "url": {"type": "string", "description": "The audit API's address"},
        "error": {"type": ["string", "null"], "description": "The transport error's text, or null"},
        "status": {"type": ["integer", "null"], "description": "An answer outside 200..299, or null"},
        "status_text": {"type": ["string", "null"], "description": "That status and its reason phrase, or null"}
      }
    },
    "audit": {"description": "The API's answer when it answered 200..299 (any JSON value, as received); null otherwise"},
    "lan_check": {
      "type": ["object", "null"],
      "description": "null when the API answered",
      "properties": {
        "mdns_host": {"type": "string", "description": "The mDNS name looked up"},
        "mdns_address": {"type": ["string", "null"], "description": "null when the lookup gave none"},
        "candidates": {
          "type": "array",
          "description": "In probe order",
          "items": {
            "type": "object",
            "properties": {
              "address": {"type": "string", "description": "Probed on port 22"},
              "reachable": {"type": "boolean", "description": "Whether port 22 accepted a connection in time"}
            }
          }
        },
        "reachable_address": {"type": ["string", "null"], "description": "The earliest reachable candidate, or null"}
      }
    }
  }
})json";

constexpr std::string_view kKesmalMcp = R"json({
  "type": "object",
  "properties": {
    "action": {"type": "string", "description": "The tool called"},
    "text": {"type": ["string", "null"], "description": "The tool's text answer (the first text of its content, empty when none); null when the answer had no result"},
    "is_error": {"type": "boolean", "description": "The result said isError (the run then fails)"},
    "error": {"description": "The JSON-RPC error as received, when the server refused the call (the run then fails); else null"},
    "parse_error": {"type": ["string", "null"], "description": "The parser's message when the answer line was not JSON"},
    "raw_answer": {"type": ["string", "null"], "description": "The answer line when it was neither a result nor an error; else null"},
    "page": {
      "type": ["object", "null"],
      "description": "inspect_pdf_page: the image its answer names (rendered_png_path, else rendered_png); null when none",
      "properties": {
        "image": {"type": "string", "description": "The path as the answer gives it"},
        "caption": {"type": "string", "description": "The caption sent with it"},
        "png_file": {"type": "boolean", "description": "Whether it is a regular file holding a PNG image: nothing else is sent"},
        "sent_to_chat": {"type": "boolean", "description": "Whether tavrin-send took it"}
      }
    }
  }
})json";

constexpr std::string_view kDoctor = R"json({
  "type": "object",
  "properties": {
    "version": {"type": "string", "description": "The --version line"},
    "checks": {
      "type": "array",
      "description": "The lines of the report, in order",
      "items": {
        "type": "object",
        "properties": {
          "name": {"type": "string", "description": "A stable identifier"},
          "title": {"type": "string", "description": "What the line is about"},
          "ok": {"type": "boolean", "description": "✓ (true) or ✗"},
          "value": {"type": "string", "description": "What a run would use; empty when nothing"},
          "hint": {"type": "string", "description": "Where the value came from, or what to do"}
        }
      }
    },
    "settings": {
      "type": "array",
      "description": "Every setting, as the checks, plus its source",
      "items": {
        "type": "object",
        "properties": {
          "name": {"type": "string", "description": "The setting's variable"},
          "title": {"type": "string", "description": "The setting's variable"},
          "ok": {"type": "boolean", "description": "Whether its value can be used"},
          "value": {"type": "string", "description": "The value a run would use"},
          "hint": {"type": "string", "description": "Its source, and what is wrong with the value when it cannot be used"},
          "source": {"type": "string", "description": "The environment variable the value came from, or \"compiled in\""}
        }
      }
    }
  }
})json";

constexpr std::array<JsonReport, 10> kJsonReports = {{
    {"verify-links", kVerifyLinks},
    {"argon-status", kArgonStatus},
    {"topics", kTopics},
    {"fleet-audit", kFleetAudit},
    {"res-list", kResList},
    {"slskd-search", kSlskdSearch},
    {"swarm-tavrin", kSwarmTavrin},
    {"nostr-query", kNostrQuery},
    {"kesmal-mcp", kKesmalMcp},
    {"doctor", kDoctor},
}};

constexpr auto kSubcommands = [] {
    std::array<std::string_view, kJsonReports.size()> names{};
    for (std::size_t i = 0; i < kJsonReports.size(); ++i) {
        names[i] = kJsonReports[i].subcommand;
    }
    return names;
}();

// "string", "string or null", "array of objects", "`a`, `b`": what a member holds, for a reader.
std::string type_words(const JsonValue& schema) {
    if (const auto* constant = common::json_member(schema, "const")) {
        return "`" + common::to_json_compact(*constant) + "`";
    }
    std::vector<std::string> types;
    if (const auto* type = common::json_member(schema, "type")) {
        if (type->is_string()) {
            types.push_back(type->get<std::string>());
        } else if (type->is_array()) {
            for (const auto& each : *type) {
                types.push_back(each.get<std::string>());
            }
        }
    }
    if (const auto* values = common::json_member(schema, "enum")) {
        std::string text;
        for (const auto& value : *values) {
            text += text.empty() ? "" : ", ";
            text += "`" + (value.is_string() ? value.get<std::string>() : value.dump()) + "`";
        }
        return text;
    }
    if (types.empty()) {
        return "any";
    }
    std::string text;
    for (const auto& type : types) {
        text += text.empty() ? "" : " or ";
        if (type == "array") {
            const auto* items = common::json_member(schema, "items");
            const auto item_type = items != nullptr ? type_words(*items) : std::string("any");
            text += "array of " + (item_type == "any" ? item_type : item_type + "s");
        } else {
            text += type;
        }
    }
    return text;
}

// A Markdown table cell: a bar would end it.
std::string table_cell(std::string_view text) {
    std::string cell;
    for (const char c : text) {
        cell += c == '|' ? std::string("\\|") : std::string(1, c);
    }
    return cell;
}

// One table row per member, then the rows of its own members.
void append_rows(std::string& text, const JsonValue& schema, const std::string& path) {
    const auto* properties = common::json_member(schema, "properties");
    if (properties == nullptr) {
        return;
    }
    for (const auto& [name, member] : properties->items()) {
        const auto member_path = path.empty() ? name : path + "." + name;
        text += "| `" + member_path + "` | " + type_words(member) + " | " +
                table_cell(common::json_string_or(member, "description", "")) + " |\n";
        append_rows(text, member, member_path);
        if (const auto* items = common::json_member(member, "items")) {
            append_rows(text, *items, member_path + "[]");
        }
    }
}

} // namespace

std::span<const std::string_view> json_report_subcommands() {
    return kSubcommands;
}

JsonValue json_report_schema(std::string_view subcommand) {
    const auto* report =
        std::find_if(kJsonReports.begin(), kJsonReports.end(), [&](const JsonReport& r) {
            return r.subcommand == subcommand;
        });
    if (report == kJsonReports.end()) {
        return nullptr;
    }
    auto schema = JsonValue::parse(report->schema);
    schema["properties"]["schema_version"] = {
        {"type", "integer"},
        {"const", common::kReportSchemaVersion},
        {"description",
         "The version of this object's members; it changes when one changes meaning or goes "
         "away"}};
    schema["required"] = JsonValue::array({"schema_version"});
    return schema;
}

std::string render_readme_json_members() {
    std::string text;
    for (const auto& report : kJsonReports) {
        text += text.empty() ? "" : "\n";
        text += "`" + std::string(report.subcommand) + " --json`:\n\n";
        text += "| Member | Type | Meaning |\n|---|---|---|\n";
        append_rows(text, json_report_schema(report.subcommand), "");
    }
    return text;
}

} // namespace tavrin::cli
