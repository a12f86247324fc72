// A loopback stand-in for the slskd daemon's search API, behaving as the daemon does:
//
// - every route needs the API key in X-API-Key (401 without it or with another one);
// - POST /api/v0/searches starts the one search (a new POST starts it afresh, same id);
// - responses arrive at scripted times; the search completes after `idle` without a new one
//   (a trickle never goes idle), or when it is stopped;
// - GET /api/v0/searches/{id} gives its state ("isComplete", "state");
// - GET /api/v0/searches/{id}/responses gives [] until the search is complete, unless
//   `publish_while_searching` is set, then every response that has arrived;
// - PUT /api/v0/searches/{id} stops it (complete at once, with what has arrived);
// - DELETE /api/v0/searches/{id} removes it (404 for it afterwards).
//
// It serves on its own threads (an HttpStub), so the code under test can run on the test thread.
#pragma once

#include "support/http_stub.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::testing {

struct SlskdStandInOptions {
    std::optional<std::string> api_key = std::string("standin-key"); // nullopt: no authentication
    std::string id = "6c1f0a1e-4a63-4b8e-9d3e-0f4b2c7d9a10";
    // Peer responses (JSON objects) and when each arrives, counted from the search's start.
    std::vector<std::pair<std::chrono::milliseconds, std::string>> responses;
    // Silence after the last arrival (or the start) that completes the search.
    std::chrono::milliseconds idle{1000};
    // Take the idle time from the creation request's "searchTimeout" (milliseconds), as the
    // daemon does; `idle` when the request has none.
    bool idle_from_request = false;
    // When set, a new response arrives every period, from the start: the search never goes idle.
    std::optional<std::chrono::milliseconds> trickle;
    bool publish_while_searching = false;
};

class SlskdStandIn {
public:
    using Clock = std::chrono::steady_clock;

    explicit SlskdStandIn(SlskdStandInOptions options, std::uint16_t port = 0);

    HttpStub& stub() { return stub_; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    // The id percent-encoded as one path segment, as it appears in request paths.
    std::string id_segment() const;

    // What the client did, as the daemon saw it.
    struct Seen {
        std::size_t creations = 0;
        std::size_t state_polls = 0;
        std::size_t response_reads = 0;       // any GET of the responses
        std::size_t reads_after_complete = 0; // GETs of the responses once complete
        std::size_t unauthorised = 0;
        bool stopped = false;
        bool deleted = false;
        std::string search_body; // the last creation request's body
        std::optional<Clock::time_point> created;
        std::optional<Clock::time_point> completed; // when the search completed (idle or stop)
    };
    Seen seen() const;

    // The trickle's n-th response (from 0): one FLAC file, faster peers later.
    static std::string trickle_response(std::size_t n);

private:
    struct State;

    SlskdStandInOptions options_;
    std::shared_ptr<State> state_;
    HttpStub stub_;
};

} // namespace tavrin::testing
