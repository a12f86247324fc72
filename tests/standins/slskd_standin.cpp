// slskd-standin PORT MODE: serves the slskd stand-in of the tests on 127.0.0.1:PORT until killed,
// for benchmarks and trying the tool by hand (inside a private network namespace).
//   complete  two responses within 0.6 s; the search completes after the idle time the client
//             asked for ("searchTimeout"), as the daemon does
//   trickle   a new response every 100 ms: the search never completes on its own
// The API key is the value of SLSKD_API_KEY when set, else none is required.
#include "support/slskd_standin.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (argc != 3) {
        std::cerr << "usage: slskd-standin PORT complete|trickle\n";
        return 2;
    }
    const std::string mode = argv[2];
    tavrin::testing::SlskdStandInOptions options;
    if (const char* key = std::getenv("SLSKD_API_KEY"); key != nullptr && *key != '\0') {
        options.api_key = key;
    } else {
        options.api_key.reset();
    }
    if (mode == "complete") {
        options.responses = {
            {300ms,
             R"({"username":"peer1","uploadSpeed":3145728,"files":[)"
             R"({"filename":"Music\\Artist\\01 Track.flac","size":31457280,)"
             R"("bitDepth":16,"sampleRate":44100,"length":215}]})"},
            {600ms,
             R"({"username":"peer2","uploadSpeed":1048576,"files":[)"
             R"({"filename":"Music\\Artist\\01 Track (24bit).flac","size":73400320,)"
             R"("bitDepth":24,"sampleRate":96000,"length":215}]})"},
        };
        options.idle_from_request = true;
    } else if (mode == "trickle") {
        options.trickle = 100ms;
    } else {
        std::cerr << "slskd-standin: unknown mode " << mode << "\n";
        return 2;
    }
    try {
        tavrin::testing::SlskdStandIn standin(options,
                                              static_cast<std::uint16_t>(std::stoi(argv[1])));
        std::cout << "listening on " << standin.base_url() << std::endl;
        for (;;) {
            ::pause();
        }
    } catch (const std::exception& e) {
        std::cerr << "slskd-standin: " << e.what() << "\n";
        return 1;
    }
}
