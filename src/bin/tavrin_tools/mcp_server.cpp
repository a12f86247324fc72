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
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace tavrin::cli {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::JsonValue;
using mcp::Message;

// While a call with a progress token runs, one notification this often.
constexpr auto kProgressInterval = std::chrono::seconds{1};
// Output not yet taken by the client beyond which no more input is read until it takes some:
// a client that stops reading cannot make the server hold its answers without end.
constexpr std::size_t kMaxQueuedOutput = std::size_t{1} << 20;
// After SIGTERM or SIGINT, what is left to write gets this long.
constexpr auto kFinalWriteLimit = std::chrono::seconds{1};

// The answers to the requests of one batch line, sent together once each element is settled
// (answered, or needing no answer).
struct Batch {
    std::size_t unsettled = 1;        // the line itself, until its elements have all been read
    std::vector<std::string> answers; // each without its line feed
};

struct Call {
    JsonValue id;
    std::string key;
    ToolCall plan;
    std::optional<JsonValue> progress_token;
    common::ChildStop stop;
    std::shared_ptr<Batch> batch;      // the batch the call came in; empty for a line of its own
    std::optional<std::string> answer; // the result line, once the child has ended
    // Cancelled by the client or by the server's own stop: no answer is sent.
    bool silenced = false;
};

// What each call runs: this very program.
fs::path program_for_calls() {
    auto path = common::this_program();
    if (!path) {
        throw common::ToolError("find this program's own executable",
                                {"/proc/self/exe names no file, and neither does the program name "
                                 "it was started by"});
    }
    return std::move(*path);
}

// A duplicate of `fd` for the runtime, whose status flags (O_NONBLOCK, which the runtime sets on
// the file that the terminal or the client shares) are put back as they were when it goes.
// Empty when `fd` is not open. Throws ToolError when the runtime cannot take it.
class SharedStream {
public:
    SharedStream(const asio::any_io_executor& executor, int fd, const char* what)
        : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
        const int copy = ::dup(fd);
        if (copy < 0 && errno == EBADF) {
            return;
        }
        if (copy < 0) {
            throw common::ToolError::wrap(std::string("use ") + what,
                                          std::error_code(errno, std::generic_category()));
        }
        try {
            stream_.emplace(executor, copy);
        } catch (const boost::system::system_error& e) {
            ::close(copy);
            throw common::ToolError::wrap(std::string("use ") + what, e.code());
        }
    }
    SharedStream(const SharedStream&) = delete;
    SharedStream& operator=(const SharedStream&) = delete;
    ~SharedStream() {
        stream_.reset();
        if (flags_ >= 0) {
            ::fcntl(fd_, F_SETFL, flags_);
        }
    }
    explicit operator bool() const { return stream_.has_value(); }
    asio::posix::stream_descriptor& operator*() { return *stream_; }
    asio::posix::stream_descriptor* operator->() { return &*stream_; }

private:
    int fd_;
    int flags_;
    std::optional<asio::posix::stream_descriptor> stream_;
};

class Server {
public:
    Server(asio::any_io_executor executor, std::size_t concurrency)
        : executor_(std::move(executor)), concurrency_(concurrency), program_(program_for_calls()),
          idle_(executor_), resume_input_(executor_), written_(executor_),
          output_(executor_, STDOUT_FILENO, "standard output"),
          input_(executor_, STDIN_FILENO, "standard input"), output_lost_(!output_) {}

