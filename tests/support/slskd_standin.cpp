// The slskd stand-in: one search at a time, its timeline computed from the scripted arrivals.
#include "support/slskd_standin.hpp"

#include "common/http.hpp"
#include "common/json.hpp"

#include <algorithm>

namespace tavrin::testing {

// Simulates a search daemon whose progress is computed on demand: no timer runs, and each request
// works out from the clock what has arrived by then. The constructor registers handlers on the
// HttpStub that share this state, and the timeline lambda derives arrivals and completion from the
// creation time, the script and any stop. Handlers run on stub threads, so they and seen() take
// the mutex before touching the state. A POST must come first; until then, and after a DELETE, the
// search routes answer 404.
struct SlskdStandIn::State {
    std::mutex mutex;
    Seen seen;
    std::chrono::milliseconds idle{0};
    bool exists = false;
    // Set only by a stop that came before completion, which is how a cancelled search is told from
    // one that went idle.
    std::optional<Clock::time_point> stopped_at;
};

namespace {

using Clock = SlskdStandIn::Clock;
using std::chrono::milliseconds;

StubReply json_reply(int status, std::string body) {
    return StubReply::json(status, std::move(body));
}

} // namespace

// For n = 2 this gives peer2 with speed 3000 and size 3145728. The doubled backslashes are JSON
// escapes, so the parsed file name has single ones.
std::string SlskdStandIn::trickle_response(std::size_t n) {
    const auto number = std::to_string(n);
    return R"({"username":"peer)" + number + R"(","uploadSpeed":)" +
           std::to_string(1000 * (n + 1)) +
           R"(,"fileCount":1,"files":[{"filename":"Music\\Trickle\\)" + number +
           R"(.flac","size":)" + std::to_string(1048576 * (n + 1)) +
           R"(,"bitDepth":16,"sampleRate":44100,"length":200}]})";
}

