// swarm-tavrin: queries or commands the remote fleet agents over ssh.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tavrin::common {
struct RemoteOutput;
}

namespace tavrin::peers {

// The agents and the modes a run knows ("pixel" names pixel7 too).
inline constexpr std::string_view kSwarmAgents[] = {"all", "pixel7", "pixel", "braskor"};
inline constexpr std::string_view kSwarmModes[] = {"status", "ping", "task"};

struct SwarmTavrin {
    std::optional<std::string> agent;
    std::optional<std::string> mode;
    std::optional<std::string> message;
    std::optional<std::string> payload;
    // The report as one compact line with "schema_version" instead of indented.
    bool json = false;
};

// Runs on the runtime as its top-level task. Prints one indented JSON object (with `json`: one
// compact line with "schema_version"): a result per agent asked, or an "error" member for an
// unknown agent. Remote failures are part of that report. The
// handler fails (ToolError) after printing the report when the agent or the mode is unknown, and
// before any ssh when a task has no message or the input cannot be read.
boost::asio::awaitable<void> run_swarm_tavrin(const SwarmTavrin& args, std::ostream& out);

// What to do: each text from its argument (an empty one holds its place only), else the payload's
// string member of that name, else "all", "status" and "". A member of another type is refused
// (ToolError naming it).
struct SwarmRequest {
    std::string agent;
    std::string mode;
    std::string message;
};
SwarmRequest resolve_swarm_request(const SwarmTavrin& args, const nlohmann::json& payload);

// The remote command texts. Outside text reaches the remote shell only Base64-encoded.
std::string swarm_status_command();
std::string swarm_ping_command(std::uint16_t port, std::string_view text, std::string_view owner);
std::string swarm_task_command(std::string_view goal);

// The result object of one agent's remote call in `mode` ("status", "ping" or "task").
nlohmann::json swarm_result(std::string_view mode, const common::RemoteOutput& remote);

} // namespace tavrin::peers
