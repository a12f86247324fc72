// argon-status: Russian status report of the tracked upstream PRs and issue.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <ostream>
#include <string>

namespace tavrin::web {

struct ArgonStatus {
    std::string mode; // parsed, never used
};

// Runs on the runtime as its top-level task; throws ToolError on failure.
boost::asio::awaitable<void> run_argon_status(const ArgonStatus& args, std::ostream& out);

} // namespace tavrin::web
