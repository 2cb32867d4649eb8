#!/usr/bin/env bash
# ./run's sound server: started with its session manager when none answers, stopped with what else ./run started,
# and left alone when one runs already.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/plumora-sound-server.XXXXXX)
trap 'for pid in ${started[@]:-} ${own:-}; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"' EXIT
cd "$root"
source scripts/setup.sh
source scripts/sound-server.sh
fail() { echo "sound server: $*" >&2; exit 1; }
stop_started() {
    local pid
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
}

unset XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS
started=()
start_sound_server "$work" >/dev/null
[[ $XDG_RUNTIME_DIR == "$work/runtime" && $(stat -c %a "$XDG_RUNTIME_DIR") == 700 ]] || fail "no private runtime folder"
names=$(for pid in "${started[@]}"; do ps -o comm= -p "$pid"; done | tr '\n' ' ')
[[ $names == "dbus-daemon pipewire wireplumber " ]] || fail "started: $names"
sound_server_running || fail "PipeWire does not answer"
# Read the whole list before matching: grep -q stops reading at its match, and the writer's broken pipe would fail
# the pipeline.
session_manager_connected() {
    local clients
    clients=$(timeout 5 pw-cli ls Client 2>/dev/null) || return 1
    grep -qi "application.name = \"WirePlumber\"" <<<"$clients"
}
for _ in $(seq 100); do
    session_manager_connected && break
    sleep 0.1
done
session_manager_connected || fail "the session manager did not connect"
stopped=("${started[@]}")
stop_started
for pid in "${stopped[@]}"; do
    kill -0 "$pid" 2>/dev/null && fail "process $pid outlived the run"
done
sound_server_running && fail "PipeWire still answers after the run"

# A daemon that runs already is used as it is.
pipewire >"$work/own.log" 2>&1 &
own=$!
for _ in $(seq 100); do sound_server_running && break; sleep 0.1; done
started=()
start_sound_server "$work" >/dev/null
((${#started[@]} == 0)) || fail "started a second PipeWire"
kill -0 "$own" || fail "the running PipeWire was stopped"
echo "sound server: started, connected and stopped; a running one is kept"
