// The compiled-in deployment values and their run-time overrides.
#include "common/settings.hpp"

#include "common/environment.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "tavrin_config.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace tavrin::common {

// The PEM text of the built-in root certificates. The array has no bound in this declaration, so
// sizeof cannot measure it and the size comes as a second symbol; ca_roots() builds its view from
// both and needs no terminating NUL.
extern const unsigned char kCaBundle[];
extern const std::size_t kCaBundleSize;

namespace {

using S = SettingId;

// One row per setting, in the order id, variable name, compiled value, description and alias. Rows
// that stop after the description have an empty alias, which setting() skips. Each SettingId
// passed to setting_spec() must have a row, because the lookup dereferences its search result
// without comparing it with the end; when two rows share an id, the first one wins.
constexpr SettingSpec kSettings[] = {
    {S::DefaultProfileOwner,
     "TAVRIN_DEFAULT_PROFILE_OWNER",
     config::kDefaultProfileOwner,
     "messenger account of the operator",
     "TAVRIN_PROFILE_OWNER"},
    {S::GithubApiOrigin,
     "TAVRIN_GITHUB_API_ORIGIN",
     config::kGithubApiOrigin,
     "GitHub REST API origin of argon-status",
     "TAVRIN_GITHUB_API"},
    {S::GithubWebOrigin,
     "TAVRIN_GITHUB_WEB_ORIGIN",
     config::kGithubWebOrigin,
     "GitHub web origin of argon-status",
     "TAVRIN_GITHUB_WEB"},
    {S::AgentManifest,
     "TAVRIN_AGENT_MANIFEST",
     config::kAgentManifest,
     "build manifest file that marks the agent repository root"},
    {S::KeyPrefixShort,
     "TAVRIN_KEY_PREFIX_SHORT",
     config::kKeyPrefixShort,
     "first API-key prefix the audit looks for"},
    {S::KeyPrefixLong,
     "TAVRIN_KEY_PREFIX_LONG",
     config::kKeyPrefixLong,
     "second API-key prefix the audit looks for"},
    {S::PeerMdnsHost,
     "TAVRIN_PEER_MDNS_HOST",
     config::kPeerMdnsHost,
     "mDNS name of the peer machine"},
    {S::PeerFallbackAddresses,
     "TAVRIN_PEER_FALLBACK_ADDRESSES",
     config::kPeerFallbackAddresses,
     "the peer's IPv4 LAN addresses, in probe order"},
    {S::DefaultSourceId,
     "TAVRIN_DEFAULT_SOURCE_ID",
     config::kDefaultSourceId,
     "default document source of the document-search server"},
    {S::DefaultSourceTitle,
     "TAVRIN_DEFAULT_SOURCE_TITLE",
     config::kDefaultSourceTitle,
     "display title of the default document source"},
    {S::McpTimeoutSeconds,
     "TAVRIN_MCP_TIMEOUT_SECONDS",
     config::kMcpTimeoutSeconds,
     "seconds kesmal-mcp waits for the server's answer and for tavrin-send"},
    {S::McpConcurrency,
     "TAVRIN_MCP_CONCURRENCY",
     config::kMcpConcurrency,
     "tool calls the MCP server (tavrin-tools mcp) runs at once; further calls wait"},
    {S::CaBundle,
     "TAVRIN_CA_BUNDLE",
     config::kCaBundle,
     "PEM file of the root certificates TLS trusts (instead of the compiled-in ones)"},
};

// Names and help text only: no code in this file looks a variable up through this table, so
// editing an entry changes the text handed out and not how a variable is treated. A name field may
// hold several names separated by commas and so cannot serve as a lookup key.
constexpr RuntimeVariable kRuntimeVariables[] = {
    {"HOME, USERPROFILE", "home directory (`USERPROFILE` when `HOME` is unset, else `.`)"},
    {"TAVRIN_DATA_DIR",
     "agent data directory (default `~/.tavrin-agent-vorn-pixel` when it exists, else "
     "`~/.tavrin-agent`)"},
    {"TAVRIN_HISTORY_DB",
     "history database, used when something exists at that path (else the built-in candidates; "
     "`topics --action open` refuses a path where nothing exists). Always a file name, never an "
     "SQLite URI"},
    {"TOOL_INPUT_JSON",
     "JSON payload used when a subcommand's `PAYLOAD` argument is absent or blank (a `PAYLOAD` or "
     "`TOOL_INPUT_JSON` that is not JSON is an error); never passed on to the programs the tool "
     "starts"},
    {"TAVRIN_TIMEOUT_SECONDS",
     "the limit of every fixed wait (HTTP requests, the slskd window, ssh jobs, LAN probes, the "
     "MCP answer) when `--timeout` is not given: a whole number of seconds from 1 to 86400"},
    {"TAVRIN_DEBUG",
     "when set and not blank or `0`, the trace of `-v`/`--verbose` on standard error (what the "
     "run chose and why, each request and program with its outcome and time; secrets masked); "
     "never passed on to the programs the tool starts"},
    {"TAVRIN_MCP_HANDSHAKE",
     "`kesmal-mcp`'s exchange: `standard` (the default, also when unset or blank) or `minimal`"},
    {"GITHUB_TOKEN, GH_TOKEN",
     "`GITHUB_TOKEN`, else `GH_TOKEN`, when set and not blank: sent as `Authorization: Bearer …` "
     "with the three GitHub API requests of `argon-status` (never to the web pages, never shown)"},
    {"SLSKD_API_KEY",
     "when set and not blank, sent as `X-API-Key` with every `slskd-search` request (never "
     "shown); a daemon that refuses the request (401/403) gives an error naming the variable"},
    {"ARGON_PROXY",
     "proxy for every `argon-status` request (no scheme = `http://`); when unset or blank, a "
     "local proxy on 127.0.0.1:10809 is used if it accepts a connection within 250 ms"},
    {"HTTPS_PROXY, HTTP_PROXY, ALL_PROXY, NO_PROXY, REQUEST_METHOD",
     "proxies of the HTTP subcommands, each name in either case: `HTTPS_PROXY` for https URLs, "
     "`HTTP_PROXY` for http URLs (ignored when `REQUEST_METHOD` is set), else `ALL_PROXY`; a "
     "value without a scheme means `http://`. `NO_PROXY` lists hosts, domains (`.example.com` or "
     "`example.com`, subdomains included), IPv4 addresses or CIDR blocks, or `*`"},
    {"PATH", "where `git`, `ssh` and `tavrin-send` are looked up"},
    {"TERM", "`dumb` turns the progress line off"},
};

// The message in ca_roots() for a file without certificates spells this marker out again, so the
// two have to change together.
constexpr std::string_view kCertificateMarker = "-----BEGIN CERTIFICATE-----";
// 16,777,216 bytes. read_pem_file() states the limit as "16 MiB" in its error text, which must
// follow any change here.
constexpr std::size_t kMaxCaBundleBytes = std::size_t{16} * 1024 * 1024;

// Counts opening markers and does not decode what follows them, so the result is the number of
// blocks announced, not of certificates that parse. A file with two blocks gives 2; one holding
// only a private key gives 0, which ca_roots() treats as an error for a file.
std::size_t count_certificates(std::string_view pem) {
    std::size_t count = 0;
    for (auto at = pem.find(kCertificateMarker); at != std::string_view::npos;
         at = pem.find(kCertificateMarker, at + kCertificateMarker.size())) {
        ++count;
    }
    return count;
}

std::vector<std::string> split_addresses(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text) {
        if (c == ';' || c == ',' || c == ' ' || c == '\t') {
            if (!word.empty()) {
                words.push_back(std::move(word));
                // A moved-from string has an unspecified value, so it is emptied before the next
                // word is collected.
                word.clear();
            }
        } else {
            word += c;
        }
    }
    // The last word has no separator after it unless the list ends with one.
    if (!word.empty()) {
        words.push_back(std::move(word));
    }
    return words;
}

