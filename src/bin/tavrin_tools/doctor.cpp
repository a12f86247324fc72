// doctor: gathers what a run would use on this machine into a report of checks and settings. It
// sits beside the grammar, above the areas, because it asks several of them for their path
// choices and fixed addresses, and areas never include each other.
#include "bin/tavrin_tools/doctor.hpp"

#include "bin/tavrin_tools/doctor_online.hpp"
#include "bin/tavrin_tools/version.hpp"
#include "common/environment.hpp"
#include "common/error.hpp"
#include "common/git.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/locations.hpp"
#include "common/process.hpp"
#include "common/settings.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "common/verdict.hpp"
#include "local/fleet_audit.hpp"
#include "peers/kesmal_mcp.hpp"
#include "peers/nostr_query.hpp"
#include "web/argon_status.hpp"
#include "web/slskd_search.hpp"
#include "web/verify_links.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tavrin::cli {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Applies to each ssh call separately. The hint for a timeout in ssh_alias_item spells out the
// same 5 s, so both must change together.
constexpr auto kSshConfigLimit = std::chrono::seconds{5};
// Each alias gives one check, in this order, with the key ssh_ALIAS. The calls run one after
// another, so two that hang take about 10 s together.
constexpr std::string_view kSshAliases[] = {"pixel7", "braskor"};

// Paths are converted when an item is built, not when it is printed, so the text and the JSON
// report carry the same form.
std::string shown(const fs::path& path) {
    return common::terminal_safe(path.string());
}