    asio::awaitable<void> serve() {
        asio::signal_set signals(executor_, SIGTERM, SIGINT);
        signals.async_wait([this](const std::error_code& error, int) {
            if (!error) {
                signalled_ = true;
                stop_everything();
            }
        });
        co_await read_input();
        while (!calls_.empty()) {
            idle_.expires_at(asio::steady_timer::time_point::max());
            co_await idle_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_await finish_output();
        signals.cancel();
    }

private:
    // Queues `line` for standard output; never blocks. The client's pace sets how fast it goes.
    void send(std::string line) {
        if (output_lost_) {
            return;
        }
        queued_bytes_ += line.size();
        queue_.push_back(std::move(line));
        if (!writing_) {
            writing_ = true;
            asio::co_spawn(executor_, write_queue(), asio::detached);
        }
    }

    asio::awaitable<void> write_queue() {
        while (!queue_.empty()) {
            auto [error, n] = co_await asio::async_write(
                *output_, asio::buffer(queue_.front()), asio::as_tuple(asio::use_awaitable));
            queued_bytes_ -= queue_.front().size();
            queue_.pop_front();
            if (error) {
                // The client no longer reads: nothing more can be answered.
                output_lost_ = true;
                queue_.clear();
                queued_bytes_ = 0;
                stop_everything();
            }
            if (queued_bytes_ <= kMaxQueuedOutput) {
                resume_input_.cancel();
            }
        }
        writing_ = false;
        written_.cancel();
    }

    // Waits until everything queued is written; once a signal has come, kFinalWriteLimit at most.
    asio::awaitable<void> finish_output() {
        std::optional<std::chrono::steady_clock::time_point> until;
        while (writing_) {
            if (signalled_ && !until) {
                until = std::chrono::steady_clock::now() + kFinalWriteLimit;
            }
            if (until && std::chrono::steady_clock::now() >= *until) {
                break;
            }
            written_.expires_at(until.value_or(asio::steady_timer::time_point::max()));
            co_await written_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (writing_) {
            // The writer must end before the server goes: it ends at once when cancelled.
            boost::system::error_code ignored;
            output_->cancel(ignored);
            while (writing_) {
                written_.expires_at(asio::steady_timer::time_point::max());
                co_await written_.async_wait(asio::as_tuple(asio::use_awaitable));
            }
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
        resume_input_.cancel();
        written_.cancel();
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
        while (input_ && !stopping_) {
            while (queued_bytes_ > kMaxQueuedOutput && !stopping_) {
                resume_input_.expires_at(asio::steady_timer::time_point::max());
                co_await resume_input_.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (stopping_) {
                break;
            }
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
    }

    // An answer to a request: on a line of its own, or into the batch the request came in.
    void answer(const std::shared_ptr<Batch>& batch, std::string line) {
        if (!batch) {
            send(std::move(line));
            return;
        }
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        batch->answers.push_back(std::move(line));
        settle(batch);
    }

    // One element of `batch` needs nothing more; the last one sends the batch's answers.
    void settle(const std::shared_ptr<Batch>& batch) {
        if (!batch || --batch->unsettled > 0 || batch->answers.empty()) {
            return;
        }
        std::string line = "[";
        for (const auto& one : batch->answers) {
            line += line.size() == 1 ? "" : ",";
            line += one;
        }
        send(line + "]\n");
    }

    void handle_line(std::string_view line) {
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) {
            return;
        }
        if (line[first] == '[') {
            handle_batch(line);
            return;
        }
        handle_message(mcp::read_message(line), nullptr);
    }

    void handle_batch(std::string_view line) {
        auto parsed = common::parse_json(line);
        if (!parsed) {
            send(mcp::error_line(
                nullptr, mcp::kParseError, "Parse error: the line is not one JSON value"));
            return;
        }
        if (version_ != mcp::kBatchVersion) {
            send(mcp::error_line(nullptr,
                                 mcp::kInvalidRequest,
                                 "Invalid Request: batches are not supported in this protocol "
                                 "version"));
            return;
        }
        if (parsed->empty()) {
            send(mcp::error_line(nullptr, mcp::kInvalidRequest, "Invalid Request: an empty batch"));
            return;
        }
        auto batch = std::make_shared<Batch>();
        batch->unsettled += parsed->size();
        for (const auto& element : *parsed) {
            handle_message(mcp::read_message(element), batch);
        }
        settle(batch);
    }

    void handle_message(std::variant<Message, std::string> read,
                        const std::shared_ptr<Batch>& batch) {
        if (auto* error = std::get_if<std::string>(&read)) {
            answer(batch, std::move(*error));
            return;
        }
        auto& message = std::get<Message>(read);
        switch (message.kind) {
        case Message::Kind::Response:
            // The server sends no requests: nothing to match.
            settle(batch);
            return;
        case Message::Kind::Notification:
            handle_notification(message);
            settle(batch);
            return;
        case Message::Kind::Request:
            handle_request(std::move(message), batch);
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
            settle(call->batch);
            idle_.cancel();
            return;
        }
        call->stop.request();
    }

    void handle_request(Message message, const std::shared_ptr<Batch>& batch) {
        const auto& id = message.id;
        if (message.method == "ping") {
            answer(batch, mcp::result_line(id, JsonValue::object()));
            return;
        }
        if (message.method == "initialize") {
            if (initialized_) {
                answer(batch,
                       mcp::error_line(
                           id, mcp::kInvalidRequest, "Invalid Request: already initialized"));
                return;
            }
            if (!message.params.is_object()) {
                answer(batch,
                       mcp::error_line(
                           id, mcp::kInvalidParams, "Invalid params: initialize needs an object"));
                return;
            }
            initialized_ = true;
            version_ = mcp::negotiated_version(message.params);
            answer(batch, mcp::result_line(id, mcp::initialize_result(message.params)));
            return;
        }
        if (!initialized_) {
            answer(batch,
                   mcp::error_line(id,
                                   mcp::kInvalidRequest,
                                   "Invalid Request: the server is not initialized; send "
                                   "initialize first"));
            return;
        }
        if (message.method == "tools/list") {
            if (tools_list_.empty()) {
                tools_list_ = common::to_json_compact(tools_list_result());
            }
            answer(batch,
                   R"({"jsonrpc":"2.0","id":)" + common::to_json_compact(id) + R"(,"result":)" +
                       tools_list_ + "}\n");
            return;
        }
        if (message.method != "tools/call") {
            answer(
                batch,
                mcp::error_line(id, mcp::kMethodNotFound, "Method not found: " + message.method));
            return;
        }
        if (!message.params.is_object()) {
            answer(batch,
                   mcp::error_line(
                       id, mcp::kInvalidParams, "Invalid params: tools/call needs an object"));
            return;
        }
        auto planned = plan_tool_call(message.params, common::run_wait_limit());
        if (auto* problem = std::get_if<std::string>(&planned)) {
            answer(batch, mcp::error_line(id, mcp::kInvalidParams, "Invalid params: " + *problem));
            return;
        }
        auto key = mcp::id_key(id);
        if (calls_.contains(key)) {
            answer(batch,
                   mcp::error_line(id,
                                   mcp::kInvalidRequest,
                                   "Invalid Request: a call with this id is still running"));
            return;
        }
        if (running_ >= concurrency_ && waiting_.size() >= mcp::kMaxWaitingCalls) {
            answer(batch,
                   mcp::error_line(id,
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
        call->batch = batch;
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
        if (call->silenced) {
            settle(call->batch);
        } else if (failure) {
            std::string what;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                what = e.what();
            }
            answer(call->batch,
                   mcp::error_line(call->id, mcp::kInternalError, "Internal error: " + what));
        } else if (call->answer) {
            answer(call->batch, std::move(*call->answer));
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
        call->answer = mcp::result_line(call->id, tool_result(call->plan, outcome));
    }

    asio::any_io_executor executor_;
    std::size_t concurrency_;
    fs::path program_;
    asio::steady_timer idle_;         // woken whenever a call ends
    asio::steady_timer resume_input_; // woken when the output backlog has shrunk
    asio::steady_timer written_;      // woken when the output queue is empty
    SharedStream output_;
    SharedStream input_;
    std::deque<std::string> queue_; // lines waiting for standard output, the first being written
    std::size_t queued_bytes_ = 0;
    bool writing_ = false;
    std::map<std::string, std::shared_ptr<Call>> calls_; // running or waiting, by id key
    std::deque<std::shared_ptr<Call>> waiting_;
    std::size_t running_ = 0;
    bool initialized_ = false;
    std::string version_; // negotiated at initialize
    bool stopping_ = false;
    bool signalled_ = false;
    bool output_lost_;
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
    Server server(co_await asio::this_coro::executor, common::mcp_concurrency());
    co_await server.serve();
}

} // namespace tavrin::cli
