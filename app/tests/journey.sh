#!/usr/bin/env bash
# A new user's first run of the real program under Xvfb and a window manager, driven by mouse and keyboard: sign up
# (as the browser would), sign in, welcome, tutorial, tips, pick a portrait, progress, viewer, choose a background.
# A video call then sees that avatar on that background through PipeWire, moving with the file-backed camera, and
# the screen shows its mirror image. Then the program starts for a call with --camera and stays behind, a second
# start shows its viewer with everything kept, and the settings popover signs out. Screenshots of each step and the
# call's frames are left in the output folder.
#
#   journey.sh BUILD_FOLDER PORTRAIT OUTPUT_FOLDER
#
# PLUMORA_JOURNEY_SLOWDOWN, a whole number (1 unless set), multiplies every time limit, for a build whose programs
# run that many times slower.
set -euo pipefail
# PipeWire and its session manager want a session bus: the journey brings its own.
if [[ -z ${PLUMORA_JOURNEY_BUS:-} ]]; then
    PLUMORA_JOURNEY_BUS=1 exec dbus-run-session -- "$0" "$@"
fi
build=$1 portrait=$2 out=$3
slowdown=${PLUMORA_JOURNEY_SLOWDOWN:-1}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/desktop.sh"
rm -rf "$out" && mkdir -p "$out"
make_home plumora-journey
# Under ThreadSanitizer a program goes on after a report: each one writes its reports to a file of its own here, and
# any such file fails the journey.
[[ -z ${TSAN_OPTIONS:-} ]] || export TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$home/thread-sanitizer"

started=()
trap leave_home EXIT
fail() {
    echo "journey: $*" >&2
    shot failure || true
    [[ -f $home/app.err ]] && tail -20 "$home/app.err" >&2
    grep -h SUMMARY "$home"/thread-sanitizer.* >&2 2>/dev/null || true
    exit 1
}
trap 'fail "line $LINENO failed: $BASH_COMMAND"' ERR

shot() { ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i "$DISPLAY" -frames:v 1 "$out/$1.png"; }
# Clicks at x, y of the main window's content.
click() {
    local window x y
    window=$(xdotool search --onlyvisible --name '^Plumora$' | head -n 1)
    eval "$(xdotool getwindowgeometry --shell "$window")"
    local y=$2
    ((y >= 0)) || y=$((HEIGHT + y)) # from the bottom
    xdotool mousemove $((X + $1)) $((Y + y)) click 1
}
# Clicks at x, y of the window titled $1.
click_in() {
    local window
    window=$(xdotool search --onlyvisible --name "^$1\$" | tail -n 1)
    [[ -n $window ]] || fail "no window \"$1\""
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdotool mousemove $((X + $2)) $((Y + $3)) click 1
}
wait_for() { # seconds (at full speed), description, command...
    local limit=$(($1 * slowdown)) what=$2
    shift 2
    for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
    fail "$what did not happen within $limit s"
}
setting() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], ""))' "$@" 2>/dev/null; }
suite=$XDG_CONFIG_HOME/plumora/group.com.vendrill.dovetane.json

start_x_server 90 140
openbox >"$home/openbox.log" 2>&1 &
started+=($!)
film_portrait "$portrait"

# The photo sheet asks for photos of at least 960 pixels; the portrait is enlarged to pass it.
ffmpeg -loglevel error -y -i "$portrait" -vf scale=1280:1500 -q:v 2 "$home/portrait.jpg"
portrait=$home/portrait.jpg

# The virtual camera as video calls see it: PipeWire with its session manager, and the camera plug-in.
# They are started as ./run starts them, which also works without systemd-logind (in a container or a chroot).
step() { echo "$*"; }
source "$here/../../scripts/sound-server.sh"
start_sound_server "$home" >"$home/sound-server.log" 2>&1 || fail "no sound server: $(cat "$home/sound-server.log")"
"$build/bin/plumora-camera" >"$home/camera.log" 2>&1 &
started+=($!)
wait_for 30 "the camera node" bash -c 'pw-cli ls Node 2>/dev/null | grep -q "node.name = \"Plumora\""'
# A video call in the background: each frame it sees, 720 x 480, A, R, G, B, goes to a file of its own in the
# folder $1, of which the newest $2 are kept when given. Its process is $call.
start_call() {
    mkdir -p "$1"
    timeout $((300 * slowdown)) gst-launch-1.0 -q pipewiresrc target-object=Plumora ! \
        video/x-raw,format=ARGB,width=720,height=480 ! multifilesink "location=$1/%06d.raw" ${2:+"max-files=$2"} \
        >"$home/gst.log" 2>&1 &
    call=$!
    started+=($call)
}