// The error_code overload turns a failed lookup, such as an unreadable parent directory, into
// false. The throwing overload would end the whole report at one bad path.
bool is_dir(const fs::path& path) {
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

bool path_exists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because directories usually carry the execute bit too, and access alone would accept them.
bool is_executable_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// A proxy URL without the user name and password it may carry.
std::string without_credentials(const std::string& url) {
    const auto scheme_end = url.find("://");
    const auto host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const auto at = url.find('@', host_start);
    // A slash before the @ means that the @ belongs to the path and there is no user part. When
    // there is no slash, find returns npos, the largest value, so the comparison is false and the
    // user part is masked.
    if (at == std::string::npos || url.find('/', host_start) < at) {
        return common::terminal_safe(url);
    }
    return common::terminal_safe(url.substr(0, host_start) + "***" + url.substr(at));
}

DoctorItem home_item() {
    DoctorItem item{"home", "home directory", false, shown(common::home_dir()), ""};
    item.ok = is_dir(common::home_dir());
    // The source named in the hint is worked out here from the variables, apart from the choice
    // home_dir() makes, so the order of precedence has to stay the same in both.
    const bool from_home = common::env_var("HOME").has_value();
    const bool from_profile = !from_home && common::env_var("USERPROFILE").has_value();
    item.hint = from_home      ? "from HOME"
                : from_profile ? "from USERPROFILE (HOME is unset)"
                               : "HOME and USERPROFILE are unset: the current directory";
    if (!item.ok) {
        item.hint += "; not a directory: set HOME";
    }
    return item;
}

DoctorItem data_dir_item() {
    const auto dir = common::data_dir();
    DoctorItem item{"data_dir", "data directory", is_dir(dir), shown(dir), ""};
    const auto configured = common::env_var("TAVRIN_DATA_DIR");
    // A value of nothing but whitespace is treated as not set, so the hint then names one of the
    // directories under home.
    if (configured && !common::trim(*configured).empty()) {
        item.hint = "from TAVRIN_DATA_DIR";
    } else if (dir.filename() == ".tavrin-agent-vorn-pixel") {
        // Known only by the last component of the chosen path; data_dir() does not report its
        // reason the way locate_history_db() does.
        item.hint = "~/.tavrin-agent-vorn-pixel exists";
    } else {
        item.hint = "fallback ~/.tavrin-agent (~/.tavrin-agent-vorn-pixel is not a directory)";
    }
    if (!item.ok) {
        item.hint += "; it does not exist: fleet-audit finds no data; set TAVRIN_DATA_DIR";
    }
    return item;
}

DoctorItem history_item() {
    const auto choice = common::locate_history_db();
    DoctorItem item{"history_db", "history database", choice.exists, shown(choice.path), ""};
    // The reason comes from the lookup itself, so this hint can't drift from the rules that picked
    // the path.
    item.hint = "chosen because: " + choice.reason;
    if (!choice.exists) {
        item.hint += "; topics and fleet-audit will not find it: set TAVRIN_HISTORY_DB";
    }
    return item;
}

DoctorItem repository_item() {
    const auto root = local::find_repo_root(common::home_dir());
    const auto manifest = common::setting(common::SettingId::AgentManifest).value;
    DoctorItem item{"agent_repository", "agent repository", false, shown(root), ""};
    if (path_exists(root / manifest) || path_exists(root / ".git")) {
        // The query fleet-audit starts with: git may still refuse the repository.
        const auto head = common::git_query(root, {"rev-parse", "HEAD"});
        item.ok = head.has_value();
        item.hint = head ? "has " + common::terminal_safe(manifest) + " or .git"
                         : "git -C " + shown(root) +
                               " rev-parse HEAD failed: " + common::terminal_safe(head.error()) +
                               "; fleet-audit cannot list its commits";
    } else {
        item.hint = "no candidate has " + common::terminal_safe(manifest) +
                    " or .git: fleet-audit reports no commits; clone it to ~/tavrin-agent";
    }
    return item;
}

DoctorItem program_item(std::string key, std::string_view program, std::string_view needed_by) {
    const auto found = common::find_program(program);
    DoctorItem item{std::move(key), std::string(program) + " on PATH", found.has_value(), "", ""};
    if (found) {
        item.value = shown(*found);
        item.hint = "used by " + std::string(needed_by);
    } else {
        item.hint = "not found on PATH: " + std::string(needed_by) + " cannot run it";
    }
    return item;
}

DoctorItem server_item() {
    const auto home = common::home_dir();
    const auto program = peers::choose_server_program(home);
    DoctorItem item{"document_server",
                    "document-search server",
                    is_executable_file(program),
                    shown(program),
                    ""};
    // Judged by the directory that holds the program: target/debug/NAME is a debug build. It
    // matters only for the hint and is ignored when the program can't be run.
    const bool debug = program.parent_path().filename() == "debug";
    if (item.ok) {
        item.hint = debug ? "the debug build (newer than the release build, or the only one)"
                          : "the release build";
    } else {
        item.hint = "no executable build of kesmal-dorune-mcp under ~/kesmal-dorune-mcp/target: "
                    "kesmal-mcp fails; build it with cargo build --release";
    }
    return item;
}

// `ssh -G ALIAS` prints the client's effective configuration for ALIAS without connecting; the
// alias is set up when it maps to another host name. Host names are never canonicalised here, so
// not even a name lookup happens.
asio::awaitable<DoctorItem> ssh_alias_item(std::string_view alias) {
    DoctorItem item{"ssh_" + std::string(alias), "ssh alias " + std::string(alias), false, "", ""};
    // `alias` is a view held across the co_await below. It stays valid because it points at the
    // string literals of kSshAliases; a view of a temporary string would not.
    std::vector<std::string> arguments{"-G", "-o", "CanonicalizeHostname=no", std::string(alias)};
    const auto outcome = co_await common::run_with_deadline(
        "ssh",
        std::move(arguments),
        std::chrono::duration_cast<std::chrono::milliseconds>(kSshConfigLimit));
    const auto* done = std::get_if<common::ChildCompleted>(&outcome);
    // A null `done` means that ssh did not run to its end. A nonzero exit status is treated as a
    // failure too, and its output is not parsed.
    if (done == nullptr || done->exit_code != 0) {
        // The last branch reads `done`, which is valid only for a completed child, so the start
        // failure and the timeout must be ruled out before it. Another kind of outcome would need
        // its own branch here.
        item.hint =
            std::holds_alternative<common::ChildStartFailed>(outcome)
                ? "ssh cannot be started (is openssh-client installed?)"
            : std::holds_alternative<common::ChildTimedOut>(outcome)
                ? "ssh -G did not finish within 5 s"
                : "ssh -G failed: " +
                      common::terminal_safe(common::trim(common::lossy_utf8(done->stderr_text)));
        co_return item;
    }
    std::string host;
    std::string user;
    std::string port;
    const auto output = common::lossy_utf8(done->stdout_text);
    // Takes one line per round; a last line without a newline runs to the end of the output.
    for (std::size_t start = 0; start < output.size();) {
        auto end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        const std::string_view text = std::string_view(output).substr(start, end - start);
        // Moved on before the `continue` below, or a line without a space would be read forever.
        start = end + 1;
        const auto space = text.find(' ');
        if (space == std::string_view::npos) {
            continue;
        }
        // Split at the first space only, so a value may contain spaces. ssh -G prints its keywords
        // in lower case, hence the plain comparison. If a key is repeated, the last one counts.
        const auto key = text.substr(0, space);
        const auto value = std::string(common::trim(text.substr(space + 1)));
        if (key == "hostname") {
            host = value;
        } else if (key == "user") {
            user = value;
        } else if (key == "port") {
            port = value;
        }
    }
    // Parts that are missing leave no trace: host h with user u and no port gives "h, user u".
    item.value = common::terminal_safe(host + (user.empty() ? "" : ", user " + user) +
                                       (port.empty() ? "" : ", port " + port));
    // For an alias without a HostName ssh prints the alias itself as the host name, so braskor
    // mapped to braskor means not configured. Case is ignored because host names don't depend on
    // it.
    item.ok = !host.empty() && common::to_lower(host) != common::to_lower(std::string(alias));
    item.hint = item.ok ? "swarm-tavrin reaches " + std::string(alias) + " there (key login needed)"
                        : "no HostName for " + std::string(alias) +
                              " in the ssh configuration: add a Host " + std::string(alias) +
                              " block to ~/.ssh/config";
    co_return item;
}

// Compares text prefixes only, without parsing the URL or looking up a name. proxy_item uses it to
// spot a local service that would be reached through a proxy.
bool is_loopback_url(std::string_view url) {
    return url.starts_with("http://127.") || url.starts_with("http://localhost") ||
           url.starts_with("https://127.");
}

// Starts as ok and ends in one of three ways: the choice can't be made, the connection is direct,
// or it goes through a proxy. `prefix` is put before the value in the last two, for a caller that
// has to mention an alternative first.
DoctorItem proxy_item(std::string_view subcommand,
                      const std::string& url,
                      const std::optional<std::string>& explicit_proxy,
                      std::string prefix = {}) {
    DoctorItem item{
        "proxy_" + std::string(subcommand), "proxy of " + std::string(subcommand), true, "", ""};
    const auto choice = common::proxy_for_url(url, explicit_proxy);
    if (!choice) {
        item.ok = false;
        item.hint = "cannot tell: " + common::terminal_safe(choice.error());
        return item;
    }
    const auto target = common::terminal_safe(url);
    // An empty proxy in a successful choice means a direct connection, which is not an error.
    if (choice->proxy.empty()) {
        item.value = prefix + "direct";
        item.hint =
            "to " + target + (choice->source == "NO_PROXY" ? " (NO_PROXY exempts the host)" : "");
        return item;
    }
    item.value = prefix + without_credentials(choice->proxy) +
                 (choice->source.empty() ? "" : " (" + choice->source + ")");
    item.hint = "to " + target;
    // A loopback address names the machine that opens the connection, so a proxy on another host
    // would look for the service on itself. That is why a valid proxy choice still counts as a
    // problem here.
    if (is_loopback_url(url)) {
        item.ok = false;
        item.hint += " goes through the proxy: add 127.0.0.1 to NO_PROXY";
    }
    return item;
}

// Each subcommand is judged by one representative address. Only the proxy choice is worked out;
// nothing is contacted.
std::vector<DoctorItem> proxy_items() {
    std::vector<DoctorItem> items;
    items.push_back(
        proxy_item("verify-links", std::string(web::kAccountLimitsPrimaryUrl), std::nullopt));
    const auto origins = web::github_origins();
    if (auto configured = web::usable_proxy_setting(common::env_var("ARGON_PROXY"))) {
        auto item = proxy_item("argon-status", origins.api, configured);
        item.value += " (ARGON_PROXY)";
        items.push_back(std::move(item));
    } else {
        // The outcome depends on a connection attempt that the report does not make, so the value
        // shows both possibilities: the local proxy first, then what proxy_for_url chooses
        // otherwise, for example "direct".
        auto item = proxy_item("argon-status",
                               origins.api,
                               std::nullopt,
                               std::string(web::kLocalProxyUrl) +
                                   " when it accepts a connection (not tried now), else ");
        items.push_back(std::move(item));
    }
    items.push_back(proxy_item("slskd-search", std::string(web::kSlskdBaseUrl), std::nullopt));
    items.push_back(proxy_item("nostr-query", std::string(peers::kAuditApiUrl), std::nullopt));
    return items;
}

DoctorItem ca_item() {
    DoctorItem item{"ca_bundle", "CA bundle", false, "", ""};
    const auto roots = common::ca_roots();
    if (!roots) {
        // The value stays empty, so the text report shows the title and then this message as the
        // hint.
        item.hint = common::terminal_safe(roots.error());
        return item;
    }
    item.ok = true;
    item.value = common::terminal_safe(roots->origin);
    item.hint = std::to_string(roots->certificates) + " certificates; TLS trusts only these";
    return item;
}

DoctorItem curl_item() {
    DoctorItem item{"libcurl", "libcurl", false, "", ""};
    // A successful check carries the text to show and a failed one the reason, so the result must
    // be tested before either is read.
    const auto loaded = common::http_library_check();
    if (loaded) {
        item.ok = true;
        item.value = common::terminal_safe(*loaded);
        item.hint = "libcurl.so.4 loads (used by the HTTP subcommands)";
    } else {
        item.hint = common::terminal_safe(loaded.error()) + ": install libcurl4";
    }
    return item;
}

std::vector<DoctorItem> setting_items() {
    std::vector<DoctorItem> items;
    for (const auto& entry : common::settings_table()) {
        const auto value = common::setting(entry.id);
        const auto problem = common::setting_problem(entry.id);
        DoctorItem item{std::string(entry.name),
                        std::string(entry.name),
                        !problem.has_value(),
                        common::terminal_safe(value.value),
                        ""};
        item.source = value.from_environment ? std::string(value.variable) : "compiled in";
        item.hint = value.from_environment ? "from " + item.source : item.source;
        if (problem) {
            item.hint += ": " + common::terminal_safe(*problem);
        }
        items.push_back(std::move(item));
    }
    return items;
}

void append_items(std::string& out, const std::vector<DoctorItem>& items) {
    for (const auto& item : items) {
        out += item.ok ? "✓ " : "✗ ";
        out += item.title;
        // An item without a value prints no colon: "✗ ssh on PATH", with the hint on an indented
        // line of its own.
        if (!item.value.empty()) {
            out += ": " + item.value;
        }
        out += "\n    " + item.hint + "\n";
    }
}

common::JsonValue items_json(const std::vector<DoctorItem>& items) {
    auto list = common::JsonValue::array();
    for (const auto& item : items) {
        common::JsonValue entry = common::JsonValue::object();
        entry["name"] = item.key;
        entry["title"] = item.title;
        entry["ok"] = item.ok;
        entry["value"] = item.value;
        entry["hint"] = item.hint;
        if (!item.source.empty()) {
            entry["source"] = item.source;
        }
        list.push_back(std::move(entry));
    }
    return list;
}

std::size_t problem_count(const DoctorReport& report) {
    std::size_t problems = 0;
    for (const auto* items : {&report.checks, &report.settings}) {
        for (const auto& item : *items) {
            problems += item.ok ? 0 : 1;
        }
    }
    return problems;
}

} // namespace

