// slskd-search: starts a Soulseek search through slskd, polls for responses and ranks FLAC files.
#include "web/slskd_search.hpp"

#include "common/error.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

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

} // namespace

std::string search_id_of(const JsonValue& answer) {
    return answer.is_object() ? string_or_empty(answer, "id") : std::string();
}

bool has_responses(const JsonValue& answer) {
    return answer.is_array() && !answer.empty();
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
                                 const std::vector<Candidate>& ranked) {
    JsonValue top = JsonValue::array();
    for (std::size_t i = 0; i < ranked.size() && i < kResultsShown; ++i) {
        top.push_back(ranked[i].record);
    }
    JsonValue output = JsonValue::object();
    output["query"] = std::string(query);
    output["search_id"] = std::string(search_id);
    output["top_results"] = std::move(top);
    output["total_flac"] = static_cast<std::uint64_t>(ranked.size());
    return common::to_json_compact(output) + "\n";
}

boost::asio::awaitable<void> run_slskd_search_with(const SlskdSearch& args,
                                                   std::string base_url,
                                                   SlskdTiming timing,
                                                   std::ostream& out) {
    auto client = common::make_http_client(timing.request_timeout);
    if (!client) {
        throw client.error().to_tool_error();
    }
    const std::string searches_url = base_url + "/api/v0/searches";
    JsonValue request = JsonValue::object();
    request["searchText"] = args.query;
    request["searchTimeout"] = std::uint64_t{4000};
    auto posted = co_await common::http_post_json(*client, searches_url, std::move(request));
    if (!posted) {
        throw posted.error().to_tool_error();
    }
    auto accepted = common::require_success_status(std::move(*posted));
    if (!accepted) {
        throw accepted.error().to_tool_error();
    }
    const auto answer = co_await common::read_json(std::move(*accepted));
    if (!answer) {
        throw answer.error().to_tool_error();
    }
    const std::string search_id = search_id_of(*answer);

    // The window runs from the moment the id is known. The deadline is checked before each pause,
    // never after it, so a poll that starts late is still made and its answer still used.
    const auto deadline = std::chrono::steady_clock::now() + timing.window;
    const std::string responses_url = searches_url + "/" + search_id + "/responses";
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    JsonValue responses = JsonValue::array();
    while (std::chrono::steady_clock::now() < deadline) {
        pause.expires_after(timing.pause);
        co_await pause.async_wait(boost::asio::use_awaitable);
        auto response = co_await common::http_get(*client, responses_url);
        if (!response) {
            continue;
        }
        auto polled = co_await common::read_json(std::move(*response));
        if (polled && has_responses(*polled)) {
            responses = std::move(*polled);
            break;
        }
    }

    auto candidates = collect_candidates(responses);
    rank_candidates(candidates);
    out << render_search_result(args.query, search_id, candidates);
}

boost::asio::awaitable<void> run_slskd_search(const SlskdSearch& args, std::ostream& out) {
    co_await run_slskd_search_with(args, std::string(kSlskdBaseUrl), SlskdTiming{}, out);
}

} // namespace tavrin::web
