#!/usr/bin/env bash
# Start-up: `fleet-audit` with an empty data directory and no agent repository directory versus
# a C++ hello-world built by `g++ -O2` with default linking, interleaved pair by pair
# (bench/pairs.py). Target: ratio <= 1.0. git stays on PATH: whether the audit runs it against a
# repository directory that does not exist is part of what is measured.
source "$(dirname "$0")/common.sh"
ensure_release_build
hello=$(hello_default)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/data"
cat >"$work/expected" <<TEXT
🔍 **Дельта-аудит \`tavrin-agent\`** (HEAD: \`n/a\`)
- ⚠️ Репозиторий \`$work/home/tavrin-agent\` не найден: изменения кода не проверены.
- **Базовый коммит аудита:** ещё не зафиксирован (последние 3 коммита):

### 🩺 Проверка живой БД, навыков и телеметрии
- ⚠️ База \`$work/data/history.db\` не найдена
TEXT
run="HOME=$work/home TAVRIN_DATA_DIR=$work/data GIT_CONFIG_NOSYSTEM=1 $TOOL fleet-audit"
expect_output "$work/expected" "$run"
compare_pairs "fleet-audit, empty data, no repository / C++ hello-world (g++ -O2, default linking)" \
    "<= 1.0" 300 "$run" "$hello"
