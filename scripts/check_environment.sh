#!/usr/bin/env bash
# Checks that every environment variable the code under src/ reads is declared in one of the two
# tables in src/common/settings.cpp (the settings with their aliases, and the run-time variables),
# which doctor, the manual page and the README are written from. A read is a call of env_var,
# trimmed_env or getenv with a string literal, or with a constant k...Variable defined from one;
# a call with any other argument must follow a comment line "// environment: NAME, NAME" listing
# the names it reads. Names compare ignoring case (the proxy variables are read in either case).
set -euo pipefail
cd "$(dirname "$0")/.."

table=src/common/settings.cpp
# The tables' names: every quoted upper-case word between the first table and the end of the
# run-time table.
declared=$(sed -n '/^constexpr SettingSpec kSettings\[\]/,/^constexpr std::string_view kCertificateMarker/p' "$table" |
    grep -oE '"[A-Z][A-Z0-9_]*(, [A-Z][A-Z0-9_]*)*"' | tr -d '"' | tr ',' '\n' | tr -d ' ' |
    tr '[:lower:]' '[:upper:]' | sort -u)
if [ -z "$declared" ]; then
    echo "$table: no environment table found" >&2
    exit 1
fi

status=0
call_re='(env_var|trimmed_env|getenv)\(([^()]*)\)'
while IFS= read -r hit; do
    where=${hit%%:*}
    rest=${hit#*:}
    where="$where:${rest%%:*}"
    text=${rest#*:}
    while [[ $text =~ $call_re ]]; do
        argument=${BASH_REMATCH[2]}
        text=${text#*"${BASH_REMATCH[0]}"}
        names=
        if [[ $argument =~ ^\"([A-Za-z_][A-Za-z0-9_]*)\"$ ]]; then
            names=${BASH_REMATCH[1]}
        elif [[ $argument =~ ^k[A-Za-z0-9]*Variable$ ]]; then
            names=$(grep -rhoE "$argument = \"[A-Za-z_][A-Za-z0-9_]*\"" src | head -n1 | cut -d'"' -f2)
        elif [[ $where == src/common/environment.cpp:* || $where == src/common/settings.cpp:* ]]; then
            continue # the readers themselves, given the names from the tables
        elif [[ $(sed -n "$((${where##*:} - 1))p" "${where%%:*}") =~ //\ environment:\ (.*)$ ]]; then
            names=$(tr ',' ' ' <<<"${BASH_REMATCH[1]}")
        fi
        if [ -z "$names" ]; then
            echo "$where: reads the environment variable named by '$argument', which the check cannot see: pass a literal or a k...Variable constant, or put // environment: NAME, ... on the line above" >&2
            status=1
        fi
        for name in $names; do
            if ! grep -qx "$(tr '[:lower:]' '[:upper:]' <<<"$name")" <<<"$declared"; then
                echo "$where: reads $name, which neither table in $table declares" >&2
                status=1
            fi
        done
    done
done < <(grep -rnE '(env_var|trimmed_env|getenv)\(' src --include='*.cpp' |
    grep -vE ':[0-9]+:[[:space:]]*//')
exit $status