// The order of the push_back calls is the order in both outputs. A failed check becomes an item
// with ok false and does not stop the ones after it.
asio::awaitable<DoctorReport> collect_doctor_report() {
    DoctorReport report;
    report.version = std::string(version_line());
    report.checks.push_back(home_item());
    report.checks.push_back(data_dir_item());
    report.checks.push_back(history_item());
    report.checks.push_back(repository_item());
    report.checks.push_back(program_item("git", "git", "fleet-audit"));
    report.checks.push_back(server_item());
    report.checks.push_back(program_item("tavrin_send", "tavrin-send", "kesmal-mcp"));
    report.checks.push_back(program_item("ssh", "ssh", "swarm-tavrin"));
    for (const auto alias : kSshAliases) {
        // Awaited inside the loop, so the ssh processes run one at a time and their items keep the
        // order of kSshAliases.
        report.checks.push_back(co_await ssh_alias_item(alias));
    }
    // The loop keeps the returned vector alive until it ends, so its items can be moved out
    // instead of copied.
    for (auto& item : proxy_items()) {
        report.checks.push_back(std::move(item));
    }
    report.checks.push_back(ca_item());
    report.checks.push_back(curl_item());
    report.settings = setting_items();
    co_return report;
}

std::string render_doctor_text(const DoctorReport& report) {
    std::string out = report.version + "\n\n";
    append_items(out, report.checks);
    out += "\nSettings (environment variable, else compiled in):\n";
    append_items(out, report.settings);
    std::size_t problems = 0;
    // Goes through pointers because a braced list of the vectors themselves would copy them.
    // Settings count as well, so a bad variable alone is enough to report a problem.
    for (const auto* items : {&report.checks, &report.settings}) {
        for (const auto& item : *items) {
            problems += item.ok ? 0 : 1;
        }
    }
    // Gives "No problems found.", "1 problem found." or "3 problems found.".
    out += "\n" +
           (problems == 0 ? std::string("No problems found.")
                          : std::to_string(problems) + (problems == 1 ? " problem" : " problems") +
                                " found.") +
           "\n";
    return out;
}

std::string render_doctor_json(const DoctorReport& report) {
    common::JsonValue json = common::JsonValue::object();
    json["version"] = report.version;
    json["checks"] = items_json(report.checks);
    json["settings"] = items_json(report.settings);
    return common::json_report_line(std::move(json));
}

asio::awaitable<void> run_doctor(const Doctor& args, std::ostream& out) {
    auto report = co_await collect_doctor_report();
    if (args.online) {
        for (auto& item : co_await collect_online_items()) {
            report.checks.push_back(std::move(item));
        }
    }
    out << (args.json ? render_doctor_json(report) : render_doctor_text(report));
    const auto problems = problem_count(report);
    if (problems > 0) {
        common::note_verdict(common::Verdict::BadNews);
    }
    // --check: the report stays on standard output; the failure says how many lines are ✗.
    if (args.check && problems > 0) {
        throw common::ToolError("doctor --check: " + std::to_string(problems) +
                                (problems == 1 ? " line is" : " lines are") + " marked ✗");
    }
}

} // namespace tavrin::cli
