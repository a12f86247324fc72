// swarm-tavrin: queries or commands the remote fleet agents over ssh.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <ostream>
#include <string>

namespace tavrin::fleet {

struct SwarmTavrin {
    std::optional<std::string> agent;
    std::optional<std::string> mode;
    std::optional<std::string> message;
    std::optional<std::string> payload;
};

// Runs on the runtime as its top-level task; throws ToolError on failure.
boost::asio::awaitable<void> run_swarm_tavrin(const SwarmTavrin& args, std::ostream& out);

} // namespace tavrin::fleet
