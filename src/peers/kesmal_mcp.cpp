// kesmal-mcp: starts the document-search server, makes one initialize + tools/call exchange over
// its standard streams, prints the tool's answer, and hands rendered pages to the chat.
#include "peers/kesmal_mcp.hpp"

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/progress.hpp"
#include "common/result.hpp"
#include "common/settings.hpp"
#include "common/spawn.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

extern char** environ;

namespace tavrin::peers {

namespace fs = std::filesystem;
using common::JsonValue;
using common::ToolError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kServerName = "kesmal-dorune-mcp";
constexpr const char* kReleaseBuild = "kesmal-dorune-mcp/target/release/kesmal-dorune-mcp";
constexpr const char* kDebugBuild = "kesmal-dorune-mcp/target/debug/kesmal-dorune-mcp";
constexpr const char* kDatabase = "kesmal-dorune-mcp/kesmal_dorune.db";
constexpr std::string_view kPageTool = "inspect_pdf_page";
constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::size_t kMaxAnswerBytes = std::size_t{64} * 1024 * 1024;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// What the standard initialize names as the client's version.
constexpr std::string_view kClientVersion = "0.1.0";
// After the answer, how long the server may take to end by itself once its input is closed.
constexpr auto kExitGrace = std::chrono::milliseconds(100);
// After the output closed without an answer, how long to wait for the server's exit status and
// the rest of its standard error.
constexpr auto kCrashGrace = std::chrono::milliseconds(1000);
// How much of the server's standard error is kept for a failure report.
constexpr std::size_t kStderrTailBytes = 4096;
constexpr std::size_t kStderrTailLines = 5;

std::error_code last_os_error() {
    return {errno, std::system_category()};
}

// Joining onto an empty home yields the relative path alone.
fs::path join(const fs::path& base, const char* child) {
    return base.empty() ? fs::path(child) : base / child;
}

JsonValue parse_or_empty_object(std::string_view text) {
    auto parsed = common::parse_json(text);
    if (!parsed) {
        return JsonValue::object();
    }
    return std::move(*parsed);
}

const JsonValue* member(const JsonValue& value, const char* name) {
    if (!value.is_object()) {
        return nullptr;
    }
    const auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

const std::string* text_member(const JsonValue& value, const char* name) {
    const auto* found = member(value, name);
    if (found == nullptr || !found->is_string()) {
        return nullptr;
    }
    return found->get_ptr<const std::string*>();
}

std::string as_utf8(std::string_view bytes) {
    return common::is_valid_utf8(bytes) ? std::string(bytes) : common::lossy_utf8(bytes);
}

std::string describe(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) {
        return std::to_string(duration.count() / 1000) + " s";
    }
    return std::to_string(duration.count()) + " ms";
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// Both ends close-on-exec and above 2: a dup2 onto the same number would keep close-on-exec set
// and the child would start without that stream.
common::Result<Pipe, std::error_code> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return common::unexpected(last_os_error());
    }
    Pipe pipe{Fd(fds[0]), Fd(fds[1])};
    for (Fd* end : {&pipe.read, &pipe.write}) {
        if (end->get() <= STDERR_FILENO) {
            const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (moved < 0) {
                return common::unexpected(last_os_error());
            }
            *end = Fd(moved);
        }
    }
    return pipe;
}

