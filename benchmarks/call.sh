#!/usr/bin/env bash
# Usage: benchmarks/call.sh [MINUTES [BUILD_FOLDER]] (3 minutes of the release build in build/ when not given)
# A long video call: the program started for a call (--camera, its window hidden, under Xvfb) feeds a PipeWire
# client through the assistant and the camera plug-in for MINUTES, tracking a looping movie of a head with a voice.
# Every minute it prints the resident memory and the open descriptors of the application, the assistant and the
# camera plug-in, and the frames the client received. At the end it judges whether memory and descriptors stayed
# flat after the first two minutes of warm-up, and whether the client still sees the avatar; it fails when not.
# Leaves the samples in benchmarks/call.txt of the build folder.
set -euo pipefail
if [[ -z ${PLUMORA_CALL_BUS:-} ]]; then
    PLUMORA_CALL_BUS=1 exec dbus-run-session -- "$0" "$@"
fi
cd "$(dirname "$(readlink -f "$0")")/.."
source app/tests/desktop.sh
source scripts/sound-server.sh
source benchmarks/live_session.sh
name=call
minutes=${1:-3}
[[ $minutes =~ ^[0-9]+$ ]] && ((minutes >= 3)) || { echo "call: MINUTES is a whole number of at least 3" >&2; exit 2; }
build=$(readlink -f "${2:-build}")
portrait=/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg
samples=$build/benchmarks/call.txt
mkdir -p "$build/benchmarks"

make_home plumora-call
export HOME=$home
# Frames go to memory: two files of the newest frames, whose numbers count what the client received.
frames=$(mktemp -d /dev/shm/plumora-call-XXXXXX)

started=()
finish() {
    leave_home
    rm -rf "$frames"
}
trap finish EXIT

# The avatar, and a user signed in with it as the current avatar; the camera, PipeWire and its session manager.
start_live_session 150 200

# The call: the client starts the stream, the assistant starts the program for it.
gst-launch-1.0 -q pipewiresrc target-object=Plumora ! video/x-raw,format=ARGB,width=720,height=480 ! \
    multifilesink "location=$frames/%08d.raw" max-files=2 >"$home/gst.log" 2>&1 &
client=$!
started+=($client)
"$build/bin/Plumora" --camera >"$home/app.out" 2>"$home/app.err" &
app=$!
started+=($app)
wait_for 120 "the avatar in the call's frames" python3 app/tests/call_frames.py --shows-avatar "$frames" \
    "$home/first.raw"

assistant=
for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/} pid=${pid%/environ}
    if [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == "$build/bin/assistant" ]] &&
        tr '\0' '\n' 2>/dev/null <"$environ" | grep -qxF "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"; then
        assistant=$pid
    fi
done
[[ -n $assistant ]] || fail "no assistant runs for the call"

resident() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }
descriptors() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }
received() { find "$frames" -name '*.raw' -printf '%f\n' | sort | tail -n 1 | sed 's/^0*\([0-9]\)/\1/; s/\.raw$//'; }

echo "minute application_kB application_fds assistant_kB assistant_fds plugin_kB plugin_fds frames" >"$samples"
previous=0
for ((minute = 0; minute <= minutes; minute++)); do
    ((minute == 0)) || sleep 60
    for pid in "$app" "$assistant" "$camera"; do
        kill -0 "$pid" 2>/dev/null || fail "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null || echo "process $pid")" \
            "ended at minute $minute"
    done
    count=$(received)
    ((minute == 0 || count > previous)) || fail "the client received no frame in minute $minute"
    previous=$count
    echo "$minute $(resident "$app") $(descriptors "$app") $(resident "$assistant") $(descriptors "$assistant")" \
        "$(resident "$camera") $(descriptors "$camera") $count" >>"$samples"
    tail -n 1 "$samples"
done
wait_for 30 "the avatar in the last frames" python3 app/tests/call_frames.py --shows-avatar "$frames" "$home/last.raw"

# Flat: after the warm-up, the last third's memory is no more than 4 MB (or 2%) above the first third's, and no
# descriptor more is open at the end than during the first third.
python3 - "$samples" <<'PYTHON'
import statistics, sys
rows = [list(map(int, line.split())) for line in open(sys.argv[1]).read().splitlines()[1:]]
after = rows[2:]
third = max(1, len(after) // 3)
first, last = after[:third], after[-third:]
flat = True
print("%-12s %12s %12s %10s %6s" % ("process", "memory MB", "growth MB", "fds", "growth"))
for name, column in (("application", 1), ("assistant", 3), ("plug-in", 5)):
    start = statistics.median(r[column] for r in first) / 1024
    end = statistics.median(r[column] for r in last) / 1024
    fds_start = max(r[column + 1] for r in first)
    fds_end = rows[-1][column + 1]
    ok = end - start <= max(4, 0.02 * start) and fds_end <= fds_start
    flat &= ok
    print("%-12s %12.1f %+12.1f %10d %+6d %s" % (name, end, end - start, fds_end, fds_end - fds_start,
                                                 "flat" if ok else "GROWS"))
minutes = rows[-1][0] - rows[0][0]
print("%d frames in %d minutes: %.1f a second" % (rows[-1][7] - rows[0][7], minutes,
                                                 (rows[-1][7] - rows[0][7]) / (60.0 * minutes)))
sys.exit(0 if flat else 1)
PYTHON