"$build/bin/plumora-account-service" --settings "$home/service.json" --port 0 >"$home/service.out" 2>"$home/service.err" &
service=$!
started+=($service)
wait_for 10 "the account service's start" test -s "$home/service.out"
address=$(head -n 1 "$home/service.out" | grep -o 'https\?://[^ ]*')
"$build/bin/plumora-link-service" "$home/service.json" "$address"

start_app() {
    "$build/bin/Plumora" >"$home/app.out" 2>"$home/app.err" &
    app=$!
    started+=($app)
    wait_for 20 "the main window" xdotool search --onlyvisible --name '^Plumora$'
    sleep 2
}

start_app
shot 01-sign-in
# Signing up happens on the service's page in the browser; the form is posted as the browser would.
code=$(curl -s -o /dev/null -w '%{http_code}' --data-urlencode "email=New.User@example.org" \
    --data-urlencode "password=correct horse" --data-urlencode "confirmation=correct horse" "${address}accounts/register/")
[[ $code == 201 ]] || fail "sign-up answered $code"

click 749 275 && xdotool type --delay 15 "new.user@example.org"
click 749 347 && xdotool type --delay 15 "correct horse"
shot 02-typed
click 749 413
wait_for 20 "the signed-in user" grep -qs vendrill_user_id "$XDG_CONFIG_HOME/plumora/standard.json"
sleep 1
shot 03-welcome
click 519 525 && sleep 1.5 && shot 04-tutorial
click 519 525 && sleep 1.5 && shot 05-tutorial-next
click 519 525 && sleep 1.5 && shot 06-tips
click 519 494 && sleep 2
wait_for 10 "the photo sheet" xdotool search --name '^Choose a photo$'
shot 07-photo-sheet
click_in "Choose a photo" 412 63 && sleep 1 && shot 08-from-this-computer
click_in "Choose a photo" 359 478 && sleep 2
xdotool key ctrl+a && xdotool type --delay 10 "$portrait" && xdotool key Return
sleep 2
shot 09-photo-chosen
click_in "Choose a photo" 359 444
sleep 1.5
shot 10-progress
wait_for 120 "a generated avatar" bash -c "ls '$XDG_DOCUMENTS_DIR'/models/*/model.gltf >/dev/null 2>&1"
# The files are written before the generation finishes; the viewer opens once the avatar is current and has its
# background.
avatar_shown() {
    local current
    current=$(setting "$suite" dovetane_current_avatar)
    [[ -n $current && -n $(setting "$suite" "${current}_backgroundID") ]]
}
wait_for 120 "the new avatar in the viewer" avatar_shown
sleep 1
shot 11-viewer
avatar=$(setting "$suite" dovetane_current_avatar)

# The drawer's backgrounds, five to a row: the third picture, or the fourth when a new avatar got the third at
# random.
first=$(setting "$suite" "${avatar}_backgroundID")
[[ $first =~ ^bg([0-9]+)$ ]] || fail "the new avatar has no built-in background"
number=$([[ $first == bg3 ]] && echo 4 || echo 3)
chosen=bg$number
click $((722 + 60 * ((number - 1) % 5))) $((138 + 60 * ((number - 1) / 5)))
kept_background() { [[ $(setting "$suite" "${avatar}_backgroundID") == "$chosen" ]]; }
wait_for 10 "the chosen background's keeping" kept_background
sleep 1 # for the screenshot: the viewer draws the new background with its next frame
shot 12-background

# A video call: it sees that avatar on that background, moving with the camera; the screen is its mirror image. A
# call opens on the assistant's placeholder picture when the program has sent no frame for a while, until its next
# one comes, which a slow build may take seconds to send: the frames checked are the 180 after the avatar shows.
start_call "$home/call"
wait_for 60 "the avatar in the call's frames" python3 "$here/call_frames.py" --shows-avatar "$home/call" \
    "$home/first.raw"
