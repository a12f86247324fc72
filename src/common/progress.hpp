// One self-erasing status line on standard error while the run waits for something slow, for an
// operator watching a terminal. When standard error is not a terminal (an agent, a pipe, a file)
// or TERM is "dumb", nothing here writes anything or arms any timer.
//
// A wait is announced by a Wait object that lives as long as the wait. The line appears once the
// oldest pending wait has lasted a second and shows what it waits for and for how long; it is
// erased when the last wait ends. Asynchronous code passes its executor and a timer redraws the
// line; blocking loops call tick() whenever they wake.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tavrin::common::progress {

// Starts showing waits for this run, labelled with `label` (the subcommand), when standard error
// is a terminal and TERM is not "dumb". Without this call nothing is ever shown. When active, it
// also catches SIGINT and SIGTERM (unless ignored): the line is erased and the process then ends
// of the signal as it would have without the handler (status 130 for Ctrl-C).
void begin(std::string label);
// Erases the line, if shown, and stops showing waits.
void end();
// True between begin() and end() when lines may be shown.
bool active() noexcept;
// Erases the line, if shown, so that other output starts at the beginning of a clean line. The
// next tick draws it again.
void clear_line();

// The line for the oldest pending wait: "<label>: waiting for <what> (<seconds> s)" and, when
// more waits are pending, ", N more". Cut to `columns` - 1 characters.
std::string render_line(const std::string& label,
                        const std::string& what,
                        std::chrono::steady_clock::duration elapsed,
                        std::size_t more,
                        std::size_t columns);

class Wait {
public:
    // A wait in blocking code: call tick() each time the loop wakes (at least every second).
    explicit Wait(std::string what);
    // A wait in asynchronous code: a timer on `executor` redraws the line while it lasts.
    Wait(const boost::asio::any_io_executor& executor, std::string what);
    ~Wait();
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

    // Redraws the line when its text has changed.
    void tick();
    // The poll(2) time-out for a blocking loop that has `wait_ms` left: shortened while waits are
    // shown so that the loop wakes to tick, and capped to what poll takes.
    int poll_timeout(std::int64_t wait_ms) const noexcept;

private:
    struct Ticker;
    std::uint64_t id_ = 0;
    std::unique_ptr<Ticker> ticker_;
};

} // namespace tavrin::common::progress
