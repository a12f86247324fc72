// The remote command runner and Base64: the portable half of the process layer.
#include "common/process.hpp"

namespace tavrin::common {

boost::asio::awaitable<RemoteOutput> run_remote(std::string, std::string, std::ostream*) {
    co_return RemoteOutput{"", -1, "remote commands are not available in this build yet"};
}

std::vector<std::string> remote_arguments(const std::string& destination,
                                          const std::string& command) {
    return {"-o", "ControlMaster=no", "-o", "ConnectTimeout=6", "-o", "BatchMode=yes",
            destination, command};
}

RemoteOutput to_remote_output(const ChildOutcome&) { return {"", -1, "not built yet"}; }

std::string base64_encode(std::string_view) { return {}; }

} // namespace tavrin::common
