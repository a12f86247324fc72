// What the web subcommands make of a server's answer, on any body: the verify-links account
// report, the argon-status page scrape, records and report, the installed-version manifest, the
// slskd search ranking and result line, and the proxy exemption list.
// Input: the body; a NUL byte in it also splits a NO_PROXY list from a host name.
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "web/argon_status.hpp"
#include "web/slskd_search.hpp"
#include "web/verify_links.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace tavrin;
using common::JsonValue;
using fuzz::require;

// Status and URL are fixed, so the body alone decides what the report says. The expected header is
// built from account_count on the same JSON, which ties the count and the rendered text together.
void check_accounts(std::string_view body, const JsonValue& json) {
    const auto report =
        web::render_account_report(web::build_account_report(200, "http://127.0.0.1/", json));
    const auto header =
        "HTTP 200 OK | Total accounts: " + std::to_string(web::account_count(json)) + "\n";
    require(report.starts_with(header), "the account report starts with its count", body);
    require(common::is_valid_utf8(report), "the account report is valid UTF-8", body);
    // The header check comes first, so a report that passed it is not empty and back() has a
    // character to read.
    require(report.back() == '\n', "the account report ends a line", body);
}

// Hands the manifest to a function that takes a path, without touching the disk: the bytes go into
// an anonymous memory file, which is opened again through its /proc/self/fd name.
std::string installed_version_of(std::string_view manifest) {
    // Created once and kept for the life of the process, so every input reuses the same
    // descriptor.
    static const int fd = ::memfd_create("manifest", MFD_CLOEXEC);
    // The && order matters: the file is emptied before it is written, or a short manifest would
    // keep the tail of a longer one before it. A short write fails the check as well.
    require(fd >= 0 && ::ftruncate(fd, 0) == 0 &&
                ::pwrite(fd, manifest.data(), manifest.size(), 0) ==
                    static_cast<ssize_t>(manifest.size()),
            "a memory file holds the manifest");
    return web::installed_version("/proc/self/fd/" + std::to_string(fd));
}

// Runs for bad JSON too, since the page scrape and the manifest reader take plain text.
void check_argon(std::string_view body, const common::Result<JsonValue, common::HttpError>& json) {
    // Pages are read lossily, as the HTTP client's text reader does.
    const auto page = common::lossy_utf8(body);
    const auto word = web::state_word_from_page(page);
    require(word.find('"') == std::string::npos, "the state word stops at a quote", body);
    for (const char c : word) {
        require(c < 'a' || c > 'z', "the state word is in upper case", body);
    }
    // One record for each of the first three entries of kTrackedItems, so that table must hold at
    // least three.
    std::array<JsonValue, 3> records;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& item = web::kTrackedItems[i];
        records[i] =
            web::synthesize_record(item, "https://github.com" + std::string(item.web_path), word);
    }
    // Only the middle record is replaced; its neighbours stay synthesized, so one report mixes
    // both sources.
    if (json) {
        records[1] = *json; // an API answer of any shape
    }
    // The manifest gets the raw body, not the lossy page, so bytes that are not UTF-8 reach the
    // version reader, yet the reports below must still be valid UTF-8.
    const auto version = installed_version_of(body);
    require(version.starts_with("v"), "the installed version starts with v", body);
    web::ArgonReport argon;
    argon.records = records;
    argon.version = version;
    const auto report = web::render_argon_report(argon);
    require(common::is_valid_utf8(report), "the argon report is valid UTF-8", body);
    const auto as_json = web::render_argon_json(argon);
    require(common::parse_json(as_json).has_value(), "the argon JSON report parses", body);
    for (const auto& record : records) {
        require(
            common::is_valid_utf8(web::state_label(record)), "a state label is valid UTF-8", body);
    }
}

void check_slskd(std::string_view body, const JsonValue& json) {
    const auto id = web::search_id_of(json);
    auto candidates = web::collect_candidates(json);
    // The rule holds one way only: responses without a usable file may leave the list empty.
    require(candidates.empty() || web::has_responses(json), "files come only from responses", body);
    web::rank_candidates(candidates);
    // Comparing neighbours covers the whole list; an empty list or a single file passes without a
    // comparison.
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const auto& a = candidates[i - 1];
        const auto& b = candidates[i];
        require(a.speed_key > b.speed_key ||
                    (a.speed_key == b.speed_key && a.size_key >= b.size_key),
                "candidates are ranked by speed, then size",
                body);
    }
    const auto line = web::render_search_result(common::lossy_utf8(body), id, candidates);
    require(line.back() == '\n' && line.find('\n') == line.size() - 1,
            "the search result is one line",
            body);
    const auto parsed = common::parse_json(std::string_view(line).substr(0, line.size() - 1));
    require(parsed.has_value(), "the search result is JSON", line);
    // The total counts the full list while the shown part is capped: 14 candidates give a total of
    // 14 and 10 shown.
    require(
        (*parsed)["total_flac"] == candidates.size(), "the result counts every FLAC file", body);
    require((*parsed)["top_results"].size() == std::min<std::size_t>(candidates.size(), 10),
            "the result shows at most ten files",
            body);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body = fuzz::as_text(data, size);
    const auto json = common::decode_json_body(body);
    if (json) {
        check_accounts(body, *json);
        check_slskd(body, *json);
    } else {
        require(json.error().kind() == common::HttpErrorKind::Decode,
                "bad JSON is a decode error",
                body);
        require(common::is_valid_utf8(json.error().display_text()),
                "the decode error text is valid UTF-8",
                body);
    }
    check_argon(body, json);

    // The first NUL is the split point, and later ones stay in the host name. The answer is
    // dropped because either one is allowed; the call only has to return.
    if (const auto nul = body.find('\0'); nul != std::string_view::npos) {
        (void)common::no_proxy_matches(body.substr(0, nul), body.substr(nul + 1));
    }
    if (size >= 2) {
        // The first two bytes form a big-endian number: 0x01 0x94 gives 404. Any value from 0 to
        // 65535 can come up.
        const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
        const auto text = common::status_text(status);
        const auto space = text.find(' ');
        // The code must fill at least three characters, so a status of 7 needs padding such as
        // 007, which stoul reads back as 7. The npos test comes first, so stoul runs only on a
        // text that has a space.
        require(space != std::string::npos && space >= 3 &&
                    std::stoul(text.substr(0, space)) == status,
                "a status text starts with its code",
                body);
    }
    return 0;
}
