#!/usr/bin/env bash
# How ./run finds this build's programs that already run for a user: by program file and runtime folder, also when
# the program file was rebuilt after the process started.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/plumora-programs.XXXXXX)
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"' EXIT
source "$root/scripts/programs.sh"
fail() { echo "programs: $*" >&2; exit 1; }

mkdir -p "$work/bin" "$work/mine" "$work/theirs"
cp "$(command -v sleep)" "$work/bin/Plumora"
XDG_RUNTIME_DIR=$work/mine "$work/bin/Plumora" 60 &
pids+=($!)
mine=$!
XDG_RUNTIME_DIR=$work/theirs "$work/bin/Plumora" 60 &
pids+=($!)
theirs=$!
# Another program of the same name elsewhere, for the same user, is not ours.
cp "$(command -v sleep)" "$work/Plumora"
XDG_RUNTIME_DIR=$work/mine "$work/Plumora" 60 &
pids+=($!)
sleep 0.5

[[ $(programs_serving "$work/bin/Plumora" "$work/mine") == "$mine" ]] || fail "mine: $(programs_serving "$work/bin/Plumora" "$work/mine")"
[[ $(programs_serving "$work/bin/Plumora" "$work/theirs") == "$theirs" ]] || fail "theirs"
[[ -z $(programs_serving "$work/bin/Plumora" "$work/nobody") ]] || fail "a runtime folder that nobody uses"
# A build replaces the program file while it runs.
rm "$work/bin/Plumora" && cp "$(command -v sleep)" "$work/bin/Plumora"
[[ $(programs_serving "$work/bin/Plumora" "$work/mine") == "$mine" ]] || fail "mine after a rebuild"
echo "programs: found by program and runtime folder, also after a rebuild"
