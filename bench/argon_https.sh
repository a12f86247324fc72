#!/usr/bin/env bash
# argon-status over HTTPS: three API answers at once from a loopback TLS stand-in whose private
# CA is appended to the full system root set, the bundle compiled into a release build of its
# own (build/bench-tls; TLS_TOOL=path overrides it), versus `curl --parallel` of the same three
# URLs trusting the same bundle, interleaved pair by pair (bench/pairs.py). Target: ratio <= 0.9.
# Runs itself inside a private network namespace (tests/netns.sh).
source "$(dirname "$0")/common.sh"
TLS_BUILD=$ROOT/build/bench-tls
if [ "${WEB_BENCH_NETNS:-}" != 1 ]; then
    mkdir -p "$TLS_BUILD/pki"
    pki=$TLS_BUILD/pki
    if [ ! -s "$pki/roots.pem" ]; then
        openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Bench Root" \
            -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
        openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
            -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
        printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$pki/ext.cnf"
        openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
            -CAcreateserial -days 3650 -extfile "$pki/ext.cnf" -out "$pki/server.pem" 2>/dev/null
        cat /etc/ssl/certs/ca-certificates.crt "$pki/ca.pem" >"$pki/roots.pem"
    fi
    # Compiler caching keyed on paths relative to the source tree lets this second build reuse
    # the release build's objects.
    launcher=()
    if command -v ccache >/dev/null; then
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
        export CCACHE_BASEDIR=$ROOT
    fi
    cmake -S "$ROOT" -B "$TLS_BUILD" -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF \
        -DTAVRIN_CA_BUNDLE="$pki/roots.pem" "${launcher[@]}" >/dev/null
    cmake --build "$TLS_BUILD" -j"$(nproc)" --target tavrin-tools >/dev/null
    exec env WEB_BENCH_NETNS=1 "$ROOT/tests/netns.sh" bash "$0" "$@"
fi
TOOL=${TLS_TOOL:-$TLS_BUILD/tavrin-tools}
pki=$TLS_BUILD/pki
work=$(mktemp -d)
python3 "$ROOT/bench/web_bench_server.py" 7443 github-now "$pki/server.pem" "$pki/server.key" &
server=$!
trap 'kill $server; rm -rf "$work"' EXIT
wait_for_port 7443
origin=https://127.0.0.1:7443
export TAVRIN_GITHUB_API=$origin TAVRIN_GITHUB_WEB=$origin
unset ARGON_PROXY ALL_PROXY all_proxy HTTP_PROXY http_proxy HTTPS_PROXY https_proxy NO_PROXY no_proxy
paths=(/repos/router-for-me/CLIProxyAPI/pulls/6610 /repos/router-for-me/CLIProxyAPI/pulls/6627
       /repos/tolvane/antigravity-claude-proxy/issues/391)
curl_cmd="curl -s --no-progress-meter --parallel --parallel-immediate --cacert $pki/roots.pem"
for p in "${paths[@]}"; do curl_cmd+=" -o /dev/null $origin$p"; done
# Every item must come from the API over verified TLS: no page fallback, no certificate error.
cat >"$work/expected" <<'TEXT'
### 🛰 Мониторинг поддержки Gemini 4 Argon в апстриме

**1. router-for-me/CLIProxyAPI:**
  • [PR #6610](https://example//repos/router-for-me/CLIProxyAPI/pulls/6610): `Статус: open` — *t*
  • [PR #6627](https://example//repos/router-for-me/CLIProxyAPI/pulls/6627): `Статус: open` — *t*

**2. tolvane/antigravity-claude-proxy:**
  • [Issue #391](https://example//repos/tolvane/antigravity-claude-proxy/issues/391): `[open]` — *t*
  • Установленная версия: `v2.8.7`

⏳ **Статус:** Пулл-реквесты/тикеты по-прежнему открыты в апстриме.
TEXT
expect_output "$work/expected" "$TOOL argon-status"
: >"$work/empty"
expect_output "$work/empty" "$curl_cmd -w ''"
for p in "${paths[@]}"; do
    curl -s --fail --cacert "$pki/roots.pem" "$origin$p" | grep -q '"state": "open"' ||
        { echo "curl did not fetch $p over verified TLS" >&2; exit 1; }
done
compare_pairs "argon-status, three answers over loopback HTTPS / curl --parallel" "<= 0.9" 150 \
    "$TOOL argon-status" "$curl_cmd"
