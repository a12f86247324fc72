// mcp: the jobs served as tools of a Model Context Protocol server on standard input and output,
// one JSON-RPC 2.0 message per line; each call runs as a child process of this program.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <ostream>

namespace tavrin::cli {

struct Mcp {
    bool list_tools = false;
};

// Serves until the end of standard input (calls still running finish first) or SIGTERM/SIGINT
// (their children are stopped). Standard output carries only protocol messages, written by the
// server itself as fast as the client reads them (not through `out`). With `list_tools`, prints
// the tools/list result to `out` instead. Throws ToolError when the server cannot start (a bad
// TAVRIN_MCP_CONCURRENCY, no path to this program, standard streams the runtime cannot take).
boost::asio::awaitable<void> run_mcp(const Mcp& args, std::ostream& out);

} // namespace tavrin::cli
