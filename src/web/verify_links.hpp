// verify-links: reports the accounts of the local antigravity-proxy service.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <ostream>
#include <string>

namespace tavrin::web {

struct VerifyLinks {
    std::string url;
};

// Runs on the runtime as its top-level task; throws ToolError on failure.
boost::asio::awaitable<void> run_verify_links(const VerifyLinks& args, std::ostream& out);

} // namespace tavrin::web
