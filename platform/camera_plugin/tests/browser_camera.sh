#!/usr/bin/env bash
# Usage: browser_camera.sh BUILD_FOLDER
# Runs browser_camera.py on a session bus of its own, with the desktop's portal (whose access dialog needs a
# display: a virtual one) and this build's camera and assistant.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
build=$(readlink -f "$1")
work=$(mktemp -d /tmp/plumora-browser.XXXXXX)
display=
finish() {
    [[ -z $display ]] || kill "$display" 2>/dev/null || true
    # The document portal, which comes with the desktop's portal, mounts its files in the runtime folder.
    fusermount3 -uz "$work/runtime/doc" 2>/dev/null || fusermount -uz "$work/runtime/doc" 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT
number=$((90 + RANDOM % 400))
while [[ -e /tmp/.X11-unix/X$number ]]; do number=$((number + 1)); done
Xvfb ":$number" -screen 0 640x480x24 >"$work/xvfb.log" 2>&1 &
display=$!
for _ in $(seq 50); do
    [[ -e /tmp/.X11-unix/X$number ]] && break
    sleep 0.1
done
# The portal picks its access dialog by the desktop's name.
# The bus's own output (the portal's among it) goes to a log that is kept, with the others, when the test fails.
status=0
DISPLAY=:$number XDG_CURRENT_DESKTOP=GNOME dbus-run-session -- /usr/bin/python3 "$here/browser_camera.py" \
    "$build/bin/plumora-camera" "$build/bin/assistant" "$work" 2>"$work/bus.log" | tee "$work/test.log" || status=$?
if ((status != 0)); then
    kept=$build/browser-camera-logs
    rm -rf "$kept" && mkdir -p "$kept" && cp "$work"/*.log "$kept/"
    echo "The logs of the failed run are in $kept"
fi
exit "$status"
