// The MCP server's loop on the one runtime: lines in from standard input, calls run as children
// of this program under a concurrency bound, answers and progress out on standard output.
#include "bin/tavrin_tools/mcp_server.hpp"

#include "bin/tavrin_tools/mcp_protocol.hpp"
#include "bin/tavrin_tools/mcp_tools.hpp"
#include "common/error.hpp"
#include "common/process.hpp"
#include "common/progress.hpp"
#include "common/settings.hpp"
#include "common/wait_limit.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <signal.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

namespace tavrin::cli {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::JsonValue;
using mcp::Message;

// While a call with a progress token runs, one notification this often.
constexpr auto kProgressInterval = std::chrono::seconds{1};

struct Call {
    JsonValue id;
    std::string key;
    ToolCall plan;
    std::optional<JsonValue> progress_token;
    common::ChildStop stop;
    // Cancelled by the client or by the server's own stop: no answer is sent.
    bool silenced = false;
};

fs::path this_program() {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        throw common::ToolError::wrap("find this program's own path in /proc/self/exe", error);
    }
    return path;
}

class Server {
public:
    Server(asio::any_io_executor executor, std::ostream& out, std::size_t concurrency)
        : executor_(std::move(executor)), out_(out), concurrency_(concurrency),
          program_(this_program()), idle_(executor_) {}

