// doctor --online: tries what a run would reach, each check one line of the doctor report.
#pragma once

#include "bin/tavrin_tools/doctor.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <vector>

namespace tavrin::cli {

// The whole of the online checks ends within this, since they all run at once.
inline constexpr auto kOnlineChecksLimit = std::chrono::seconds{10};

// Tries, all at once: each ssh alias (`ssh -o BatchMode=yes -o ConnectTimeout=5 HOST true`), the
// proxy's two account-limits endpoints, slskd (with SLSKD_API_KEY when set), the agent API, the
// messenger's port and GitHub's rate limit (with the token when set, through argon-status's
// proxy). Runs on the runtime; never throws for what it finds, and no line shows a key or token.
boost::asio::awaitable<std::vector<DoctorItem>> collect_online_items();

} // namespace tavrin::cli
