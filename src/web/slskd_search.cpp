// slskd-search: not built yet.
#include "web/slskd_search.hpp"

#include "common/error.hpp"

namespace tavrin::web {

boost::asio::awaitable<void> run_slskd_search(const SlskdSearch&, std::ostream&) {
    throw common::ToolError("slskd-search is not available in this build yet");
    co_return;
}

} // namespace tavrin::web
