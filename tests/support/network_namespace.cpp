// The test's network namespace and its loopback addresses.
#include "support/network_namespace.hpp"

#include "support/process.hpp"

#include <fstream>
#include <stdexcept>

namespace tavrin::testing {

namespace {

// Runs the `ip` command to reshape loopback and undoes the changes at scope end. Each successful
// change appends its inverse command to undo_, which the destructor replays; a failed change
// throws before it is recorded. in_private_network_namespace() changes nothing and is the check to
// make first.
void ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto run = run_process(argv);
    if (run.status != 0) {
        throw std::runtime_error("ip failed: " + run.err);
    }
}

} // namespace

bool in_private_network_namespace() {
    std::ifstream dev("/proc/self/net/dev");
    std::string line;
    int interfaces = 0;
    bool loopback_only = true;
    while (std::getline(dev, line)) {
        // The heading lines have no colon, so they do not count as interfaces.
        if (line.find(':') == std::string::npos) {
            continue;
        }
        ++interfaces;
        // Names are padded on the left: "    lo: 0" becomes "lo: 0", then "lo".
        const auto name = line.substr(line.find_first_not_of(' '));
        loopback_only = loopback_only && name.substr(0, name.find(':')) == "lo";
    }
    return interfaces == 1 && loopback_only;
}

LoopbackNetwork::~LoopbackNetwork() {
    // Leave the namespace as found for the next test when they share one.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
        // A failing command is passed over here; ip() would throw, and a throw from a destructor
        // ends the process.
        run_process(*it);
    }
}

void LoopbackNetwork::add_address(const std::string& address) {
    ip({"addr", "add", address + "/32", "dev", "lo"});
    undo_.push_back({"ip", "addr", "del", address + "/32", "dev", "lo"});
}

void LoopbackNetwork::make_silent(const std::string& cidr) {
    ip({"route", "add", cidr, "dev", "lo"});
    undo_.push_back({"ip", "route", "del", cidr, "dev", "lo"});
}

} // namespace tavrin::testing
