// Every environment variable the tool reads is declared here, in one of two tables.
//
// Deployment settings: each has a value compiled in at configure time, and an environment
// variable of the same name replaces it for one run when it is set and not blank; a few also have
// an alias that is read first. Every reader of a deployment value goes through here, so that
// `doctor` can show what a run will really use and which variable it came from.
//
// Run-time variables: the rest, which have no compiled-in value (locations, secrets, proxies,
// the tool input).
#pragma once

#include "common/result.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::common {

enum class SettingId {
    DefaultProfileOwner,
    GithubApiOrigin,
    GithubWebOrigin,
    AgentManifest,
    KeyPrefixShort,
    KeyPrefixLong,
    PeerMdnsHost,
    PeerFallbackAddresses,
    DefaultSourceId,
    DefaultSourceTitle,
    McpTimeoutSeconds,
    McpConcurrency,
    CaBundle,
};

struct SettingSpec {
    SettingId id;
    std::string_view name;     // the CMake cache variable and the environment variable
    std::string_view compiled; // the value baked in at configure time
    std::string_view meaning;  // one line for help texts and the manual page
    std::string_view alias{};  // read before `name` when set and not blank; empty: none
};

// Every setting, in the order the documentation lists them.
std::span<const SettingSpec> settings_table();
const SettingSpec& setting_spec(SettingId id);

struct SettingValue {
    std::string value;       // trimmed when it comes from the environment
    bool from_environment{}; // false: the compiled-in value
    std::string_view
        variable; // the variable that won (the alias or the name); empty when compiled in
};

// The alias, else the environment variable, when set and not blank (trimmed), else the
// compiled-in value.
SettingValue setting(SettingId id);

// Why the effective value of `id` cannot be used, or nothing when it can. For the CA bundle from
// the environment the file is read and checked.
std::optional<std::string> setting_problem(SettingId id);

// A run-time variable, or a group read together. `names` lists each name the tool reads, separated
// by ", "; `meaning` is one sentence or more, with `code` in backticks.
struct RuntimeVariable {
    std::string_view names;
    std::string_view meaning;
};

// Every run-time variable, in the order the documentation lists them.
std::span<const RuntimeVariable> runtime_variables();

// Typed values. Each throws ToolError naming the variable when its value cannot be used.

// The peer's LAN addresses in probe order: IPv4 addresses separated by ';', ',' or spaces.
std::vector<std::string> peer_fallback_addresses();
// Whole seconds, 1 to 86400.
std::chrono::seconds mcp_timeout();
// Tool calls the MCP server runs at once: a whole number from 1 to 64.
std::size_t mcp_concurrency();

// The PEM roots TLS trusts: the file TAVRIN_CA_BUNDLE names when set (it must be a readable
// regular file holding at least one certificate), else the compiled-in bundle.
struct CaRoots {
    std::string file_pem;       // the bytes of the file; empty for the compiled-in bundle
    std::string origin;         // the file read, or "compiled in from <path>"
    std::size_t certificates{}; // number of PEM certificate blocks
};
Result<CaRoots, std::string> ca_roots();

} // namespace tavrin::common
