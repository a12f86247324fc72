// verify-links: not built yet.
#include "web/verify_links.hpp"

#include "common/error.hpp"

namespace tavrin::web {

boost::asio::awaitable<void> run_verify_links(const VerifyLinks&, std::ostream&) {
    throw common::ToolError("verify-links is not available in this build yet");
    co_return;
}

} // namespace tavrin::web
