// slskd-search: starts a Soulseek search through slskd, polls for responses and ranks FLAC files.
#include "web/slskd_search.hpp"

#include "common/environment.hpp"
#include "common/error.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/progress.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"
#include "common/verdict.hpp"
#include "common/wait_limit.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavrin::web {

namespace {

using common::JsonValue;

constexpr double kMebibyte = 1048576.0;

double number_or_zero(const JsonValue& object, const char* name) {
    const auto* value = common::json_member(object, name);
    return value && value->is_number() ? value->get<double>() : 0.0;
}

std::string string_or_empty(const JsonValue& object, const char* name) {
    return common::json_string_or(object, name, "");
}

bool is_flac_name(std::string_view name) {
    constexpr std::string_view kSuffix = ".flac";
    return name.size() >= kSuffix.size() && common::ascii_lower(name).ends_with(kSuffix);
}

std::string last_component(const std::string& path) {
    const auto slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Halves away from zero; null when the result is not finite.
JsonValue rounded(double value, double scale) {
    const double result = std::round(value * scale) / scale;
    if (!std::isfinite(result)) {
        return nullptr;
    }
    return result;
}

// The answer of a GET as JSON, or why there is none: no answer, a status other than 2xx (an
// error page is not the daemon's data), or a body that is not JSON.
boost::asio::awaitable<common::Result<JsonValue, common::HttpError>>
get_json(common::HttpClient client, std::string url, common::HttpHeaders headers) {
    auto response =
        co_await common::http_get(std::move(client), std::move(url), std::move(headers));
    if (!response) {
        co_return common::unexpected(std::move(response.error()));
    }
    auto checked = common::require_success_status(std::move(*response));
    if (!checked) {
        co_return common::unexpected(std::move(checked.error()));
    }
    auto json = co_await common::read_json(std::move(*checked));
    if (!json) {
        co_return common::unexpected(std::move(json.error()));
    }
    co_return std::move(*json);
}

// Whether any poll of a search's responses was answered, and the last failure.
struct PollRecord {
    bool answered = false;
    std::optional<common::HttpError> last_failure;
};

// get_json that notes its outcome in `record`, which must outlive the call.
boost::asio::awaitable<std::optional<JsonValue>> poll_json(common::HttpClient client,
                                                           std::string url,
                                                           common::HttpHeaders headers,
                                                           PollRecord& record) {
    auto json = co_await get_json(std::move(client), std::move(url), std::move(headers));
    if (!json) {
        record.last_failure = std::move(json.error());
        co_return std::nullopt;
    }
    record.answered = true;
    co_return std::move(*json);
}

// Sends a body-less request and ignores its outcome.
boost::asio::awaitable<void> send_quietly(common::HttpClient client,
                                          std::string method,
                                          std::string url,
                                          common::HttpHeaders headers) {
    auto response = co_await common::http_request(
        std::move(client), std::move(method), std::move(url), std::move(headers));
    if (response) {
        // Read to the end, so that the connection can serve the next request.
        co_await common::read_text(std::move(*response));
    }
}

// Searches are not pruned by the daemon: removes this one, best effort and silently, within a
// short limit of its own.
boost::asio::awaitable<void> remove_search(common::HttpClient client,
                                           bool has_id,
                                           std::string search_url,
                                           common::HttpHeaders headers,
                                           SlskdTiming timing) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!has_id) {
        co_return;
    }
    boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor);
    limit.expires_after(timing.cleanup_limit);
    co_await (
        send_quietly(std::move(client), "DELETE", std::move(search_url), std::move(headers)) ||
        limit.async_wait(boost::asio::use_awaitable));
}

// A refused search creation: the daemon wants an API key, or did not take the one given.
common::ToolError authentication_error(const common::HttpError& refusal, bool key_given) {
    std::vector<std::string> causes{refusal.display_text()};
    causes.insert(causes.end(), refusal.causes().begin(), refusal.causes().end());
    std::string message =
        key_given ? std::string("slskd did not accept the API key in ") + kSlskdApiKeyVariable +
                        ": check that it is one of the keys configured in the daemon"
                  : std::string("slskd requires authentication: set ") + kSlskdApiKeyVariable +
                        " to one of the API keys configured in the daemon";
    return common::ToolError(std::move(message), std::move(causes));
}

} // namespace

