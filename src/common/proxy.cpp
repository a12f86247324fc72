// The proxy rules: proxy values and URLs as libcurl parses them, and which hosts a NO_PROXY list
// exempts (pure: no environment).
#include "common/curl_api.hpp"
#include "common/http.hpp"
#include "common/text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::common {

namespace {

// Parses "a.b.c.d" into host order; nothing for anything else.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    in_addr addr{};
    if (::inet_pton(AF_INET, std::string(text).c_str(), &addr) != 1) {
        return std::nullopt;
    }
    return ntohl(addr.s_addr);
}

} // namespace

// Whether NO_PROXY (`no_proxy`, comma-separated) exempts `host`: "*" exempts every host; an IPv4
// address or CIDR block matches addresses; a domain matches itself and its subdomains, with or
// without a leading dot.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
    std::string name = ascii_lower(host);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    const auto host_ip = parse_ipv4(name);
    std::size_t start = 0;
    while (start <= no_proxy.size()) {
        const auto comma = no_proxy.find(',', start);
        const auto raw = no_proxy.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        start = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
        const std::string entry = ascii_lower(trim(raw));
        if (entry.empty()) {
            continue;
        }
        if (entry == "*") {
            return true;
        }
        if (host_ip) {
            const auto slash = entry.find('/');
            const auto net = parse_ipv4(entry.substr(0, slash));
            if (!net) {
                continue;
            }
            int bits = 32;
            if (slash != std::string::npos) {
                // Only a plain prefix length counts; a malformed block matches nothing.
                const auto length = std::string_view(entry).substr(slash + 1);
                if (length.empty() || length.size() > 2 ||
                    !std::all_of(length.begin(), length.end(), [](char c) {
                        return c >= '0' && c <= '9';
                    })) {
                    continue;
                }
                bits = std::stoi(std::string(length));
                if (bits > 32) {
                    continue;
                }
            }
            const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
            if ((*net & mask) == (*host_ip & mask)) {
                return true;
            }
            continue;
        }
        std::string_view domain = entry;
        if (domain.front() == '.') {
            domain.remove_prefix(1);
        }
        if (name == domain) {
            return true;
        }
        if (name.size() > domain.size() && name.ends_with(domain) &&
            name[name.size() - domain.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

// Parses an absolute URL with any scheme; fails with libcurl's reason.
Result<ParsedUrl, std::string> parse_url(const CurlApi& api, const std::string& text) {
    CURLU* handle = api.url();
    if (handle == nullptr) {
        return unexpected(std::string("out of memory"));
    }
    ParsedUrl parsed;
    auto rc = api.url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    const auto part = [&](CURLUPart which, std::string& out) {
        char* value = nullptr;
        const auto got = api.url_get(handle, which, &value, 0);
        if (got == CURLUE_OK && value != nullptr) {
            out = value;
        }
        api.free(value);
        return got;
    };
    if (rc == CURLUE_OK) {
        rc = part(CURLUPART_URL, parsed.text);
    }
    if (rc == CURLUE_OK) {
        rc = part(CURLUPART_SCHEME, parsed.scheme);
    }
    if (rc == CURLUE_OK) {
        rc = part(CURLUPART_HOST, parsed.host);
    }
    api.url_cleanup(handle);
    if (rc != CURLUE_OK) {
        return unexpected(std::string(api.url_strerror(rc)));
    }
    parsed.scheme = ascii_lower(parsed.scheme);
    parsed.host = ascii_lower(parsed.host);
    if (parsed.host.empty()) {
        return unexpected(std::string("URL has no host"));
    }
    return parsed;
}

// A proxy value as a URL libcurl will use: "http://" is assumed when it names no scheme.
Result<std::string, std::string> normalize_proxy(const CurlApi& api, const std::string& value) {
    const std::string with_scheme =
        value.find("://") == std::string::npos ? "http://" + value : value;
    auto parsed = parse_url(api, with_scheme);
    if (!parsed) {
        return unexpected("invalid proxy URL: " + parsed.error());
    }
    static constexpr std::string_view kSchemes[] = {
        "http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::find(std::begin(kSchemes), std::end(kSchemes), parsed->scheme) == std::end(kSchemes)) {
        return unexpected("unsupported proxy scheme \"" + parsed->scheme + "\"");
    }
    return with_scheme;
}

} // namespace tavrin::common
