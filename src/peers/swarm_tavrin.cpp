// swarm-tavrin: runs a status query, a messenger ping or a task on the fleet agents through ssh.
#include "peers/swarm_tavrin.hpp"

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/locations.hpp"
#include "common/net.hpp"
#include "common/process.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "common/tool_input.hpp"
#include "common/verdict.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace tavrin::peers {

namespace asio = boost::asio;
using common::JsonValue;
using common::RemoteOutput;

namespace {

// One fleet member's fixed facts. Both views point at string literals, so an Agent can be copied
// or passed by reference without owning any text.
struct Agent {
    std::string_view key; // also the ssh destination, resolved by the ssh client's own config
    std::uint16_t messenger_port;
    std::string_view greeting;
};

constexpr Agent kPixel7 = {
    "pixel7", 5236, "👋 Привет от Pixel 7 (vorn-pixel)! Я на связи и привязан к общему флоту."};
constexpr Agent kBraskor = {
    "braskor", 5233, "👋 Привет от Браскора (agent_braskor)! Я на связи и привязан к общему флоту."};

// One job's outcome with the report key it belongs under. The job picks the key itself, because
// the key depends on the mode as well as the agent.
struct JobResult {
    std::string key;
    JsonValue result;
};

// Standard output wins whenever it holds anything; the error text is used only when it is empty. A
// call that exits 7 with only "refused" on standard error gives exit 7 and output "refused".
JsonValue output_result(const RemoteOutput& remote) {
    JsonValue result = JsonValue::object();
    result["exit"] = remote.code;
    result["output"] = remote.stdout_text.empty() ? remote.stderr_text : remote.stdout_text;
    return result;
}

// Turns the mode into a command text, runs it on the agent and shapes the answer with
// swarm_result. The parameters are references held across the await, so the caller must keep them
// alive until the job ends; run_swarm_tavrin does so by awaiting it while its request is in scope.
asio::awaitable<JobResult> run_job(const Agent& agent,
                                   const std::string& mode,
                                   const std::string& message,
                                   std::ostream& out) {
    std::string command;
    // A status result stays under the bare agent key, while the other two modes add a suffix:
    // "pixel7", "pixel7_ping", "pixel7_task".
    std::string key(agent.key);
    if (mode == "status") {
        command = swarm_status_command();
    } else if (mode == "ping") {
        // An empty message means "send this agent's own greeting", so a ping needs no message
        // argument.
        const std::string_view text = message.empty() ? agent.greeting : message;
        command = swarm_ping_command(agent.messenger_port, text, common::profile_owner());
        key += "_ping";
    } else if (mode == "task") {
        command = swarm_task_command(message);
        key += "_task";
    } else {
        // No remote call is made for an unknown mode. The exit value -1 is set here, and the
        // result keeps the bare agent key.
        JsonValue result = JsonValue::object();
        result["exit"] = -1;
        result["output"] = "Unknown mode: " + mode;
        co_return JobResult{std::move(key), std::move(result)};
    }
    const auto remote =
        co_await common::run_remote(std::string(agent.key), std::move(command), &out);
    co_return JobResult{std::move(key), swarm_result(mode, remote)};
}

bool is_known_mode(std::string_view mode) {
    return std::find(std::begin(kSwarmModes), std::end(kSwarmModes), mode) != std::end(kSwarmModes);
}

} // namespace

SwarmRequest resolve_swarm_request(const SwarmTavrin& args, const JsonValue& payload) {
    return SwarmRequest{common::input_text(args.agent, payload, "agent", "all"),
                        common::input_text(args.mode, payload, "mode", "status"),
                        common::input_text(args.message, payload, "message", "")};
}

std::string swarm_status_command() {
    return "curl -s http://127.0.0.1:9477/api/v1/status";
}

