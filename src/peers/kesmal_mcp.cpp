// kesmal-mcp: starts the document-search server, makes one initialize + tools/call exchange over
// its standard streams, prints the tool's answer, and hands rendered pages to the chat.
#include "peers/kesmal_mcp.hpp"

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/progress.hpp"
#include "common/result.hpp"
#include "common/settings.hpp"
#include "common/spawn.hpp"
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

// Splits the server's output into lines and keeps the second one, line feed included.
class AnswerReader {
public:
    explicit AnswerReader(std::size_t limit) : limit_(limit) {}

    // Returns true once the second line is complete.
    bool feed(std::string_view bytes) {
        while (!bytes.empty() && lines_ < 2) {
            const auto newline = bytes.find('\n');
            const auto take = newline == std::string_view::npos ? bytes.size() : newline + 1;
            if (lines_ == 1) {
                if (take > limit_ - line_.size()) {
                    throw ToolError(std::string("Answer from ") + kServerName + " exceeds " +
                                    std::to_string(limit_) + " bytes");
                }
                line_.append(bytes.substr(0, take));
            }
            bytes.remove_prefix(take);
            if (newline != std::string_view::npos) {
                ++lines_;
            }
        }
        return lines_ >= 2;
    }

    std::string take_line() { return std::move(line_); }

private:
    std::size_t limit_;
    std::size_t lines_ = 0;
    std::string line_;
};

// Starts the server with all three streams piped, writes `requests` and closes its input, and
// returns its second output line. Standard error is read and dropped along the way so that the
// server can never stall on it.
std::string exchange_with_server(const fs::path& program,
                                 const fs::path& database,
                                 std::string_view requests,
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

    AnswerReader reader(limits.max_answer_bytes);
    bool answered = false;
    std::size_t written = 0;
    char buffer[kReadBufferBytes];
    const auto deadline = Clock::now() + limits.timeout;
    common::progress::Wait waiting(std::string("the answer of ") + kServerName);
    while (to_server || !answered) {
        pollfd fds[3];
        nfds_t count = 0;
        int input_slot = -1;
        int output_slot = -1;
        int log_slot = -1;
        if (to_server) {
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
                if (written == requests.size()) {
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
                // The end of the output, or a read failure, leaves what was read so far.
                answered = true;
            }
        }
        if (log_slot >= 0 && fds[log_slot].revents != 0) {
            const auto n = ::read(server_log.get(), buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR)) {
                server_log.reset();
            }
        }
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

std::string kesmal_request_lines(std::string_view tool_name, const JsonValue& arguments) {
    JsonValue initialize = {
        {"id", 0},
        {"jsonrpc", "2.0"},
        {"method", "initialize"},
        {"params", {{"capabilities", JsonValue::object()}}},
    };
    JsonValue call = {
        {"id", 1},
        {"jsonrpc", "2.0"},
        {"method", "tools/call"},
        {"params", {{"arguments", arguments}, {"name", std::string(tool_name)}}},
    };
    return common::to_json_compact(initialize) + "\n" + common::to_json_compact(call) + "\n";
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
        return {text + "\n", text};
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
    out.flush();
    const auto line = exchange_with_server(
        program, join(home, kDatabase), kesmal_request_lines(tool_name, arguments), limits);
    const auto reply = interpret_answer(line);
    out << reply.printed;
    if (tool_name == kPageTool && reply.answer_text) {
        hand_off_page(*reply.answer_text, out, limits);
    }
}

void run_kesmal_mcp(const KesmalMcp& args, std::ostream& out) {
    run_kesmal_mcp(args, out, default_kesmal_limits());
}

} // namespace tavrin::peers
