// One handler per Commands alternative; the visit fails to compile when a handler is missing.
#include "bin/tavrin_tools/dispatch.hpp"

#include "common/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <optional>
#include <system_error>

namespace tavrin::cli {

namespace asio = boost::asio;

namespace {

template <class... Ts> struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

void run_to_completion(asio::io_context& ctx, asio::awaitable<void> task) {
    std::exception_ptr failure;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) {
        failure = e;
        ctx.stop();
    });
    ctx.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace

void dispatch(const Commands& command, std::ostream& out) {
    std::optional<asio::io_context> ctx;
    try {
        ctx.emplace(1);
        // The reactor is created lazily; make it now so that a refusal is reported up front.
        asio::steady_timer probe(*ctx);
    } catch (const std::system_error& e) {
        throw common::ToolError(e.code().message());
    }
    std::visit(
        Overloaded{
            [&](const web::VerifyLinks& a) { run_to_completion(*ctx, web::run_verify_links(a, out)); },
            [&](const web::ArgonStatus& a) { run_to_completion(*ctx, web::run_argon_status(a, out)); },
            [&](const local::Topics& a) { local::run_topics(a, out); },
            [&](const local::FleetAudit& a) { local::run_fleet_audit(a, out); },
            [&](const local::ResList& a) { local::run_res_list(a, out); },
            [&](const web::SlskdSearch& a) { run_to_completion(*ctx, web::run_slskd_search(a, out)); },
            [&](const fleet::SwarmTavrin& a) {
                run_to_completion(*ctx, fleet::run_swarm_tavrin(a, out));
            },
            [&](const fleet::NostrQuery& a) {
                run_to_completion(*ctx, fleet::run_nostr_query(a, out));
            },
            [&](const fleet::KesmalMcp& a) { fleet::run_kesmal_mcp(a, out); },
        },
        command);
}

} // namespace tavrin::cli
