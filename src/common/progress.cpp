// The status line: which waits are pending, and drawing and erasing the line on standard error.
#include "common/progress.hpp"

#include "common/text.hpp"

#include <boost/asio/steady_timer.hpp>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tavrin::common::progress {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Keeps the pending waits in one process-wide state and shows the oldest as a single line that is
// overwritten in place. begin() decides whether anything is shown; after that a Wait adds an entry
// when constructed and removes it when destroyed. redraw() picks the text, and show() writes it
// only when it differs from what is on the terminal. Redraws come from a Ticker's timer in
// asynchronous code and from tick() in blocking loops.
constexpr auto kShowAfter = std::chrono::seconds{1};
// Also the longest time-out poll_timeout() gives a shown wait, so blocking loops redraw at the
// same pace as the timer.
constexpr auto kRedrawEvery = std::chrono::milliseconds{250};

struct Pending {
    std::uint64_t id;
    std::string what;
    Clock::time_point start;
};

// The state of the one line of this process (one thread: no locking).
struct Line {
    bool active = false;
    std::string label;
    std::size_t columns = 80;
    std::vector<Pending> pending; // oldest first
    // Starts at 1 because a Wait holds 0 when it was never registered.
    std::uint64_t next_id = 1;
    std::string shown; // the text on the terminal now, "" when none
};

Line& line() {
    static Line state;
    return state;
}

// The width of what may be on the terminal now, for the interrupt handler: it can read nothing
// else safely. While a redraw is being written it holds the wider of the old and the new text.
std::atomic<std::size_t> shown_width{0};
static_assert(std::atomic<std::size_t>::is_always_lock_free);

// Writes without allocating or retrying on a full terminal: usable from a signal handler.
void write_raw(const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const auto n = ::write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Ctrl-C (or a plain kill) while the line shows: erase it, then die of the same signal with its
// default action, so that the shell sees an interrupted program (status 128 + N) and a script
// running the tool stops too.
void erase_and_reraise(int signal_number) {
    const int saved_errno = errno;
    if (auto width = shown_width.load(); width > 0) {
        static constexpr char kBlanks[] = "                                                     "
                                          "                           ";
        write_raw("\r", 1);
        while (width > 0) {
            const auto n = std::min(width, sizeof kBlanks - 1);
            write_raw(kBlanks, n);
            width -= n;
        }
        write_raw("\r", 1);
        shown_width.store(0);
    }
    errno = saved_errno;
    // SA_RESETHAND restored the default action; the signal is blocked until this handler returns
    // and is then delivered again.
    ::raise(signal_number);
}

// Erases the line before the process ends on these signals, unless the signal was ignored when
// the program started (a shell's background job): that choice stays.
void catch_ending_signals() {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        struct sigaction old {};
        if (::sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = erase_and_reraise;
        action.sa_flags = SA_RESETHAND;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(signal_number, &action, nullptr);
    }
}

void show(const std::string& text) {
    auto& state = line();
    if (text == state.shown) {
        return;
    }
    std::string bytes = "\r" + text;
    const auto old_width = char_count(state.shown);
    const auto new_width = char_count(text);
    if (old_width > new_width) {
        bytes.append(old_width - new_width, ' ');
        bytes += "\r" + text;
    }
    if (text.empty()) {
        bytes += "\r";
    }
    state.shown = text;
    shown_width.store(std::max(old_width, new_width));
    write_raw(bytes.data(), bytes.size());
    shown_width.store(new_width);
}

void redraw() {
    auto& state = line();
    if (!state.active) {
        return;
    }
    if (state.pending.empty()) {
        show("");
        return;
    }
    // add() appends with the current time and removal keeps the order, so the front entry has
    // waited longest.
    const auto& oldest = state.pending.front();
    const auto elapsed = Clock::now() - oldest.start;
    if (elapsed < kShowAfter) {
        show("");
        return;
    }
    show(render_line(state.label, oldest.what, elapsed, state.pending.size() - 1, state.columns));
}

std::uint64_t add(std::string what) {
    auto& state = line();
    const auto id = state.next_id++;
    state.pending.push_back({id, std::move(what), Clock::now()});
    return id;
}

void remove(std::uint64_t id) {
    auto& state = line();
    std::erase_if(state.pending, [id](const Pending& p) { return p.id == id; });
    redraw();
}

} // namespace

// Redraws from a timer while its wait lasts; the flag tells a late completion that the wait and
// its timer are gone.
struct Wait::Ticker {
    explicit Ticker(const asio::any_io_executor& executor)
        : timer(executor), alive(std::make_shared<bool>(true)) {}
    ~Ticker() { *alive = false; }

    void arm() {
        timer.expires_after(kRedrawEvery);
        timer.async_wait([this, flag = alive](const boost::system::error_code& error) {
            // Destroying the timer cancels its wait, but a completion already queued can still
            // arrive without an error. The handler's own copy keeps the flag alive, so it must be
            // tested before anything is reached through this.
            if (error || !*flag) {
                return;
            }
            redraw();
            arm();
        });
    }

    asio::steady_timer timer;
    std::shared_ptr<bool> alive;
};

void begin(std::string label) {
    auto& state = line();
    const char* term = std::getenv("TERM");
    state.active =
        ::isatty(STDERR_FILENO) == 1 && !(term != nullptr && std::strcmp(term, "dumb") == 0);
    state.label = std::move(label);
    winsize size{};
    if (state.active && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        state.columns = size.ws_col;
    }
    if (state.active) {
        catch_ending_signals();
    }
}

void end() {
    clear_line();
    line().active = false;
}

bool active() noexcept {
    return line().active;
}

void clear_line() {
    if (!line().shown.empty()) {
        show("");
    }
}

std::string render_line(const std::string& label,
                        const std::string& what,
                        Clock::duration elapsed,
                        std::size_t more,
                        std::size_t columns) {
    // Rounds down, so 1999 ms reads as 1 s and most timer redraws find the text unchanged.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    std::string text = label + ": waiting for " + what + " (" + std::to_string(seconds) + " s)";
    if (more > 0) {
        text += ", " + std::to_string(more) + " more";
    }
    // One column stays free so that the line does not wrap, which a carriage return could not
    // undo: 80 columns allow 79 characters, and a width of 0 or 1 allows 1.
    const std::size_t limit = columns > 1 ? columns - 1 : 1;
    if (char_count(text) > limit) {
        text = std::string(take_chars(text, limit));
    }
    return text;
}

Wait::Wait(std::string what) {
    if (active()) {
        id_ = add(std::move(what));
    }
}

Wait::Wait(const asio::any_io_executor& executor, std::string what) {
    if (active()) {
        id_ = add(std::move(what));
        ticker_ = std::make_unique<Ticker>(executor);
        ticker_->arm();
    }
}

Wait::~Wait() {
    // The timer goes first, so this wait schedules no redraw after its entry is removed.
    ticker_.reset();
    if (id_ != 0) {
        remove(id_);
    }
}

int Wait::poll_timeout(std::int64_t wait_ms) const noexcept {
    const std::int64_t cap =
        id_ != 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(kRedrawEvery).count()
                 : std::int64_t{INT_MAX};
    // Time that has run out gives 0, so poll returns at once. With 10000 ms left, a registered
    // wait gives 250 and an unregistered one 10000.
    return static_cast<int>(std::clamp<std::int64_t>(wait_ms, 0, cap));
}

void Wait::tick() {
    if (id_ != 0) {
        redraw();
    }
}

} // namespace tavrin::common::progress
