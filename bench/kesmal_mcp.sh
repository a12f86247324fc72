#!/usr/bin/env bash
# kesmal-mcp in two settings, each against a baseline in the same run:
# 1. a trivial compiled JSON-RPC server, versus a shell pipeline that feeds the same request
#    lines to the same server and reads its answers back (the tool's own cost; target <= 1.2);
# 2. the real server built on the official MCP TypeScript SDK (tests/fakes/mcp-sdk, installed by
#    scripts/setup.sh), versus the SDK's own client making the same call.
# Every command's output is checked before it is timed; time never fails the script.
source "$(dirname "$0")/common.sh"
if [ ! -x "$TOOL" ]; then
    cmake --preset release >/dev/null
    cmake --build "$BUILD" -j"$(nproc)" --target tavrin-tools >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
server_dir=$work/home/kesmal-dorune-mcp/target/release
mkdir -p "$server_dir"
# Answers each request line at once (notifications, without an "id", get no answer): a result
# without content for the first request, a text for the rest.
cat >"$work/server.c" <<'C'
#include <stdio.h>
#include <string.h>
#include <unistd.h>
int main(void) {
    static char line[1 << 16];
    int n = 0;
    while (fgets(line, sizeof line, stdin) != NULL) {
        if (strstr(line, "\"id\":") == NULL) {
            continue;
        }
        const char* answer = n++ == 0
            ? "{\"id\":0,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            : "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"pong\",\"type\":\"text\"}]}}\n";
        if (write(1, answer, strlen(answer)) < 0) {
            return 1;
        }
    }
    return 0;
}
C
cc -O2 -o "$server_dir/kesmal-dorune-mcp" "$work/server.c"
server=$server_dir/kesmal-dorune-mcp
db=$work/home/kesmal-dorune-mcp/kesmal_dorune.db
line1='{"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{}}}'
line2='{"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"search_texts"}}'
export HOME=$work/home
[ "$("$TOOL" kesmal-mcp)" = pong ] || { echo "kesmal-mcp did not answer pong" >&2; exit 1; }
[ "$(TAVRIN_MCP_HANDSHAKE=minimal "$TOOL" kesmal-mcp)" = pong ] ||
    { echo "kesmal-mcp (minimal) did not answer pong" >&2; exit 1; }
echo "== compiled server: standard lifecycle vs a two-line shell pipeline"
hyperfine --warmup 30 --runs 500 --export-json "$work/mcp.json" \
    "$TOOL kesmal-mcp" \
    "printf '%s\n%s\n' '$line1' '$line2' | $server --db $db | head -n 2" >/dev/null
median_ratio "$work/mcp.json"

sdk=$ROOT/tests/fakes/mcp-sdk
if [ ! -d "$sdk/node_modules/@modelcontextprotocol/sdk" ]; then
    echo "the MCP SDK is not installed: run scripts/setup.sh" >&2
    exit 1
fi
node=$(command -v node)
cat >"$server" <<SH
#!/bin/sh
exec '$node' '$sdk/kesmal_sdk_server.cjs' "\$@"
SH
chmod +x "$server"
export NODE_PATH=$sdk/node_modules
want="found: bench in --db $db"
got=$("$TOOL" kesmal-mcp search_texts '{"query":"bench"}')
[ "$got" = "$want" ] || { echo "kesmal-mcp with the SDK server printed: $got" >&2; exit 1; }
got=$(node "$ROOT/bench/kesmal_sdk_client.cjs" "$server" "$db" search_texts '{"query":"bench"}')
[ "$got" = "$want" ] || { echo "the SDK client printed: $got" >&2; exit 1; }
echo "== SDK server: kesmal-mcp vs the SDK's own client"
hyperfine --warmup 3 --runs 30 --export-json "$work/sdk.json" \
    "$TOOL kesmal-mcp search_texts '{\"query\":\"bench\"}'" \
    "node $ROOT/bench/kesmal_sdk_client.cjs $server $db search_texts '{\"query\":\"bench\"}'" \
    >/dev/null
median_ratio "$work/sdk.json"
