// swarm-tavrin: not built yet.
#include "fleet/swarm_tavrin.hpp"

#include "common/error.hpp"

namespace tavrin::fleet {

boost::asio::awaitable<void> run_swarm_tavrin(const SwarmTavrin&, std::ostream&) {
    throw common::ToolError("swarm-tavrin is not available in this build yet");
    co_return;
}

} // namespace tavrin::fleet
