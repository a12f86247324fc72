// Child processes on POSIX: posix_spawnp, pipes and a pidfd awaited on the runtime.
#include "common/process.hpp"

namespace tavrin::common {

boost::asio::awaitable<ChildOutcome> run_with_deadline(std::string,
                                                       std::vector<std::string>,
                                                       std::chrono::milliseconds,
                                                       std::ostream*) {
    co_return ChildStartFailed{"child processes are not available in this build yet"};
}

} // namespace tavrin::common