SlskdStandIn::SlskdStandIn(SlskdStandInOptions options, std::uint16_t port)
    : options_(std::move(options)), state_(std::make_shared<State>()), stub_(port) {
    // The handlers hold shared copies of the options and state instead of `this`, so they do not
    // depend on this object's address.
    const auto options_ptr = std::make_shared<const SlskdStandInOptions>(options_);
    const auto state = state_;

    // The responses that have arrived by `at`, and whether the search is complete then; the
    // caller holds the lock.
    const auto timeline = [options_ptr, state](Clock::time_point at) {
        const auto& o = *options_ptr;
        // Safe to dereference because callers check `exists` first, and creation sets both.
        const auto start = *state->seen.created;
        // A stop freezes the arrivals: later reads see only what had come by then.
        const auto horizon = state->stopped_at ? std::min(at, *state->stopped_at) : at;
        std::vector<std::string> arrived;
        std::optional<Clock::time_point> complete_at = state->stopped_at;
        if (o.trickle) {
            // The floor of 1 ms avoids dividing by zero. The division truncates: with a 200 ms
            // period, 500 ms after the start 2 responses have arrived, the first of them at 200
            // ms.
            const auto period = std::max(*o.trickle, milliseconds{1});
            const auto count = static_cast<std::size_t>((horizon - start) / period);
            for (std::size_t i = 0; i < count; ++i) {
                arrived.push_back(trickle_response(i));
            }
        } else {
            auto last = start;
            for (const auto& [offset, response] : o.responses) {
                if (start + offset <= horizon) {
                    arrived.push_back(response);
                }
                // Counts scripted responses still to come, so a long gap between two does not
                // complete the search. Arrivals at 100 ms and 5000 ms with 1000 ms idle complete
                // it at 6000 ms.
                last = std::max(last, start + offset);
            }
            const auto idle_end = last + state->idle;
            // The earlier of stop and idle end wins; a trickle has no idle end, so only a stop
            // completes it.
            if (!complete_at || idle_end < *complete_at) {
                complete_at = idle_end;
            }
        }
        const bool complete = complete_at && *complete_at <= at;
        // Records the computed moment, not the time of the request that noticed it, and only once
        // per search.
        if (complete && !state->seen.completed) {
            state->seen.completed = *complete_at;
        }
        return std::pair{arrived, complete};
    };
    const auto authorised = [options_ptr, state](const RecordedRequest& request) {
        if (!options_ptr->api_key) {
            return true;
        }
        // A missing header is nullopt and never equals a set key. The counter below relies on the
        // handler already holding the lock.
        if (request.header("x-api-key") == options_ptr->api_key) {
            return true;
        }
        ++state->seen.unauthorised;
        return false;
    };
    const auto unauthorised = [] {
        StubReply reply;
        reply.status = 401;
        return reply;
    };
    const std::string searches = "/api/v0/searches";
    const std::string search = searches + "/" + common::url_path_segment(options_.id);

    stub_.route("POST", searches, [=](const RecordedRequest& request) {
        std::lock_guard lock(state->mutex);
        if (!authorised(request)) {
            return unauthorised();
        }
        ++state->seen.creations;
        state->seen.search_body = request.body;
        state->idle = options_ptr->idle;
        if (options_ptr->idle_from_request) {
            const auto body = common::parse_json(request.body);
            // A body that is not an object, or a negative or non-numeric value, leaves the
            // configured idle time in place.
            if (body && body->is_object() && body->contains("searchTimeout") &&
                (*body)["searchTimeout"].is_number_unsigned()) {
                state->idle = milliseconds{(*body)["searchTimeout"].get<std::int64_t>()};
            }
        }
        // Restarts the per-search fields, while the request counters keep adding up across
        // searches.
        state->seen.created = Clock::now();
        state->seen.completed.reset();
        state->seen.stopped = false;
        state->seen.deleted = false;
        state->stopped_at.reset();
        state->exists = true;
        return json_reply(200,
                          R"({"id":")" + options_ptr->id +
                              R"(","isComplete":false,"state":"InProgress",)"
                              R"("responseCount":0,"fileCount":0})");
    });
    stub_.route("GET", search, [=](const RecordedRequest& request) {
        std::lock_guard lock(state->mutex);
        if (!authorised(request)) {
            return unauthorised();
        }
        if (!state->exists) {
            return StubReply::text(404, "", "text/plain");
        }
        ++state->seen.state_polls;
        const auto [arrived, complete] = timeline(Clock::now());
        // A search that went idle before the PUT stays "TimedOut", because stopped_at is then left
        // empty.
        const std::string flags = !complete           ? "InProgress"
                                  : state->stopped_at ? "Completed, Cancelled"
                                                      : "Completed, TimedOut";
        return json_reply(200,
                          R"({"id":")" + options_ptr->id + R"(","isComplete":)" +
                              (complete ? "true" : "false") + R"(,"state":")" + flags +
                              R"(","responseCount":)" + std::to_string(arrived.size()) + "}");
    });
    stub_.route("GET", search + "/responses", [=](const RecordedRequest& request) {
        std::lock_guard lock(state->mutex);
        if (!authorised(request)) {
            return unauthorised();
        }
        if (!state->exists) {
            return StubReply::text(404, "", "text/plain");
        }
        ++state->seen.response_reads;
        const auto [arrived, complete] = timeline(Clock::now());
        if (complete) {
            ++state->seen.reads_after_complete;
        }
        std::string body = "[";
        // Before completion the array stays empty by default, even though the state route already
        // counts the arrivals.
        if (complete || options_ptr->publish_while_searching) {
            for (std::size_t i = 0; i < arrived.size(); ++i) {
                body += (i == 0 ? "" : ",") + arrived[i];
            }
        }
        return json_reply(200, body + "]");
    });
    stub_.route("PUT", search, [=](const RecordedRequest& request) {
        std::lock_guard lock(state->mutex);
        if (!authorised(request)) {
            return unauthorised();
        }
        if (!state->exists) {
            return StubReply::text(404, "", "text/plain");
        }
        // Notes the request even when the search had already completed.
        state->seen.stopped = true;
        const auto now = Clock::now();
        const auto [arrived, complete] = timeline(now);
        if (!complete) {
            state->stopped_at = now;
            // Run again for its side effect: with stopped_at set to now, it records the completion
            // time.
            timeline(now);
        }
        StubReply reply;
        reply.status = 200;
        return reply;
    });
    stub_.route("DELETE", search, [=](const RecordedRequest& request) {
        std::lock_guard lock(state->mutex);
        if (!authorised(request)) {
            return unauthorised();
        }
        if (!state->exists) {
            return StubReply::text(404, "", "text/plain");
        }
        // Only the search goes; the record in `seen` stays readable, and a new POST brings the
        // same id back.
        state->exists = false;
        state->seen.deleted = true;
        StubReply reply;
        reply.status = 204;
        return reply;
    });
}

std::string SlskdStandIn::base_url() const {
    return "http://127.0.0.1:" + std::to_string(stub_.port());
}

std::string SlskdStandIn::id_segment() const {
    return common::url_path_segment(options_.id);
}

// Returns a copy, as stub threads may go on changing the original. `completed` is filled in only
// when a request evaluates the timeline, so it stays empty if none came after the search ended.
SlskdStandIn::Seen SlskdStandIn::seen() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
}

} // namespace tavrin::testing
