# Shared by the benchmarks that run Plumora live under Xvfb (call.sh, window.sh), sourced after app/tests/desktop.sh
# and scripts/sound-server.sh. The caller sets `name` (its word in messages), `build`, `home` (from make_home),
# `portrait` and the array `started` of the processes to watch.

fail() {
    echo "$name: $*" >&2
    [[ -f $home/app.err ]] && tail -20 "$home/app.err" >&2
    exit 1
}

wait_for() { # seconds, description, command...
    local limit=$1 what=$2
    shift 2
    for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
    fail "$what did not happen within $limit s"
}

# Usage: start_live_session FIRST_DISPLAY LAST_DISPLAY
# An avatar of the portrait as the signed-in user's current avatar, a looping movie of it as the camera, an X server
# on a free display of the range, PipeWire with its session manager as ./run starts them, and the camera plug-in,
# whose process is left in `camera`.
start_live_session() {
    "$build/bin/make_avatar" "$portrait" "$home/generated" >"$home/generation.log" 2>&1 ||
        fail "no avatar: $(tail -n 3 "$home/generation.log")"
    "$build/benchmarks/call_home" "$home/generated" bg3 >/dev/null
    film_portrait "$portrait"
    start_x_server "$1" "$2"
    step() { echo "$*"; }
    start_sound_server "$home" >"$home/sound-server.log" 2>&1 || fail "no sound server: $(cat "$home/sound-server.log")"
    "$build/bin/plumora-camera" >"$home/camera.log" 2>&1 &
    camera=$!
    started+=($camera)
    wait_for 30 "the camera node" bash -c 'pw-cli ls Node 2>/dev/null | grep -q "node.name = \"Plumora\""'
}