// The server is killed and reaped on every way out of the exchange, so nothing outlives a run.
class ServerProcess {
public:
    explicit ServerProcess(pid_t pid) : pid_(pid) {}
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Waits up to `grace` for it to end by itself; its wait status when it did.
    std::optional<int> wait_for_exit(std::chrono::milliseconds grace) noexcept {
        if (pid_ <= 0) {
            return std::nullopt;
        }
        const auto until = Clock::now() + grace;
        while (true) {
            int status = 0;
            const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
            if (reaped == pid_) {
                pid_ = -1;
                return status;
            }
            if ((reaped < 0 && errno != EINTR) || Clock::now() >= until) {
                return std::nullopt;
            }
            const timespec pause{0, 2'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }

    // Kills it (it may already have ended) and waits for it, ignoring its status.
    void stop() noexcept {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_;
};

// Splits the server's output into lines and keeps the tools/call answer, line feed included: the
// second line in the minimal exchange, the line whose "id" is 1 in the standard one.
class AnswerReader {
public:
    AnswerReader(std::size_t limit, McpHandshake handshake)
        : limit_(limit), handshake_(handshake) {}

    // Returns true once the answer line is complete.
    bool feed(std::string_view bytes) {
        while (!bytes.empty() && !done_) {
            const auto newline = bytes.find('\n');
            const auto take = newline == std::string_view::npos ? bytes.size() : newline + 1;
            // The minimal exchange discards its first line unread.
            if (handshake_ == McpHandshake::Standard || lines_ > 0) {
                if (take > limit_ - line_.size()) {
                    throw ToolError(std::string("Answer from ") + kServerName + " exceeds " +
                                    std::to_string(limit_) + " bytes");
                }
                line_.append(bytes.substr(0, take));
            }
            bytes.remove_prefix(take);
            if (newline != std::string_view::npos) {
                complete_line();
            }
        }
        return done_;
    }

    // At the end of the output: true when an unfinished last line is the answer.
    bool finish() {
        if (!done_ && !line_.empty()) {
            complete_line();
        }
        return done_;
    }

    std::string take_line() { return std::move(line_); }

private:
    void complete_line() {
        ++lines_;
        if (handshake_ == McpHandshake::Minimal) {
            done_ = lines_ >= 2;
        } else if (is_call_answer(line_)) {
            done_ = true;
        } else {
            line_.clear();
        }
    }

    std::size_t limit_;
    McpHandshake handshake_;
    std::size_t lines_ = 0;
    bool done_ = false;
    std::string line_;
};

// Keeps the last bytes of the server's standard error.
void keep_tail(std::string& tail, std::string_view bytes) {
    tail.append(bytes);
    if (tail.size() > 2 * kStderrTailBytes) {
        tail.erase(0, tail.size() - kStderrTailBytes);
    }
}

// Starts the server with all three streams piped, writes `requests` and returns the tools/call
// answer line. The minimal exchange closes the server's input after the requests; the standard
// one keeps it open until the answer has arrived. Standard error is read along the way, so that
// the server can never stall on it, and only its tail is kept for a failure report.
std::string exchange_with_server(const fs::path& program,
                                 const fs::path& database,
                                 std::string_view requests,
                                 McpHandshake handshake,
                                 const KesmalLimits& limits) {
    const auto spawn_failure = [&](const std::error_code& error) {
        return ToolError::wrap("Failed to spawn " + program.string(), error);
    };
    auto input = make_pipe();
    if (!input) {
        throw spawn_failure(input.error());
    }
    auto output = make_pipe();
    if (!output) {
        throw spawn_failure(output.error());
    }
    auto errors = make_pipe();
    if (!errors) {
        throw spawn_failure(errors.error());
    }
    common::SpawnFileActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), input->read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), output->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), errors->write.get(), STDERR_FILENO);
    std::vector<std::string> argv_strings{program.string(), "--db", database.string()};
    auto argv = common::make_argv(argv_strings);
    common::SpawnAttributes attributes;
    pid_t pid = 0;
    // By path only: the server is never looked up on PATH.
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (spawned != 0) {
        throw spawn_failure({spawned, std::system_category()});
    }
    ServerProcess server(pid);
    input->read.reset();
    output->write.reset();
    errors->write.reset();
    Fd to_server = std::move(input->write);
    Fd from_server = std::move(output->read);
    Fd server_log = std::move(errors->read);
    ::fcntl(to_server.get(), F_SETFL, ::fcntl(to_server.get(), F_GETFL) | O_NONBLOCK);

