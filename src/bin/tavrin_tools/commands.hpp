// The argument struct of every subcommand, as the alternatives of one variant.
#pragma once

#include "bin/tavrin_tools/completions.hpp"
#include "bin/tavrin_tools/doctor.hpp"
#include "bin/tavrin_tools/mcp_server.hpp"
#include "local/fleet_audit.hpp"
#include "local/res_list.hpp"
#include "local/topics.hpp"
#include "peers/kesmal_mcp.hpp"
#include "peers/nostr_query.hpp"
#include "peers/swarm_tavrin.hpp"
#include "web/argon_status.hpp"
#include "web/slskd_search.hpp"
#include "web/verify_links.hpp"

#include <variant>

namespace tavrin::cli {

// One alternative per subcommand, in the order of the grammar table (a compile-time check in
// commands.cpp holds them together).
using CommandVariant = std::variant<web::VerifyLinks,
                                    web::ArgonStatus,
                                    local::Topics,
                                    local::FleetAudit,
                                    local::ResList,
                                    web::SlskdSearch,
                                    peers::SwarmTavrin,
                                    peers::NostrQuery,
                                    peers::KesmalMcp,
                                    Doctor,
                                    Completions,
                                    Mcp>;

// A struct rather than an alias, so that grammar.hpp can declare it without the areas' headers.
struct Commands : CommandVariant {
    using CommandVariant::CommandVariant;
};

} // namespace tavrin::cli
