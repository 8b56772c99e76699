#!/usr/bin/env bash
# Export and import rates of `pylon export` / `pylon import` over a file of
# signed events, one JSON event per line (the format neg.mjs gen writes):
# imports them into a fresh tenant "bench", exports it again, and prints
# one JSON line with events per second for each way. The binary is pinned
# to SERVER_CPUS.
#
#   bench/transfer_load.sh EVENTS_FILE [BUILD]
#
# Extra settings come from the environment (e.g. DURABILITY=relaxed).
set -euo pipefail

events=${1:?usage: bench/transfer_load.sh EVENTS_FILE [BUILD]}
build=$(cd "${2:-build}" && pwd)
server_cpus=${SERVER_CPUS:-0-3}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/config" "$root/data" "$root/export"

secret=$("$build/keygen" | sed -n 's/^secret: //p')
cat >"$root/config/bench.toml" <<TOML
host = "bench.test"
schema = "bench"
secret = "$secret"
TOML

sed 's/^/{"tenant":"bench","event":/; s/$/}/' "$events" >"$root/lines.jsonl"
count=$(wc -l <"$root/lines.jsonl")

run() { CONFIG="$root/config" DATA="$root/data" taskset -c "$server_cpus" "$build/pylon" "$@"; }
start=$(date +%s.%N)
run import "$root/lines.jsonl" 2>"$root/import.log" || { cat "$root/import.log" >&2; exit 1; }
mid=$(date +%s.%N)
run export bench >"$root/export/out.jsonl" 2>"$root/export.log"
end=$(date +%s.%N)
exported=$(wc -l <"$root/export/out.jsonl")

python3 - "$count" "$exported" "$start" "$mid" "$end" "$(tail -1 "$root/import.log")" <<'PY'
import json, sys
count, exported = int(sys.argv[1]), int(sys.argv[2])
start, mid, end = map(float, sys.argv[3:6])
print(json.dumps({"events": count, "import_s": round(mid - start, 1),
                  "import_events_per_s": round(count / (mid - start)),
                  "exported": exported, "export_s": round(end - mid, 1),
                  "export_events_per_s": round(exported / (end - mid)),
                  "import_summary": sys.argv[6].split(": ", 1)[-1]}))
PY