seen=$(find "$home/call" -name '*.raw' | sort | tail -n 1)
find "$home/call" -name '*.raw' ! -newer "$seen" -delete
# The newest file may still be being written.
wait_for 60 "180 frames of the call" bash -c "(( \$(find '$home/call' -name '*.raw' | wc -l) > 180 ))"
shot 13-call
kill "$call" && wait "$call" 2>/dev/null || true
# Not `sort | head`: head's early exit can end sort by a broken pipe, which fails the pipeline.
mapfile -t frames < <(find "$home/call" -name '*.raw' | sort)
cat "${frames[@]:0:180}" >"$home/call.raw"
ffmpeg -loglevel error -y -f rawvideo -pix_fmt argb -s 720x480 -i "$home/call.raw" -vf "select=eq(n\,179)" \
    -frames:v 1 "$out/13-call-frame.png"
eval "$(xdotool getwindowgeometry --shell "$(xdotool search --onlyvisible --name '^Plumora$' | head -n 1)")"
python3 "$here/call_frames.py" "$home/call.raw" "$out/13-call.png" "$((X + 10)),$((Y + 40)),640,640" \
    "$build/share/plumora" "$chosen" >"$out/call.txt" 2>&1 || fail "what the call saw: $(grep -v '^ok' "$out/call.txt")"

# The program ends, and starts again as the assistant starts it for a call that wants frames: with --camera. The
# window stays behind while the frames flow. The account service is gone by then: what the user has is kept on this
# machine.
kill "$app" && wait "$app" 2>/dev/null || true
kill "$service" && wait "$service" 2>/dev/null || true
wait_for 20 "the program's end" bash -c '! xdotool search --onlyvisible --name "^Plumora\$" >/dev/null'
"$build/bin/Plumora" --camera >"$home/app.out" 2>"$home/app.err" &
app=$!
started+=($app)
start_call "$home/behind" 4
wait_for 120 "the avatar in the call's frames" python3 "$here/call_frames.py" --shows-avatar "$home/behind" \
    "$home/behind.raw"
xdotool search --onlyvisible --name '^Plumora$' >/dev/null && fail "the window came to the front for the call"
shot 14-behind
ffmpeg -loglevel error -y -f rawvideo -pix_fmt argb -s 720x480 -i "$home/behind.raw" -frames:v 1 \
    "$out/14-behind-frame.png"
kill "$call" && wait "$call" 2>/dev/null || true

# Starting the program again shows the running one's window, with the viewer and everything kept.
timeout $((20 * slowdown)) "$build/bin/Plumora" >"$home/second.out" 2>&1 ||
    fail "a second start did not hand over to the first"
wait_for 20 "the window" xdotool search --onlyvisible --name '^Plumora$'
sleep 2
shot 15-restart
[[ $(setting "$suite" dovetane_current_avatar) == "$avatar" ]] || fail "the restart lost the current avatar"
kept_background || fail "the restart lost the background"
grep -q "access_token" "$XDG_CONFIG_HOME/plumora/"*.json && fail "a token is in a settings file"

# Signing out from the settings popover destroys the viewer inside its own button's handler and brings back the
# sign-in screen.
# The popover is a window of its own: wait until it shows before clicking in it.
windows=$(xdotool search --onlyvisible --class Plumora | wc -l)
click 973 60
wait_for 10 "the settings popover" bash -c "(( \$(xdotool search --onlyvisible --class Plumora | wc -l) > $windows ))"
sleep 0.5
shot 16-settings
click 713 468
# The stored user record ("ResponseUserModel" in the archive's hexadecimal) is gone.
wait_for 10 "the sign-out" bash -c "! grep -q 526573706f6e7365557365724d6f64656c '$XDG_CONFIG_HOME/plumora/standard.json'"
sleep 1
shot 17-signed-out
kill -0 "$app" || fail "the program ended at sign-out"
grep -rq "access_token" "$home/app.out" "$home/app.err" && fail "a token is in the log"
reports=$(cat "$home"/thread-sanitizer.* 2>/dev/null || true)
[[ -z $reports ]] || fail "ThreadSanitizer reported:"$'\n'"$reports"
echo "journey: signed in, generated $avatar, chose $chosen, restarted into the viewer without the service, signed out"
