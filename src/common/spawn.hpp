// Shared pieces for starting child processes with posix_spawnp.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

namespace tavrin::common {

// posix_spawnattr_t that gives the child the default SIGPIPE disposition back (this process
// ignores SIGPIPE, and an ignored signal would otherwise be inherited).
class SpawnAttributes {
public:
    SpawnAttributes();
    ~SpawnAttributes();
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// RAII posix_spawn_file_actions_t.
class SpawnFileActions {
public:
    SpawnFileActions();
    ~SpawnFileActions();
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// A NULL-terminated argv over `args`; the strings must outlive the result.
std::vector<char*> make_argv(std::vector<std::string>& args);

} // namespace tavrin::common
