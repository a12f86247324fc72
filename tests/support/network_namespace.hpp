// The test's own network namespace (ctest runs every test through tests/netns.sh): recognising
// it, and shaping its loopback for addresses that stand in for the LAN.
#pragma once

#include <string>
#include <vector>

namespace tavrin::testing {

// True when loopback is the only interface: the network setup of a test must never touch the
// machine's own namespace, and a test that sends to a LAN address runs only where nothing leaves.
bool in_private_network_namespace();

// Addresses and routes added to loopback for one test, removed again when it ends. Throws
// std::runtime_error when `ip` fails. Use only in a private network namespace.
class LoopbackNetwork {
public:
    LoopbackNetwork() = default;
    ~LoopbackNetwork();
    LoopbackNetwork(const LoopbackNetwork&) = delete;
    LoopbackNetwork& operator=(const LoopbackNetwork&) = delete;

    // Puts `address` on loopback; with no listener behind it, connections are refused.
    void add_address(const std::string& address);
    // Sends `cidr` out on loopback, where no address answers: SYNs are dropped silently.
    void make_silent(const std::string& cidr);

private:
    std::vector<std::vector<std::string>> undo_;
};

} // namespace tavrin::testing
