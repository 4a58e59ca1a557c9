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
