#!/usr/bin/env bash
# Checks the include rule between the layers under src/ (the libraries in CMakeLists.txt link the
# same way): common includes only common; an area (every other folder but bin) includes common and
# itself; only bin includes bin; nothing under src/ includes tests/ or tools/ headers.
# Includes name headers by path from src/; the generated tavrin_config.hpp is the one exception.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=()
for dir in src/*/; do
    layers+=("$(basename "$dir")")
done
is_layer() {
    local l
    for l in "${layers[@]}"; do
        [ "$l" = "$1" ] && return 0
    done
    return 1
}

status=0
fail() {
    echo "$1: $2" >&2
    status=1
}
include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^">]*)[">]'
while IFS= read -r file; do
    rel=${file#src/}
    layer=${rel%%/*}
    lineno=0
    while IFS= read -r line || [ -n "$line" ]; do
        lineno=$((lineno + 1))
        [[ $line =~ $include_re ]] || continue
        quote=${BASH_REMATCH[1]}
        target=${BASH_REMATCH[2]}
        where="$file:$lineno"
        if [[ $target == *..* ]]; then
            fail "$where" "\"$target\": name headers by path from src/, without .."
            continue
        fi
        if [[ $target != */* ]]; then
            if [ "$quote" = '"' ] && [ "$target" != tavrin_config.hpp ]; then
                fail "$where" "\"$target\": name headers by path from src/"
            fi
            continue
        fi
        first=${target%%/*}
        if ! is_layer "$first"; then
            [ "$quote" = '"' ] && fail "$where" "\"$target\" is not a header under src/"
            continue
        fi
        if [ "$first" = "$layer" ] || [ "$layer" = bin ]; then
            continue
        elif [ "$layer" = common ]; then
            fail "$where" "common includes \"$target\" (common knows no other layer)"
        elif [ "$first" = bin ]; then
            fail "$where" "$layer includes \"$target\" (only bin includes bin)"
        elif [ "$first" != common ]; then
            fail "$where" "$layer includes \"$target\" (an area includes only itself and common)"
        fi
    done <"$file"
done < <(find src -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort)

if [ "$status" -ne 0 ]; then
    echo "check_layers: include rule broken (see above)" >&2
fi
exit "$status"
