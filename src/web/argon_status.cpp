// argon-status: not built yet.
#include "web/argon_status.hpp"

#include "common/error.hpp"

namespace tavrin::web {

boost::asio::awaitable<void> run_argon_status(const ArgonStatus&, std::ostream&) {
    throw common::ToolError("argon-status is not available in this build yet");
    co_return;
}

} // namespace tavrin::web
