// nostr-query: local audit API status, else a LAN reachability check of the peer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <ostream>
#include <string>

namespace tavrin::fleet {

struct NostrQuery {
    std::optional<std::string> action;
    std::optional<std::string> target;
    std::optional<std::string> reason;
    std::optional<std::string> payload;
};

// Runs on the runtime as its top-level task; throws ToolError on failure.
boost::asio::awaitable<void> run_nostr_query(const NostrQuery& args, std::ostream& out);

} // namespace tavrin::fleet