bool is_ipv4(const std::string& text) {
    in_addr ignored{};
    return ::inet_pton(AF_INET, text.c_str(), &ignored) == 1;
}

// The problem of a value that is not a usable setting, worded after the variable.
std::optional<std::string> value_problem(SettingId id, const std::string& value) {
    switch (id) {
    case S::PeerFallbackAddresses: {
        const auto words = split_addresses(value);
        // Reached by a value made up of separators alone, such as ",;".
        if (words.empty()) {
            return "lists no address";
        }
        for (const auto& word : words) {
            if (!is_ipv4(word)) {
                return "'" + terminal_safe(word) + "' is not an IPv4 address";
            }
        }
        return std::nullopt;
    }
    case S::McpTimeoutSeconds: {
        // Checked before std::stol, which would throw on text without a number or on overflow, and
        // would accept a sign or trailing text. Five characters are enough for 86400; "000060" is
        // refused for its length.
        const bool digits =
            !value.empty() && value.size() <= 5 &&
            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
        // Text that failed the digit test becomes 0, which lies below the range, so one message
        // covers both cases: "-5" turns into 0 and "90000" is parsed, and both are refused.
        const long seconds = digits ? std::stol(value) : 0;
        if (seconds < 1 || seconds > 86400) {
            return "'" + terminal_safe(value) +
                   "' is not a whole number of seconds from 1 to 86400";
        }
        return std::nullopt;
    }
    case S::McpConcurrency: {
        // The same scheme as for the time-out, with two characters being enough for 64. "08"
        // passes as 8, since std::stol reads base 10 by default; "65" is parsed and then refused
        // by the range.
        const bool digits =
            !value.empty() && value.size() <= 2 &&
            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
        const long calls = digits ? std::stol(value) : 0;
        if (calls < 1 || calls > 64) {
            return "'" + terminal_safe(value) + "' is not a whole number from 1 to 64";
        }
        return std::nullopt;
    }
    default:
        // The remaining settings are not checked here. setting_problem() handles CaBundle before
        // it gets this far, since judging that one means reading a file.
        return std::nullopt;
    }
}