std::string search_id_of(const JsonValue& answer) {
    return answer.is_object() ? string_or_empty(answer, "id") : std::string();
}

bool has_responses(const JsonValue& answer) {
    return answer.is_array() && !answer.empty();
}

bool search_is_complete(const JsonValue& state) {
    if (!state.is_object()) {
        return false;
    }
    const auto* complete = common::json_member(state, "isComplete");
    if (complete && complete->is_boolean() && complete->get<bool>()) {
        return true;
    }
    return string_or_empty(state, "state").find("Completed") != std::string::npos;
}

std::optional<std::string> slskd_api_key(const std::optional<std::string>& value) {
    return common::non_blank(value);
}

std::vector<Candidate> collect_candidates(const JsonValue& responses) {
    std::vector<Candidate> candidates;
    if (!responses.is_array()) {
        return candidates;
    }
    for (const auto& response : responses) {
        if (!response.is_object()) {
            continue;
        }
        const std::string username = string_or_empty(response, "username");
        if (common::ascii_lower(username) == kExcludedUser) {
            continue;
        }
        const double speed_key = number_or_zero(response, "uploadSpeed") / kMebibyte;
        const auto* files = common::json_member(response, "files");
        if (!files || !files->is_array()) {
            continue;
        }
        for (const auto& file : *files) {
            if (!file.is_object()) {
                continue;
            }
            const std::string full_path = string_or_empty(file, "filename");
            if (!is_flac_name(full_path)) {
                continue;
            }
            const double size_key = number_or_zero(file, "size") / kMebibyte;
            const auto* bit_rate = common::json_member(file, "bitRate");
            const std::uint64_t bitrate =
                bit_rate && bit_rate->is_number_unsigned() ? bit_rate->get<std::uint64_t>() : 0;

            JsonValue record = JsonValue::object();
            record["bitrate"] = bitrate;
            // Lossless answers describe themselves by these rather than by a bit rate.
            for (const char* name : {"bitDepth", "sampleRate", "length"}) {
                const auto* value = common::json_member(file, name);
                if (value && value->is_number_unsigned()) {
                    record[name] = value->get<std::uint64_t>();
                }
            }
            record["filename"] = last_component(full_path);
            record["full_path"] = full_path;
            record["size_mb"] = rounded(size_key, 10.0);
            record["speed_mb_s"] = rounded(speed_key, 100.0);
            record["username"] = username;
            candidates.push_back(Candidate{speed_key, size_key, std::move(record)});
        }
    }
    return candidates;
}

void rank_candidates(std::vector<Candidate>& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        if (a.speed_key != b.speed_key) {
            return a.speed_key > b.speed_key;
        }
        return a.size_key > b.size_key;
    });
}

std::string render_search_result(std::string_view query,
                                 std::string_view search_id,
                                 const std::vector<Candidate>& ranked,
                                 common::SchemaVersion version) {
    JsonValue top = JsonValue::array();
    for (std::size_t i = 0; i < ranked.size() && i < kResultsShown; ++i) {
        top.push_back(ranked[i].record);
    }
    JsonValue output = JsonValue::object();
    output["query"] = std::string(query);
    output["search_id"] = std::string(search_id);
    output["top_results"] = std::move(top);
    output["total_flac"] = static_cast<std::uint64_t>(ranked.size());
    return common::json_report_line(std::move(output), version);
}

