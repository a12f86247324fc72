// A machine on which doctor finds everything it checks without the network: a home with the
// data directory, the history database, the agent repository (a real git repository with one
// commit) and the document server's release build, and a bin directory with stand-ins for ssh
// (configured aliases; every login succeeds and is logged) and tavrin-send.
#pragma once

#include "support/process.hpp"

#include <filesystem>

namespace tavrin::testing {

// Builds it under `root` and returns the environment of a run there: HOME (root/home), PATH
// (root/bin first), TAVRIN_HISTORY_DB, and no data directory, proxy, key, token or setting
// variable. The ssh stand-in appends each login's arguments to root/ssh.log.
RunOptions healthy_doctor_home(const std::filesystem::path& root);

} // namespace tavrin::testing
