#!/usr/bin/env bash
# A new user's first run of the real program under Xvfb and a window manager, driven by mouse and keyboard: sign up
# (as the browser would), sign in, welcome, tutorial, tips, pick a portrait, progress, viewer, choose a background,
# then a restart that opens the viewer with everything kept, and a sign-out. Screenshots of each step are left in
# the output folder.
#
#   journey.sh BUILD_FOLDER PORTRAIT OUTPUT_FOLDER
set -euo pipefail
build=$1 portrait=$2 out=$3
rm -rf "$out" && mkdir -p "$out"
home=$(mktemp -d /tmp/plumora-journey-XXXXXX)
export XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_DOCUMENTS_DIR=$home/Documents
export XDG_RUNTIME_DIR=$home/runtime QT_QPA_PLATFORM=xcb
mkdir -p "$XDG_DOCUMENTS_DIR" && mkdir -m 700 "$XDG_RUNTIME_DIR"

started=()
finish() {
    local pid
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
    # The assistant is started on demand by the application, detached: end whatever runs in this journey's runtime
    # folder, so that no program outlives the test.
    local environ
    for environ in /proc/[0-9]*/environ; do
        if tr '\0' '\n' <"$environ" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"; then
            pid=${environ#/proc/} pid=${pid%/environ}
            [[ $pid == "$$" ]] || kill "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$home"
}
trap finish EXIT
fail() {
    echo "journey: $*" >&2
    shot failure || true
    [[ -f $home/app.err ]] && tail -20 "$home/app.err" >&2
    exit 1
}

for display in $(seq 90 140); do [[ -e /tmp/.X11-unix/X$display ]] || break; done
export DISPLAY=:$display
Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp >"$home/xvfb.log" 2>&1 &
started+=($!)
for _ in $(seq 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
openbox >"$home/openbox.log" 2>&1 &
started+=($!)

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
wait_for() { # seconds, description, command...
    local limit=$1 what=$2
    shift 2
    for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
    fail "$what did not happen within $limit s"
}
setting() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], ""))' "$@" 2>/dev/null; }
suite=$XDG_CONFIG_HOME/plumora/group.com.vendrill.dovetane.json

# The photo sheet asks for photos of at least 960 pixels; the portrait is enlarged to pass it.
ffmpeg -loglevel error -y -i "$portrait" -vf scale=1280:1500 -q:v 2 "$home/portrait.jpg"
portrait=$home/portrait.jpg

"$build/bin/plumora-account-service" --settings "$home/service.json" --port 0 >"$home/service.out" 2>"$home/service.err" &
started+=($!)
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
sleep 3
shot 11-viewer
avatar=$(setting "$suite" dovetane_current_avatar)
[[ -n $avatar ]] || fail "no current avatar after the generation"

# The drawer's backgrounds, five to a row: the third picture, or the fourth when a new avatar got the third at
# random.
first=$(setting "$suite" "${avatar}_backgroundID")
[[ $first =~ ^bg([0-9]+)$ ]] || fail "the new avatar has no built-in background"
number=$([[ $first == bg3 ]] && echo 4 || echo 3)
chosen=bg$number
click $((722 + 60 * ((number - 1) % 5))) $((138 + 60 * ((number - 1) / 5))) && sleep 1
shot 12-background
[[ $(setting "$suite" "${avatar}_backgroundID") == "$chosen" ]] || fail "the chosen background was not kept"

kill "$app" && wait "$app" 2>/dev/null || true
start_app
shot 13-restart
[[ $(setting "$suite" dovetane_current_avatar) == "$avatar" ]] || fail "the restart lost the current avatar"
grep -q "access_token" "$XDG_CONFIG_HOME/plumora/"*.json && fail "a token is in a settings file"

# Signing out from the settings popover destroys the viewer inside its own button's handler and brings back the
# sign-in screen.
click 973 60 && sleep 1
shot 14-settings
click 713 468
# The stored user record ("ResponseUserModel" in the archive's hexadecimal) is gone.
wait_for 10 "the sign-out" bash -c "! grep -q 526573706f6e7365557365724d6f64656c '$XDG_CONFIG_HOME/plumora/standard.json'"
sleep 1
shot 15-signed-out
kill -0 "$app" || fail "the program ended at sign-out"
grep -rq "access_token" "$home/app.out" "$home/app.err" && fail "a token is in the log"
echo "journey: signed in, generated $avatar, chose $chosen, restarted into the viewer, signed out"