boost::asio::awaitable<void> run_slskd_search_with(const SlskdSearch& args,
                                                   std::string base_url,
                                                   SlskdTiming timing,
                                                   std::optional<std::string> api_key,
                                                   std::ostream& out) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto client = common::value_or_throw(common::make_http_client(timing.request_timeout));
    // The key goes on every request and nowhere else: never into a text this program shows.
    common::HttpHeaders headers;
    if (api_key) {
        headers.emplace_back("X-API-Key", *api_key);
    }
    const std::string searches_url = base_url + "/api/v0/searches";
    JsonValue request = JsonValue::object();
    request["searchText"] = args.query;
    request["searchTimeout"] = std::uint64_t{4000};
    auto posted = common::value_or_throw(
        co_await common::http_post_json(client, searches_url, std::move(request), headers));
    auto accepted = common::require_success_status(std::move(posted));
    if (!accepted) {
        const auto status = accepted.error().status();
        if (status == 401 || status == 403) {
            throw authentication_error(accepted.error(), api_key.has_value());
        }
        throw accepted.error().to_tool_error();
    }
    const auto answer = common::value_or_throw(co_await common::read_json(std::move(*accepted)));
    const std::string search_id = search_id_of(answer);

    // The id is the daemon's text: it goes into paths as one encoded segment, whatever it holds.
    // Without an id there is no search to ask about, stop or delete; only the responses path is
    // polled.
    const std::string search_url = searches_url + "/" + common::url_path_segment(search_id);
    const std::string responses_url = search_url + "/responses";
    const bool has_id = !search_id.empty();

    // The window runs from the moment the id is known. The deadline is checked before each pause,
    // never after it, so a poll that starts late is still made and its answer still used.
    const auto deadline = std::chrono::steady_clock::now() + timing.window;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    const common::progress::Wait waiting(pause.get_executor(), "search results from slskd");
    std::optional<JsonValue> responses;
    // A failed poll of the responses among answered ones is a passing hiccup; when none is
    // answered, "nothing found" would be a guess, so the last failure is reported instead.
    PollRecord record;
    const auto poll = [&](const std::string& url) {
        return poll_json(client, url, headers, record);
    };
    while (std::chrono::steady_clock::now() < deadline) {
        pause.expires_after(timing.pause);
        co_await pause.async_wait(boost::asio::use_awaitable);
        if (has_id) {
            const auto state = co_await get_json(client, search_url, headers);
            if (state && search_is_complete(*state)) {
                // Complete: the daemon has published everything it will; read it once.
                responses = co_await poll(responses_url);
                if (!responses) {
                    responses.emplace(JsonValue::array());
                }
                break;
            }
        }
        // A daemon may also publish responses while the search runs.
        auto polled = co_await poll(responses_url);
        if (polled && has_responses(*polled)) {
            responses = std::move(polled);
            break;
        }
    }
    if (!responses && has_id) {
        // The window ended first: stopping makes the daemon keep what it has, then read it once.
        co_await send_quietly(client, "PUT", search_url, headers);
        responses = co_await poll(responses_url);
    }
    if (!record.answered && record.last_failure) {
        co_await remove_search(client, has_id, search_url, headers, timing);
        throw common::ToolError::wrap(
            "slskd accepted the search, but none of its polls was answered",
            record.last_failure->to_tool_error());
    }

    auto candidates = collect_candidates(responses ? *responses : JsonValue::array());
    rank_candidates(candidates);
    if (candidates.empty()) {
        common::note_verdict(common::Verdict::BadNews);
    }
    out << render_search_result(args.query,
                                search_id,
                                candidates,
                                args.json ? common::SchemaVersion::Included
                                          : common::SchemaVersion::Omitted);
    out.flush();

    co_await remove_search(client, has_id, search_url, headers, timing);
}

boost::asio::awaitable<void> run_slskd_search(const SlskdSearch& args, std::ostream& out) {
    SlskdTiming timing;
    timing.window =
        common::wait_limit(std::chrono::duration_cast<std::chrono::milliseconds>(timing.window));
    timing.request_timeout = common::wait_limit(timing.request_timeout);
    auto api_key = slskd_api_key(common::env_var(kSlskdApiKeyVariable));
    common::trace("slskd API key: ",
                  api_key ? "from SLSKD_API_KEY, sent as X-API-Key" : "none (SLSKD_API_KEY unset)",
                  "; search window ",
                  timing.window);
    co_await run_slskd_search_with(
        args, std::string(kSlskdBaseUrl), timing, std::move(api_key), out);
}

} // namespace tavrin::web
