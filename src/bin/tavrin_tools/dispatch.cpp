// One handler per Commands alternative; the visit fails to compile when a handler is missing.
#include "bin/tavrin_tools/dispatch.hpp"

#include "common/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <system_error>

namespace tavrin::cli {

namespace asio = boost::asio;

namespace {

template <class... Ts> struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

} // namespace

Runtime::Runtime() {
    try {
        context_ = std::make_unique<asio::io_context>(1);
        // The reactor is created lazily, at the first I/O object: make one now.
        asio::steady_timer probe(*context_);
    } catch (const std::system_error& e) {
        throw common::ToolError(e.code().message());
    }
}

Runtime::~Runtime() = default;

void Runtime::run(asio::awaitable<void> task) {
    std::exception_ptr failure;
    asio::co_spawn(*context_, std::move(task), [this, &failure](std::exception_ptr e) {
        failure = e;
        context_->stop();
    });
    context_->run();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void dispatch(const Commands& command, std::ostream& out) {
    Runtime runtime;
    std::visit(
        Overloaded{
            [&](const web::VerifyLinks& a) { runtime.run(web::run_verify_links(a, out)); },
            [&](const web::ArgonStatus& a) { runtime.run(web::run_argon_status(a, out)); },
            [&](const local::Topics& a) { local::run_topics(a, out); },
            [&](const local::FleetAudit& a) { local::run_fleet_audit(a, out); },
            [&](const local::ResList& a) { local::run_res_list(a, out); },
            [&](const web::SlskdSearch& a) { runtime.run(web::run_slskd_search(a, out)); },
            [&](const peers::SwarmTavrin& a) { runtime.run(peers::run_swarm_tavrin(a, out)); },
            [&](const peers::NostrQuery& a) { runtime.run(peers::run_nostr_query(a, out)); },
            [&](const peers::KesmalMcp& a) { peers::run_kesmal_mcp(a, out); },
        },
        command);
}

} // namespace tavrin::cli
