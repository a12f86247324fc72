#!/usr/bin/env bash
# kesmal-mcp against a trivial compiled JSON-RPC server, versus a shell pipeline that feeds the
# same two request lines to the same server and reads two lines back. Target: ratio <= 1.2.
source "$(dirname "$0")/common.sh"
if [ ! -x "$TOOL" ]; then
    cmake --preset release >/dev/null
    cmake --build "$BUILD" -j"$(nproc)" --target tavrin-tools >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
server_dir=$work/home/kesmal-dorune-mcp/target/release
mkdir -p "$server_dir"
# Answers each request line at once: a result without content for the first, a text for the rest.
cat >"$work/server.c" <<'C'
#include <stdio.h>
#include <string.h>
#include <unistd.h>
int main(void) {
    static char line[1 << 16];
    int n = 0;
    while (fgets(line, sizeof line, stdin) != NULL) {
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
hyperfine --warmup 30 --runs 500 --export-json "$work/mcp.json" \
    "$TOOL kesmal-mcp" \
    "printf '%s\n%s\n' '$line1' '$line2' | $server --db $db | head -n 2" >/dev/null
median_ratio "$work/mcp.json"
