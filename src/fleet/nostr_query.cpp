// nostr-query: not built yet.
#include "fleet/nostr_query.hpp"

#include "common/error.hpp"

namespace tavrin::fleet {

boost::asio::awaitable<void> run_nostr_query(const NostrQuery&, std::ostream&) {
    throw common::ToolError("nostr-query is not available in this build yet");
    co_return;
}

} // namespace tavrin::fleet
