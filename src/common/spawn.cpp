// posix_spawn helpers.
#include "common/spawn.hpp"

#include <csignal>

namespace tavrin::common {

SpawnAttributes::SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF);
}

SpawnAttributes::~SpawnAttributes() {
    posix_spawnattr_destroy(&attr_);
}

SpawnFileActions::SpawnFileActions() {
    posix_spawn_file_actions_init(&actions_);
}

SpawnFileActions::~SpawnFileActions() {
    posix_spawn_file_actions_destroy(&actions_);
}

std::vector<char*> make_argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return argv;
}

} // namespace tavrin::common
