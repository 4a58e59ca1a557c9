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

# A fresh data folder with a one-listener configuration, as a trader would set it up.
mkdir -p "$KVN_DATA_DIR"
cat > "$KVN_DATA_DIR/config.toml" <<'TOML'
[server]
parse_mode = "mock"

[[profile]]
key = "main"
name = "Main"
trading_enabled = true

[profile.risk]
sizing_mode = "fixed_lots"
fixed_lots = 0.1

[[profile.source]]
id = "listener-000000000001"
name = "Gold VIP"
platform = "telegram"
chat = "-100123"
entry_mode = "market"
TOML

echo
echo "\$ korvane validate"
"$bin" validate