// Turns a problem text into the exception that the typed readers below throw. It looks the setting
// up again to name the variable that supplied the value, alias included; a compiled value is
// reported under the main name with " (compiled in)" added.
[[noreturn]] void fail(SettingId id, const std::string& problem) {
    const auto& entry = setting_spec(id);
    const auto current = setting(id);
    const std::string variable(current.from_environment ? current.variable : entry.name);
    throw ToolError(variable + (current.from_environment ? "" : " (compiled in)") + ": " + problem,
                    {"set " + variable + " to a usable value, or unset it"});
}

// Reads the regular file at `path`, at most kMaxCaBundleBytes.
Result<std::string, std::string> read_pem_file(const std::string& path) {
    auto bytes = read_regular_file(path, kMaxCaBundleBytes);
    if (bytes) {
        return std::move(*bytes);
    }
    if (bytes.error() == FileReadErrc::too_large) {
        return unexpected(std::string("larger than 16 MiB"));
    }
    // Two error codes share one message, so a directory is described alike whether it is reported
    // as not regular or by the system's own code.
    if (bytes.error() == FileReadErrc::not_regular || bytes.error() == std::errc::is_a_directory) {
        return unexpected(std::string("not a regular file"));
    }
    return unexpected(bytes.error().message());
}

} // namespace

std::span<const RuntimeVariable> runtime_variables() {
    return kRuntimeVariables;
}

std::span<const SettingSpec> settings_table() {
    return kSettings;
}

// The reference points into the static table and stays valid for the whole run.
const SettingSpec& setting_spec(SettingId id) {
    return *std::find_if(std::begin(kSettings), std::end(kSettings), [id](const SettingSpec& s) {
        return s.id == id;
    });
}

// Precedence is alias, then main name, then compiled value: with both set, TAVRIN_GITHUB_API wins
// over TAVRIN_GITHUB_API_ORIGIN. The result records which variable supplied the value, and fail()
// and ca_roots() depend on that.
SettingValue setting(SettingId id) {
    const auto& entry = setting_spec(id);
    for (const auto variable : {entry.alias, entry.name}) {
        if (variable.empty()) {
            continue;
        }
        // The copy into a std::string supplies the terminating NUL that a string_view does not
        // promise.
        if (auto value = trimmed_env(std::string(variable).c_str())) {
            return {std::move(*value), true, variable};
        }
    }
    return {std::string(entry.compiled), false, {}};
}

// Reports a problem as text where the typed readers throw, and checks compiled values as well as
// overrides. For CaBundle it loads the roots just to see whether that works, so an overriding file
// is read in full.
std::optional<std::string> setting_problem(SettingId id) {
    if (id == S::CaBundle) {
        const auto roots = ca_roots();
        if (!roots) {
            return roots.error();
        }
        return std::nullopt;
    }
    return value_problem(id, setting(id).value);
}

std::vector<std::string> peer_fallback_addresses() {
    // The value is fetched once, so the text that passes the check is the text that is split.
    const auto value = setting(S::PeerFallbackAddresses).value;
    if (const auto problem = value_problem(S::PeerFallbackAddresses, value)) {
        fail(S::PeerFallbackAddresses, *problem);
    }
    return split_addresses(value);
}

std::chrono::seconds mcp_timeout() {
    const auto value = setting(S::McpTimeoutSeconds).value;
    if (const auto problem = value_problem(S::McpTimeoutSeconds, value)) {
        fail(S::McpTimeoutSeconds, *problem);
    }
    // std::stol cannot throw here: value_problem() has accepted the text as one to five digits.
    return std::chrono::seconds(std::stol(value));
}

std::size_t mcp_concurrency() {
    const auto value = setting(S::McpConcurrency).value;
    if (const auto problem = value_problem(S::McpConcurrency, value)) {
        fail(S::McpConcurrency, *problem);
    }
    // The check leaves 1 to 64, so the conversion to an unsigned type cannot wrap.
    return static_cast<std::size_t>(std::stol(value));
}

// An override replaces the compiled-in roots completely, and a file that fails to load is an
// error, not a reason to fall back to them.
Result<CaRoots, std::string> ca_roots() {
    const auto chosen = setting(S::CaBundle);
    if (!chosen.from_environment) {
        const std::string_view pem(reinterpret_cast<const char*>(kCaBundle), kCaBundleSize);
        // The compiled value serves only as a label for the origin and is not opened as a file.
        // The PEM field stays empty, so a caller gets just the label and the count for the
        // compiled-in roots.
        return CaRoots{{}, "compiled in from " + chosen.value, count_certificates(pem)};
    }
    auto bytes = read_pem_file(chosen.value);
    if (!bytes) {
        return unexpected("TAVRIN_CA_BUNDLE names " + chosen.value +
                          ", which cannot be read: " + bytes.error());
    }
    // Counted before the bytes are moved into the result below.
    const auto certificates = count_certificates(*bytes);
    if (certificates == 0) {
        return unexpected("TAVRIN_CA_BUNDLE names " + chosen.value +
                          ", which holds no PEM certificate (-----BEGIN CERTIFICATE-----)");
    }
    return CaRoots{std::move(*bytes), chosen.value, certificates};
}

} // namespace tavrin::common
