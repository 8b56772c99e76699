#!/usr/bin/env bash
# Publish and query figures of the real server, driven by the Nostr load
# generator (load.mjs, with its node_modules installed; its folder in
# LOADGEN). Makes a fresh tenant "bench.test" whose writers role holds 32
# generated keys (the generator's authors, logged in with NIP-42), starts
# the server pinned to SERVER_CPUS with a fresh database, runs each shape
# with the generator pinned to LOADGEN_CPUS, prints one JSON line per run
# and stops the server.
#
#   LOADGEN=DIR bench/publish_load.sh [BUILD] [SHAPE...]
#
# A shape is publish:CLIENTS:PIPELINE:EVENTS, query:CLIENTS:QUERIES,
# fanout:SUBS:CONNS:ROUNDS (the publisher's OK time is in each round's line)
# or idle:CONNS (logged-in connections left idle; the server's open-file
# limit must allow them); the default runs publish 1/1, 8/8 and 32/8, then
# the query mix with 8 and 1 clients over what was published. Extra server settings come from the
# environment of this script (e.g. DURABILITY=relaxed); MEMBERS=N adds N
# members to the tenant.
set -euo pipefail

build=${1:-build}
shift || true
shapes=("$@")
if [ ${#shapes[@]} -eq 0 ]; then
  shapes=(publish:1:1:2000 publish:8:8:10000 publish:32:8:20000 query:8:2000 query:1:1000)
fi
: "${LOADGEN:?LOADGEN must name the load generator folder}"
server_cpus=${SERVER_CPUS:-0-3}
loadgen_cpus=${LOADGEN_CPUS:-4-11}
port=${PORT:-7791}
build=$(cd "$build" && pwd)

root=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/config" "$root/data" "$root/media"

umask 077
pubkeys=""
for _ in $(seq 1 32); do
  pair=$("$build/keygen")
  sed -n 's/^secret: //p' <<<"$pair" >>"$root/keys"
  pubkeys="$pubkeys\"$(sed -n 's/^pubkey: //p' <<<"$pair")\","
done
# MEMBERS=N puts N more generated keys in the role, for the cost of a long
# members list (the test clients must be installed: make tests/node_modules).
if [ -n "${MEMBERS:-}" ]; then
  pubkeys="$pubkeys$(node -e '
    const { generateSecretKey, getPublicKey } = require(process.argv[1]);
    const out = [];
    for (let i = 0; i < Number(process.argv[2]); i++) out.push(`"${getPublicKey(generateSecretKey())}",`);
    process.stdout.write(out.join(""));
  ' "$PWD/tests/node_modules/nostr-tools/lib/cjs/pure.js" "$MEMBERS")"
fi
cat >"$root/config/bench.toml" <<TOML
host = "bench.test"
schema = "bench"
secret = "$("$build/keygen" | sed -n 's/^secret: //p')"

[info]
pubkey = "$("$build/keygen" | sed -n 's/^pubkey: //p')"

[roles.writers]
pubkeys = [${pubkeys%,}]
TOML

PORT=$port CONFIG="$root/config" DATA="$root/data" MEDIA="$root/media" \
  taskset -c "$server_cpus" "$build/pylon" 2>"$root/server.log" &
pid=$!
for _ in $(seq 1 1200); do
  grep -q ": Loaded bench.toml" "$root/server.log" 2>/dev/null && break
  sleep 0.1
done

common=(--url "ws://127.0.0.1:$port" --host bench.test --relay-url wss://bench.test/
  --auth-keys "$root/keys" --pid "$pid")
for shape in "${shapes[@]}"; do
  IFS=: read -r kind a b c <<<"$shape"
  case $kind in
    publish) args=(publish --clients "$a" --pipeline "$b" --events "$c") ;;
    query) args=(query --clients "$a" --queries "$b") ;;
    fanout) args=(fanout --subs "$a" --conns "$b" --rounds "${c:-5}") ;;
    idle) args=(idle --conns "$a") ;;
    *) echo "unknown shape $shape" >&2; exit 2 ;;
  esac
  (cd "$LOADGEN" && taskset -c "$loadgen_cpus" node load.mjs "${args[@]}" "${common[@]}" \
    --label "$shape" 2>/dev/null)
done