    AnswerReader reader(limits.max_answer_bytes, handshake);
    bool answered = false;
    bool output_ended = false;
    std::size_t written = 0;
    std::string stderr_tail;
    char buffer[kReadBufferBytes];
    const auto deadline = Clock::now() + limits.timeout;
    common::progress::Wait waiting(std::string("the answer of ") + kServerName);
    const auto all_written = [&] { return written == requests.size(); };
    while (!all_written() || !answered) {
        pollfd fds[3];
        nfds_t count = 0;
        int input_slot = -1;
        int output_slot = -1;
        int log_slot = -1;
        if (to_server && !all_written()) {
            input_slot = static_cast<int>(count);
            fds[count++] = {to_server.get(), POLLOUT, 0};
        }
        if (!answered) {
            output_slot = static_cast<int>(count);
            fds[count++] = {from_server.get(), POLLIN, 0};
        }
        if (server_log) {
            log_slot = static_cast<int>(count);
            fds[count++] = {server_log.get(), POLLIN, 0};
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            throw ToolError(std::string(kServerName) + " did not answer within " +
                            describe(limits.timeout));
        }
        const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        waiting.tick();
        const int ready = ::poll(fds, count, waiting.poll_timeout(wait_ms));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw ToolError::wrap(std::string("Waiting for ") + kServerName, last_os_error());
        }
        if (input_slot >= 0 && fds[input_slot].revents != 0) {
            const auto n =
                ::write(to_server.get(), requests.data() + written, requests.size() - written);
            if (n >= 0) {
                written += static_cast<std::size_t>(n);
                if (all_written() && handshake == McpHandshake::Minimal) {
                    to_server.reset();
                }
            } else if (errno != EAGAIN && errno != EINTR) {
                // Typically EPIPE: the server closed its input before taking both requests.
                throw ToolError::from(last_os_error());
            }
        }
        if (output_slot >= 0 && fds[output_slot].revents != 0) {
            const auto n = ::read(from_server.get(), buffer, sizeof buffer);
            if (n > 0) {
                answered = reader.feed({buffer, static_cast<std::size_t>(n)});
            } else if (n == 0 || errno != EINTR) {
                // The end of the output, or a read failure: an unfinished line may still be the
                // answer; else the server is gone without answering.
                answered = reader.finish();
                output_ended = !answered;
            }
        }
        if (log_slot >= 0 && fds[log_slot].revents != 0) {
            const auto n = ::read(server_log.get(), buffer, sizeof buffer);
            if (n > 0) {
                keep_tail(stderr_tail, {buffer, static_cast<std::size_t>(n)});
            } else if (n == 0 || errno != EINTR) {
                server_log.reset();
            }
        }
        if (output_ended) {
            break;
        }
    }
    if (output_ended) {
        // Collect the rest of standard error and the exit status for the report.
        to_server.reset();
        const auto until = std::min(deadline, Clock::now() + kCrashGrace);
        while (server_log && Clock::now() < until) {
            pollfd fd{server_log.get(), POLLIN, 0};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            if (::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) {
                continue;
            }
            const auto n = ::read(server_log.get(), buffer, sizeof buffer);
            if (n > 0) {
                keep_tail(stderr_tail, {buffer, static_cast<std::size_t>(n)});
            } else if (n == 0 || errno != EINTR) {
                server_log.reset();
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(until - Clock::now(), Clock::duration::zero()));
        const auto status = server.wait_for_exit(left);
        throw closed_before_answer(status, stderr_tail);
    }
    if (to_server) {
        // The answer is in: the server sees the end of its input and may end by itself.
        to_server.reset();
        server.wait_for_exit(kExitGrace);
    }
    server.stop();
    return reader.take_line();
}