    asio::awaitable<void> serve() {
        asio::signal_set signals(executor_, SIGTERM, SIGINT);
        signals.async_wait([this](const std::error_code& error, int) {
            if (!error) {
                stop_everything();
            }
        });
        co_await read_input();
        while (!calls_.empty()) {
            idle_.expires_at(asio::steady_timer::time_point::max());
            co_await idle_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        signals.cancel();
    }

private:
    void send(const std::string& line) {
        if (output_lost_) {
            return;
        }
        out_ << line;
        out_.flush();
        if (!out_) {
            // The client no longer reads: nothing more can be answered.
            output_lost_ = true;
            stop_everything();
        }
    }

    // Ends the service: no more input is read, waiting calls are dropped and running children
    // stopped, none of them answered.
    void stop_everything() {
        stopping_ = true;
        if (input_) {
            boost::system::error_code ignored;
            input_->cancel(ignored);
        }
        for (auto& call : waiting_) {
            calls_.erase(call->key);
        }
        waiting_.clear();
        for (auto& [key, call] : calls_) {
            call->silenced = true;
            call->stop.request();
        }
        idle_.cancel();
    }

    asio::awaitable<void> read_input() {
        std::array<char, 65536> buffer;
        std::string line;
        bool skipping = false; // inside a line that passed the limit
        const auto take = [&](std::string_view bytes) {
            while (!bytes.empty() && !stopping_) {
                const auto end = bytes.find('\n');
                const auto part = bytes.substr(0, end);
                if (!skipping) {
                    if (line.size() + part.size() > mcp::kMaxLineBytes) {
                        skipping = true;
                        line.append(part.substr(0, mcp::kMaxLineBytes - line.size()));
                        const auto id = mcp::id_from_prefix(line);
                        line.clear();
                        send(mcp::error_line(id,
                                             mcp::kInvalidRequest,
                                             "Invalid Request: the line is longer than 1 MiB; "
                                             "it was skipped"));
                    } else {
                        line.append(part);
                    }
                }
                if (end == std::string_view::npos) {
                    return;
                }
                if (!skipping) {
                    handle_line(line);
                }
                line.clear();
                skipping = false;
                bytes.remove_prefix(end + 1);
            }
        };

        const int fd = ::dup(STDIN_FILENO);
        if (fd < 0) {
            co_return;
        }
        try {
            input_.emplace(executor_, fd);
        } catch (const boost::system::system_error&) {
            // The runtime cannot watch this descriptor (a regular file it can): read it as it is.
            for (;;) {
                const auto n = ::read(fd, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    break;
                }
                take(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            }
            ::close(fd);
            if (!skipping && !line.empty() && !stopping_) {
                handle_line(line);
            }
            co_return;
        }
        while (!stopping_) {
            auto [error, n] = co_await input_->async_read_some(asio::buffer(buffer),
                                                               asio::as_tuple(asio::use_awaitable));
            take(std::string_view(buffer.data(), n));
            if (error) {
                break;
            }
        }
        if (!skipping && !line.empty() && !stopping_) {
            handle_line(line);
        }
        input_.reset();
    }

    void handle_line(std::string_view line) {
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.find_first_not_of(" \t") == std::string_view::npos) {
            return;
        }
        auto read = mcp::read_message(line);
        if (auto* error = std::get_if<std::string>(&read)) {
            send(*error);
            return;
        }
        auto& message = std::get<Message>(read);
        switch (message.kind) {
        case Message::Kind::Response:
            return; // the server sends no requests: nothing to match
        case Message::Kind::Notification:
            handle_notification(message);
            return;
        case Message::Kind::Request:
            handle_request(std::move(message));
            return;
        }
    }

    void handle_notification(const Message& message) {
        if (message.method != "notifications/cancelled") {
            return; // notifications/initialized and the rest need nothing
        }
        const auto* request = common::json_member(message.params, "requestId");
        if (request == nullptr) {
            return;
        }
        const auto found = calls_.find(mcp::id_key(*request));
        if (found == calls_.end()) {
            return; // finished already, or never known
        }
        auto call = found->second;
        call->silenced = true;
        const auto waiting = std::find(waiting_.begin(), waiting_.end(), call);
        if (waiting != waiting_.end()) {
            waiting_.erase(waiting);
            calls_.erase(found);
            idle_.cancel();
            return;
        }
        call->stop.request();
    }

    void handle_request(Message message) {
        const auto& id = message.id;
        if (message.method == "ping") {
            send(mcp::result_line(id, JsonValue::object()));
            return;
        }
        if (message.method == "initialize") {
            if (initialized_) {
                send(mcp::error_line(
                    id, mcp::kInvalidRequest, "Invalid Request: already initialized"));
                return;
            }
            if (!message.params.is_object()) {
                send(mcp::error_line(
                    id, mcp::kInvalidParams, "Invalid params: initialize needs an object"));
                return;
            }
            initialized_ = true;
            send(mcp::result_line(id, mcp::initialize_result(message.params)));
            return;
        }
        if (!initialized_) {
            send(mcp::error_line(id,
                                 mcp::kInvalidRequest,
                                 "Invalid Request: the server is not initialized; send "
                                 "initialize first"));
            return;
        }
        if (message.method == "tools/list") {
            if (tools_list_.empty()) {
                tools_list_ = common::to_json_compact(tools_list_result());
            }
            send(R"({"jsonrpc":"2.0","id":)" + common::to_json_compact(id) + R"(,"result":)" +
                 tools_list_ + "}\n");
            return;
        }
        if (message.method != "tools/call") {
            send(mcp::error_line(id, mcp::kMethodNotFound, "Method not found: " + message.method));
            return;
        }
        if (!message.params.is_object()) {
            send(mcp::error_line(
                id, mcp::kInvalidParams, "Invalid params: tools/call needs an object"));
            return;
        }
        auto planned = plan_tool_call(message.params, common::run_wait_limit());
        if (auto* problem = std::get_if<std::string>(&planned)) {
            send(mcp::error_line(id, mcp::kInvalidParams, "Invalid params: " + *problem));
            return;
        }
        auto key = mcp::id_key(id);
        if (calls_.contains(key)) {
            send(mcp::error_line(
                id, mcp::kInvalidRequest, "Invalid Request: a call with this id is still running"));
            return;
        }
        if (running_ >= concurrency_ && waiting_.size() >= mcp::kMaxWaitingCalls) {
            send(mcp::error_line(id,
                                 mcp::kServerBusy,
                                 "Server busy: " + std::to_string(running_) +
                                     " calls running and " + std::to_string(waiting_.size()) +
                                     " waiting; try again when one has answered"));
            return;
        }
        auto call = std::make_shared<Call>();
        call->id = id;
        call->key = key;
        call->plan = std::move(std::get<ToolCall>(planned));
        if (const auto* meta = common::json_member(message.params, "_meta")) {
            if (const auto* token = common::json_member(*meta, "progressToken")) {
                if (token->is_string() || token->is_number()) {
                    call->progress_token = *token;
                }
            }
        }
        calls_.emplace(std::move(key), call);
        if (running_ < concurrency_) {
            start(std::move(call));
        } else {
            waiting_.push_back(std::move(call));
        }
    }

    void start(std::shared_ptr<Call> call) {
        ++running_;
        asio::co_spawn(executor_, run_call(call), [this, call](const std::exception_ptr& failure) {
            finish(call, failure);
        });
    }

    void finish(const std::shared_ptr<Call>& call, const std::exception_ptr& failure) {
        --running_;
        const auto found = calls_.find(call->key);
        if (found != calls_.end() && found->second == call) {
            calls_.erase(found);
        }
        if (failure && !call->silenced) {
            std::string what;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                what = e.what();
            }
            send(mcp::error_line(call->id, mcp::kInternalError, "Internal error: " + what));
        }
        while (running_ < concurrency_ && !waiting_.empty() && !stopping_) {
            auto next = std::move(waiting_.front());
            waiting_.pop_front();
            start(std::move(next));
        }
        idle_.cancel();
    }

