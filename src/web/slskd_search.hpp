// slskd-search: searches Soulseek through slskd and ranks FLAC files.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <ostream>
#include <string>

namespace tavrin::web {

struct SlskdSearch {
    std::string query;
};

// Runs on the runtime as its top-level task; throws ToolError on failure.
boost::asio::awaitable<void> run_slskd_search(const SlskdSearch& args, std::ostream& out);

} // namespace tavrin::web
