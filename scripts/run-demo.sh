#!/usr/bin/env bash
# The README's main job: runs the furthest road of the program that works on the
# embedded default, with no vendor service, no Telegram and no real terminal.
set -euo pipefail
tree=${1:-build/release}
bin="$tree/src/app/korvane"
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
export KVN_DATA_DIR="$demo/data"

echo "\$ korvane version"
"$bin" version

# A fresh data folder with the demo's one-listener configuration (scripts/demo-config.toml,
# shared with the command tests), and the profile's bridge token that the expert's inputs
# carry.
port=$(shuf -i 20000-60000 -n 1)
mkdir -p "$KVN_DATA_DIR/profiles/main"
chmod 700 "$KVN_DATA_DIR" "$KVN_DATA_DIR/profiles" "$KVN_DATA_DIR/profiles/main"
(umask 077 && sed "s/@PORT@/$port/g" "$(dirname "$0")/demo-config.toml" > "$KVN_DATA_DIR/config.toml")
chmod 600 "$KVN_DATA_DIR/config.toml"
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
(umask 077 && printf '%s' "$token" > "$KVN_DATA_DIR/profiles/main/bridge.token")

# The simulated expert, on the profile's bridge address with the profile's token; it ends
# with the demo.
"$tree/tools/sim_expert/kvn_sim_expert" -port "$port" -token "$token" -transport socket \
  2> "$demo/sim_expert.log" &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; rm -rf "$demo"' EXIT

echo
echo "\$ korvane test-signal \"buy GOLD sl 2390 tp 2405 tp 2410 tp 2420\""
"$bin" test-signal "buy GOLD sl 2390 tp 2405 tp 2410 tp 2420"

echo
echo "\$ korvane test-signal \"buy limit GOLD entry 2395 sl 2385 tp 2410\""
"$bin" test-signal "buy limit GOLD entry 2395 sl 2385 tp 2410"

echo
echo "\$ korvane history"
echo "(test-signal journals nothing, so the profile's journal holds no entry)"
"$bin" history

echo
echo "\$ korvane validate"
"$bin" validate
