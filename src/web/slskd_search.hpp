// slskd-search: searches Soulseek through slskd and ranks FLAC files.
#pragma once

#include "common/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::web {

struct SlskdSearch {
    std::string query;
    bool json = false; // the report with "schema_version" (it is one line of JSON either way)
};

inline constexpr std::string_view kSlskdBaseUrl = "http://127.0.0.1:5030";
inline constexpr std::string_view kExcludedUser = "quenthalvibromesk";
inline constexpr std::size_t kResultsShown = 10;

// The daemon's API key, sent as X-API-Key on every request when set and not blank.
inline constexpr const char* kSlskdApiKeyVariable = "SLSKD_API_KEY";

// Time limits of one search; run_slskd_search uses the defaults.
struct SlskdTiming {
    std::chrono::steady_clock::duration window = std::chrono::seconds{9};
    std::chrono::steady_clock::duration pause = std::chrono::milliseconds{1200};
    std::chrono::milliseconds request_timeout{10000};
    // The most the closing removal of the search may add to a run.
    std::chrono::steady_clock::duration cleanup_limit = std::chrono::seconds{2};
};

// Runs on the runtime as its top-level task; throws ToolError when the search cannot be created,
// or when none of its polls is answered (2xx with JSON): the last poll's failure is the cause.
// The API key comes from SLSKD_API_KEY.
boost::asio::awaitable<void> run_slskd_search(const SlskdSearch& args, std::ostream& out);

// The whole run against a daemon at `base_url` ("http://host:port") with explicit time limits and
// API key (nullopt: none). Within the window it polls the search's state and reads the responses
// once the search is complete (or as soon as the daemon publishes some while searching); when the
// window ends first it stops the search and reads what the daemon kept. The result is printed,
// then the search is deleted, best effort. `args` and `out` must outlive the coroutine.
boost::asio::awaitable<void> run_slskd_search_with(const SlskdSearch& args,
                                                   std::string base_url,
                                                   SlskdTiming timing,
                                                   std::optional<std::string> api_key,
                                                   std::ostream& out);

// The key to send: the variable's value, trimmed, when it holds a non-blank text.
std::optional<std::string> slskd_api_key(const std::optional<std::string>& value);

// One kept FLAC file with its unrounded sort keys and its output record.
struct Candidate {
    double speed_key = 0; // MiB per second
    double size_key = 0;  // MiB
    common::JsonValue record;
};

// The "id" string of the search creation answer; "" when it has none.
std::string search_id_of(const common::JsonValue& answer);

// True when a responses answer ends the polling: a non-empty array.
bool has_responses(const common::JsonValue& answer);

// True when a search state answer says the search has ended: "isComplete" true, or a "state"
// text naming Completed (the daemon lists flags, e.g. "Completed, TimedOut").
bool search_is_complete(const common::JsonValue& state);

// The FLAC files of all responses, in the order found; responses and files of the wrong shape and
// the excluded user are skipped.
std::vector<Candidate> collect_candidates(const common::JsonValue& responses);

// Faster peer first, then larger file; equal keys keep their order.
void rank_candidates(std::vector<Candidate>& candidates);

// The output line (compact JSON and a line feed) for ranked candidates.
std::string render_search_result(std::string_view query,
                                 std::string_view search_id,
                                 const std::vector<Candidate>& ranked,
                                 common::SchemaVersion version = common::SchemaVersion::Omitted);

} // namespace tavrin::web