std::string swarm_ping_command(std::uint16_t port, std::string_view text, std::string_view owner) {
    // The agent's own messenger is reached from the agent's side of the ssh connection, with the
    // same request the local one takes. The Base64 alphabet holds no quote, backslash or dollar
    // sign, so the encoded line can sit inside both the Python string and the double-quoted shell
    // word.
    const auto encoded = common::base64_encode(common::messenger_request(text, "main", owner));
    // The C++ escape leaves a backslash and an n in the script, which the double-quoted shell word
    // passes on unchanged, so Python itself makes the line feed that ends the request. One recv
    // prints at most 1024 bytes of the answer.
    const std::string script =
        "import socket, base64; s = socket.socket(socket.AF_INET, socket.SOCK_STREAM); "
        "s.connect(('127.0.0.1', " +
        std::to_string(port) + ")); s.sendall(base64.b64decode('" + encoded +
        "') + b'\\n'); print(s.recv(1024).decode())";
    return "python3 -c \"" + script + "\"";
}

// The goal travels as a JSON string inside Base64, so quotes or dollar signs in it cannot end the
// shell words around it. The remote shell decodes it inside a double-quoted substitution, which
// hands curl the JSON as a single argument.
std::string swarm_task_command(std::string_view goal) {
    JsonValue task = JsonValue::object();
    task["goal"] = std::string(goal);
    task["tier"] = "fast";
    const auto encoded = common::base64_encode(common::to_json_compact(task));
    return "curl -s -X POST http://127.0.0.1:9477/api/v1/tasks -H 'Content-Type: "
           "application/json' -d \"$(echo '" +
           encoded + "' | base64 -d)\"";
}

// Only a status call that exited with 0 is read as JSON, and it is then nested under "status".
// Text that does not parse is kept as it came under "output". A failed status call and both other
// modes take the plain form of output_result.
JsonValue swarm_result(std::string_view mode, const RemoteOutput& remote) {
    if (mode == "status" && remote.code == 0) {
        JsonValue result = JsonValue::object();
        result["exit"] = 0;
        if (auto status = common::parse_json(remote.stdout_text)) {
            result["status"] = std::move(*status);
        } else {
            result["output"] = remote.stdout_text;
        }
        return result;
    }
    return output_result(remote);
}

asio::awaitable<void> run_swarm_tavrin(const SwarmTavrin& args, std::ostream& out) {
    using namespace asio::experimental::awaitable_operators;
    const auto payload = common::tool_input_payload(args.payload);
    const auto request = resolve_swarm_request(args, payload);
    // A task without a goal would only make the agent guess: refused before any ssh starts.
    if (request.mode == "task" && common::trim(request.message).empty()) {
        throw common::ToolError("The task has no message",
                                {"give MESSAGE, or the payload member \"message\""});
    }

    JsonValue report = JsonValue::object();
    if (request.agent == "all") {
        // Two jobs awaited together: both ssh processes run at the same time.
        auto [pixel7, braskor] = co_await (run_job(kPixel7, request.mode, request.message, out) &&
                                           run_job(kBraskor, request.mode, request.message, out));
        report[pixel7.key] = std::move(pixel7.result);
        report[braskor.key] = std::move(braskor.result);
    } else if (request.agent == "pixel7" || request.agent == "pixel") {
        auto job = co_await run_job(kPixel7, request.mode, request.message, out);
        report[job.key] = std::move(job.result);
    } else if (request.agent == "braskor") {
        auto job = co_await run_job(kBraskor, request.mode, request.message, out);
        report[job.key] = std::move(job.result);
    } else {
        report["error"] =
            "Unknown agent '" + request.agent + "' (expected pixel7, braskor, or all)";
    }
    for (const auto& [key, result] : report.items()) {
        const auto* exit = common::json_member(result, "exit");
        if (exit != nullptr && (!exit->is_number_integer() || exit->get<std::int64_t>() != 0)) {
            common::note_verdict(common::Verdict::BadNews);
        }
    }
    if (args.json) {
        out << common::json_report_line(report);
    } else {
        out << common::to_json_pretty(report) << '\n';
    }
    // The report stays on standard output for the agent; the status says the request was wrong.
    if (const auto* error = common::json_string_member(report, "error")) {
        throw common::ToolError(common::terminal_safe(*error));
    }
    if (!is_known_mode(request.mode)) {
        throw common::ToolError("Unknown mode '" + common::terminal_safe(request.mode) +
                                "' (expected status, ping, or task)");
    }
}

} // namespace tavrin::peers
