#!/usr/bin/env bash
# Usage: benchmarks/window.sh [SECONDS [BUILD_FOLDER]] (20 s a phase of the release build in build/ when not given)
# What the window costs: Plumora started as a user starts it (its window shown, under Xvfb), with a generated avatar
# and a looping movie and voice as camera and microphone. It prints the share of a core that the process takes with
# its window shown and no call, with the window unmapped (hidden), and then in a call with the window shown, with a
# PipeWire client reading the camera, the client's frame rate beside it: first on the machine as it is, then with 8
# busy processes beside. Leaves the figures in benchmarks/window.txt of the build folder, and the window as it looked
# alone and in the call in window-alone.png and window-in-call.png beside them.
set -euo pipefail
if [[ -z ${PLUMORA_WINDOW_BUS:-} ]]; then
    PLUMORA_WINDOW_BUS=1 exec dbus-run-session -- "$0" "$@"
fi
cd "$(dirname "$(readlink -f "$0")")/.."
source app/tests/desktop.sh
source scripts/sound-server.sh
source benchmarks/live_session.sh
name=window
seconds=${1:-20}
build=$(readlink -f "${2:-build}")
portrait=/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg
report=$build/benchmarks/window.txt
mkdir -p "$build/benchmarks"

make_home plumora-window
export HOME=$home
frames=$(mktemp -d /dev/shm/plumora-window-XXXXXX)
started=()
busy=()
finish() {
    for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
    leave_home
    rm -rf "$frames"
}
trap finish EXIT

start_live_session 200 250

"$build/bin/Plumora" >"$home/app.out" 2>"$home/app.err" &
app=$!
started+=($app)
window=
find_window() { window=$(xdotool search --pid "$app" --onlyvisible 2>/dev/null | tail -n 1) && [[ -n $window ]]; }
wait_for 60 "Plumora's window" find_window
sleep 10 # the viewer loads the avatar and settles

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hertz=$(getconf CLK_TCK)
# Usage: share SECONDS: the process's share of one core over that time, in per cent.
share() {
    local before after
    before=$(ticks "$app")
    sleep "$1"
    after=$(ticks "$app")
    awk -v ticks=$((after - before)) -v hertz="$hertz" -v seconds="$1" 'BEGIN { printf "%.2f", 100 * ticks / (hertz * seconds) }'
}
received() { find "$frames" -name '*.raw' -printf '%f\n' | sort | tail -n 1 | sed 's/^0*\([0-9]\)/\1/; s/\.raw$//'; }

: >"$report"
line() { echo "$*" | tee -a "$report"; }
line "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
line "window shown, no call: $(share "$seconds")% of a core"
import -window "$window" "$build/benchmarks/window-alone.png" 2>/dev/null || true
xdotool windowunmap --sync "$window"
sleep 2
line "window hidden, no call: $(share "$seconds")% of a core"
xdotool windowmap --sync "$window"
sleep 2

gst-launch-1.0 -q pipewiresrc target-object=Plumora ! video/x-raw,format=ARGB,width=720,height=480 ! \
    multifilesink "location=$frames/%08d.raw" max-files=2 >"$home/gst.log" 2>&1 &
started+=($!)
wait_for 120 "the avatar in the call's frames" python3 app/tests/call_frames.py --shows-avatar "$frames" \
    "$home/first.raw"
sleep 5
call() { # label
    local first last cores
    first=$(received)
    cores=$(share "$seconds")
    last=$(received)
    line "$1: client $(awk -v n=$((last - first)) -v s="$seconds" 'BEGIN { printf "%.1f", n / s }') frames a second," \
        "Plumora ${cores}% of a core"
}
call "call, window shown, machine as it is (load $(cut -d' ' -f1 /proc/loadavg))"
import -window "$window" "$build/benchmarks/window-in-call.png" 2>/dev/null || true
for _ in $(seq 8); do
    (while :; do :; done) &
    busy+=($!)
done
sleep 2
call "call, window shown, 8 busy processes beside (load $(cut -d' ' -f1 /proc/loadavg))"