// Waits up to `timeout` for the child; an overrunning child is killed. True when it exited with
// status 0.
bool wait_for_success(pid_t pid, std::chrono::milliseconds timeout) {
    common::progress::Wait waiting("tavrin-send");
    int status = 0;
    const auto deadline = Clock::now() + timeout;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    while (true) {
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid) {
            break;
        }
        if (reaped < 0 && errno != EINTR) {
            status = -1;
            break;
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            status = -1;
            break;
        }
        if (pidfd >= 0) {
            pollfd fd{pidfd, POLLIN, 0};
            const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            waiting.tick();
            ::poll(&fd, 1, waiting.poll_timeout(wait_ms));
        } else {
            // Kernels without pidfd: poll the child every few milliseconds.
            const timespec pause{0, 5'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
    if (pidfd >= 0) {
        ::close(pidfd);
    }
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `tavrin-send IMAGE --caption CAPTION` with empty input and its output discarded. False
// when it cannot start, fails, or overruns the limit.
bool send_to_chat(const std::string& image,
                  const std::string& caption,
                  std::chrono::milliseconds timeout) {
    common::SpawnFileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A path that starts with '-' must not be read as an option of tavrin-send.
    const std::string image_argument = image.starts_with('-') ? "./" + image : image;
    std::vector<std::string> argv_strings{"tavrin-send", image_argument, "--caption", caption};
    auto argv = common::make_argv(argv_strings);
    common::SpawnAttributes attributes;
    pid_t pid = 0;
    if (::posix_spawnp(
            &pid, "tavrin-send", actions.get(), attributes.get(), argv.data(), environ) != 0) {
        return false;
    }
    return wait_for_success(pid, timeout);
}

// Only a regular file that is a PNG image is handed to the chat: the path comes from the
// server's answer, and anything else (a key, a database, a FIFO) must not be posted.
bool is_png_file(const std::string& path) {
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) {
        return false;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    char head[8];
    std::size_t got = 0;
    while (got < sizeof head) {
        const auto n = ::read(file.get(), head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return std::string_view(head, sizeof head) == kPngSignature;
}

void hand_off_page(const std::string& answer_text, std::ostream& out, const KesmalLimits& limits) {
    const auto page = common::parse_json(answer_text);
    if (!page) {
        return;
    }
    const std::string* image = text_member(*page, "rendered_png_path");
    if (image == nullptr) {
        image = text_member(*page, "rendered_png");
    }
    if (image == nullptr || !is_png_file(*image)) {
        return;
    }
    const auto caption = page_caption(*page);
    out.flush();
    if (!send_to_chat(*image, caption, limits.timeout)) {
        out << "[PNG_READY_FOR_CHAT]: " << *image << "\n[CAPTION]: " << caption << "\n";
    }
}

std::optional<timespec> modified_at(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return info.st_mtim;
}

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

} // namespace

KesmalLimits default_kesmal_limits() {
    return {common::mcp_timeout(), kMaxAnswerBytes};
}

std::string resolve_tool_name(const KesmalMcp& args, const JsonValue& payload) {
    if (args.action) {
        return *args.action;
    }
    if (const auto* action = text_member(payload, "action")) {
        return *action;
    }
    return "search_texts";
}

JsonValue resolve_tool_arguments(const KesmalMcp& args,
                                 std::string_view tool_name,
                                 const JsonValue& payload) {
    JsonValue arguments = JsonValue::object();
    const auto* from_payload = member(payload, "params");
    if (args.params) {
        arguments = parse_or_empty_object(*args.params);
    } else if (from_payload != nullptr && from_payload->is_string()) {
        arguments = parse_or_empty_object(from_payload->get_ref<const std::string&>());
    } else if (from_payload != nullptr && from_payload->is_object()) {
        arguments = *from_payload;
    }
    if (tool_name == kPageTool) {
        const auto* vision = member(arguments, "use_vision");
        if (vision != nullptr && vision->is_boolean() && vision->get<bool>()) {
            arguments["render_png"] = true;
        }
    }
    return arguments;
}

fs::path choose_server_program(const fs::path& home) {
    auto release = join(home, kReleaseBuild);
    auto debug = join(home, kDebugBuild);
    const auto release_time = modified_at(release);
    const auto debug_time = modified_at(debug);
    if (release_time && debug_time) {
        return later(*debug_time, *release_time) ? debug : release;
    }
    return release_time ? release : debug;
}

McpHandshake handshake_from_env() {
    const auto value = common::env_var("TAVRIN_MCP_HANDSHAKE");
    if (!value || common::trim(*value).empty() || *value == "standard") {
        return McpHandshake::Standard;
    }
    if (*value == "minimal") {
        return McpHandshake::Minimal;
    }
    throw ToolError("TAVRIN_MCP_HANDSHAKE must be \"standard\" or \"minimal\", not \"" +
                    common::terminal_safe(*value) + "\"");
}

std::string kesmal_request_lines(std::string_view tool_name,
                                 const JsonValue& arguments,
                                 McpHandshake handshake) {
    JsonValue initialize_params = {{"capabilities", JsonValue::object()}};
    if (handshake == McpHandshake::Standard) {
        initialize_params["protocolVersion"] = kMcpProtocolVersion;
        initialize_params["clientInfo"] = {{"name", "tavrin-tools"}, {"version", kClientVersion}};
    }
    JsonValue initialize = {
        {"id", 0},
        {"jsonrpc", "2.0"},
        {"method", "initialize"},
        {"params", std::move(initialize_params)},
    };
    JsonValue call = {
        {"id", 1},
        {"jsonrpc", "2.0"},
        {"method", "tools/call"},
        {"params", {{"arguments", arguments}, {"name", std::string(tool_name)}}},
    };
    std::string lines = common::to_json_compact(initialize) + "\n";
    if (handshake == McpHandshake::Standard) {
        const JsonValue initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
        lines += common::to_json_compact(initialized) + "\n";
    }
    return lines + common::to_json_compact(call) + "\n";
}

bool is_call_answer(std::string_view line) {
    if (common::trim(line).empty()) {
        return false;
    }
    const auto parsed = common::parse_json(line);
    if (!parsed) {
        return true;
    }
    const auto* id = member(*parsed, "id");
    return id != nullptr && id->is_number_integer() && id->get<std::int64_t>() == 1 &&
           member(*parsed, "method") == nullptr;
}

ToolError closed_before_answer(std::optional<int> wait_status, std::string_view stderr_tail) {
    std::vector<std::string> causes;
    if (!wait_status) {
        causes.emplace_back("the server was still running; it was stopped");
    } else if (WIFEXITED(*wait_status)) {
        causes.push_back("exit status " + std::to_string(WEXITSTATUS(*wait_status)));
    } else if (WIFSIGNALED(*wait_status)) {
        causes.push_back("killed by signal " + std::to_string(WTERMSIG(*wait_status)));
    }
    std::vector<std::string> lines;
    std::size_t end = stderr_tail.size();
    while (end > 0 && lines.size() < kStderrTailLines) {
        const auto start = stderr_tail.rfind('\n', end - 1);
        const auto from = start == std::string_view::npos ? 0 : start + 1;
        const auto safe = common::terminal_safe(stderr_tail.substr(from, end - from));
        const auto text = common::trim(safe);
        if (!text.empty()) {
            lines.emplace_back(common::take_chars(text, 300));
        }
        if (start == std::string_view::npos) {
            break;
        }
        end = start;
    }
    causes.insert(causes.end(), lines.rbegin(), lines.rend());
    return ToolError(std::string(kServerName) + " closed its output before answering",
                     std::move(causes));
}

KesmalReply interpret_answer(std::string_view line) {
    auto parsed = common::parse_json(line);
    if (!parsed) {
        return {"Failed parsing: " + as_utf8(parsed.error().message) + ", raw: " + as_utf8(line) +
                    "\n",
                std::nullopt};
    }
    const JsonValue& answer = *parsed;
    if (const auto* result = member(answer, "result")) {
        std::string text;
        const auto* content = member(*result, "content");
        if (content != nullptr && content->is_array() && !content->empty()) {
            if (const auto* first_text = text_member(content->front(), "text")) {
                text = *first_text;
            }
        }
        const auto* is_error = member(*result, "isError");
        const bool tool_error =
            is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
        return {text + "\n", text, tool_error};
    }
    if (const auto* error = member(answer, "error")) {
        return {"Error: " + common::to_json_compact(*error) + "\n", std::nullopt};
    }
    return {std::string(line) + "\n", std::nullopt};
}

std::string page_caption(const JsonValue& page) {
    std::string label = "?";
    if (const auto* number = member(page, "pdf_page")) {
        if (number->is_number_unsigned()) {
            label = std::to_string(number->get<std::uint64_t>());
        } else if (number->is_number_integer() && number->get<std::int64_t>() >= 0) {
            label = std::to_string(number->get<std::int64_t>());
        }
    }
    const auto* source = text_member(page, "local_pdf_path");
    const std::string_view source_path = source != nullptr ? *source : std::string_view();
    const auto source_id = common::setting(common::SettingId::DefaultSourceId).value;
    const std::string title = source_path.find(source_id) != std::string_view::npos
                                  ? common::setting(common::SettingId::DefaultSourceTitle).value
                                  : "";
    bool ocr = false;
    if (const auto* flag = member(page, "is_ocr_extracted");
        flag != nullptr && flag->is_boolean()) {
        ocr = flag->get<bool>();
    }
    std::string sha;
    if (const auto* hash = text_member(page, "content_sha256")) {
        sha = common::take_chars(*hash, 16);
    }
    return "📖 Стр. " + label + " — " + title + "\n🔍 Vision-анализ: " + (ocr ? "true" : "false") +
           " | SHA-256: " + sha + "...";
}

void run_kesmal_mcp(const KesmalMcp& args, std::ostream& out, const KesmalLimits& limits) {
    const auto payload = common::tool_input_payload(args.payload);
    const auto tool_name = resolve_tool_name(args, payload);
    const auto arguments = resolve_tool_arguments(args, tool_name, payload);
    const auto home = common::home_dir();
    const auto program = choose_server_program(home);
    const auto handshake = handshake_from_env();
    out.flush();
    const auto line = exchange_with_server(program,
                                           join(home, kDatabase),
                                           kesmal_request_lines(tool_name, arguments, handshake),
                                           handshake,
                                           limits);
    const auto reply = interpret_answer(line);
    out << reply.printed;
    if (reply.tool_error) {
        throw ToolError("The tool " + common::terminal_safe(tool_name) + " of " + kServerName +
                        " reported an error");
    }
    if (tool_name == kPageTool && reply.answer_text) {
        hand_off_page(*reply.answer_text, out, limits);
    }
}

void run_kesmal_mcp(const KesmalMcp& args, std::ostream& out) {
    run_kesmal_mcp(args, out, default_kesmal_limits());
}

} // namespace tavrin::peers