    // Reports until the run it races ends and cancels it. A cancelled call's reports stop, but
    // this goes on: ending here would cancel the run while it still stops its child.
    asio::awaitable<void> report_progress(std::shared_ptr<Call> call) {
        asio::steady_timer timer(executor_);
        for (int seconds = 1;; ++seconds) {
            timer.expires_after(kProgressInterval);
            auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (error) {
                co_return;
            }
            if (call->silenced) {
                continue;
            }
            send(mcp::notification_line(
                "notifications/progress",
                {{"progressToken", *call->progress_token},
                 {"progress", seconds},
                 {"message", call->plan.name + " running for " + std::to_string(seconds) + " s"}}));
        }
    }

    asio::awaitable<void> run_call(std::shared_ptr<Call> call) {
        using namespace asio::experimental::awaitable_operators;
        common::ChildCommand command;
        command.program = program_.string();
        command.lookup = common::ProgramLookup::Exact;
        command.arguments = call->plan.arguments;
        command.input = common::ChildInput::Null;
        // A stop then also ends what the job started (ssh, git, servers).
        command.group = common::ChildGroup::Own;
        common::ChildOutcome outcome;
        if (call->progress_token) {
            auto either =
                co_await (common::run_with_deadline(
                              std::move(command), call->plan.limit, nullptr, &call->stop) ||
                          report_progress(call));
            if (either.index() != 0) {
                co_return; // cannot happen: the reports go on until the child ends
            }
            outcome = std::move(std::get<0>(either));
        } else {
            outcome = co_await common::run_with_deadline(
                std::move(command), call->plan.limit, nullptr, &call->stop);
        }
        if (!call->silenced) {
            send(mcp::result_line(call->id, tool_result(call->plan, outcome)));
        }
    }

    asio::any_io_executor executor_;
    std::ostream& out_;
    std::size_t concurrency_;
    fs::path program_;
    asio::steady_timer idle_; // woken whenever a call ends
    std::optional<asio::posix::stream_descriptor> input_;
    std::map<std::string, std::shared_ptr<Call>> calls_; // running or waiting, by id key
    std::deque<std::shared_ptr<Call>> waiting_;
    std::size_t running_ = 0;
    bool initialized_ = false;
    bool stopping_ = false;
    bool output_lost_ = false;
    std::string tools_list_;
};

} // namespace

asio::awaitable<void> run_mcp(const Mcp& args, std::ostream& out) {
    if (args.list_tools) {
        out << common::to_json_pretty(tools_list_result()) << '\n';
        co_return;
    }
    // Standard error is for diagnostics only; a progress line there would be noise.
    common::progress::end();
    Server server(co_await asio::this_coro::executor, out, common::mcp_concurrency());
    co_await server.serve();
}

} // namespace tavrin::cli
