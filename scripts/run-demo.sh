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

# A fresh data folder with a one-listener configuration, as a trader would set it up, and
# the profile's bridge token that the expert's inputs carry.
port=$(shuf -i 20000-60000 -n 1)
mkdir -p "$KVN_DATA_DIR/profiles/main"
chmod 700 "$KVN_DATA_DIR" "$KVN_DATA_DIR/profiles" "$KVN_DATA_DIR/profiles/main"
cat > "$KVN_DATA_DIR/config.toml" <<TOML
[bridge]
listen = "127.0.0.1:$port"

[server]
parse_mode = "mock"

[[profile]]
key = "main"
name = "Main"
trading_enabled = true

[profile.risk]
sizing_mode = "fixed_lots"
fixed_lots = 0.1
multi_tp = "split"

[[profile.source]]
id = "listener-000000000001"
name = "Gold VIP"
platform = "telegram"
enabled = true
chat = "-100123"
entry_mode = "limit"
TOML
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
echo "(test-signal journals nothing, so the journal stays empty)"
"$bin" history || true

echo
echo "\$ korvane validate"
"$bin" validate
