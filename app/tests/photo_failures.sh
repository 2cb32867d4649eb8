#!/usr/bin/env bash
# Usage: app/tests/photo_failures.sh BUILD_FOLDER OUTPUT_FOLDER
# The real program under Xvfb, as a new user meets every failure they can act on: signing in while the account
# service is down, then on the photo sheet a text file named .jpg, a photo too large to read, one too small, a photo
# of dogs, and, on a full disk mounted over the avatars' folder, no space left; last a group photo, told to show more
# than one face. Each leaves a screenshot in
# OUTPUT_FOLDER, and the program's own words are checked in its log of alerts. A user who is not root runs it in a user
# and mount namespace of its own, where the small disk can be mounted.
set -euo pipefail
build=$(cd "$1" && pwd) out=$2
if [[ $EUID != 0 && -z ${PLUMORA_OWN_MOUNTS:-} ]] && unshare --user --map-root-user --mount true 2>/dev/null; then
    PLUMORA_OWN_MOUNTS=1 exec unshare --user --map-root-user --mount "$0" "$@"
fi
if [[ -z ${PLUMORA_JOURNEY_BUS:-} ]]; then
    PLUMORA_JOURNEY_BUS=1 exec dbus-run-session -- "$0" "$@"
fi
slowdown=${PLUMORA_JOURNEY_SLOWDOWN:-1}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/desktop.sh"
rm -rf "$out" && mkdir -p "$out"
make_home plumora-photo-failures
started=()
mounted=
cleanup() {
    [[ -z $mounted ]] || umount "$mounted" 2>/dev/null || true
    leave_home
}
trap cleanup EXIT
fail() {
    echo "photo failures: $*" >&2
    shot failure || true
    [[ -f $home/app.err ]] && tail -20 "$home/app.err" >&2
    [[ -f $home/service.err ]] && tail -5 "$home/service.err" >&2
    exit 1
}
trap 'fail "line $LINENO failed: $BASH_COMMAND"' ERR
shot() { ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i "$DISPLAY" -frames:v 1 "$out/$1.png"; }
click() {
    local window x y
    window=$(xdotool search --onlyvisible --name '^Plumora$' | head -n 1)
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdotool mousemove $((X + $1)) $((Y + $2)) click 1
}
click_in() {
    local window
    window=$(xdotool search --onlyvisible --name "^$1\$" | tail -n 1)
    [[ -n $window ]] || fail "no window \"$1\""
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdotool mousemove $((X + $2)) $((Y + $3)) click 1
}
wait_for() {
    local limit=$(($1 * slowdown)) what=$2
    shift 2
    for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
    fail "$what did not happen within $limit s"
}
# The text of the alert that the program shows: it writes every alert to its error log.
said() { grep -qF "$1" "$home/app.err"; }

start_x_server 141 190
openbox >"$home/openbox.log" 2>&1 &
started+=($!)

# The photos.
portrait=/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg
printf 'These are my notes, not a photo.\n' >"$home/notes.jpg"
ffmpeg -loglevel error -y -i "$portrait" -vf scale=1280:1500 -q:v 2 "$home/portrait.jpg"
ffmpeg -loglevel error -y -i "$portrait" -vf scale=200:234 "$home/small.png"
# A PNG whose header names 20000 x 20000 pixels.
python3 - "$home/small.png" "$home/huge.png" <<'EOF'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
header = data[12:29]
fields = struct.pack(">II", 20000, 20000) + header[12:]
chunk = b"IHDR" + fields
data = data[:8] + struct.pack(">I", 13) + chunk + struct.pack(">I", zlib.crc32(chunk)) + data[33:]
open(sys.argv[2], "wb").write(data)
EOF
# Enlarged past the sheet's size question.
ffmpeg -loglevel error -y -i /usr/share/doc/libdlib19.1/examples/faces/dogs.jpg -vf scale=1600:-2 -q:v 2 "$home/dogs.jpg"
ffmpeg -loglevel error -y -i /usr/share/doc/libdlib19.1/examples/faces/2008_002506.jpg -vf scale=1600:-2 -q:v 2 \
    "$home/group.jpg"

start_service() {
    rm -f "$home/service.out"
    "$build/bin/plumora-account-service" --settings "$home/service.json" --port "$1" >"$home/service.out" \
        2>"$home/service.err" &
    service=$!
    started+=($service)
    wait_for 10 "the account service's start" test -s "$home/service.out"
}
start_service 0
address=$(head -n 1 "$home/service.out" | grep -o 'https\?://[^ ]*')
port=$(sed -E 's|.*:([0-9]+)/?$|\1|' <<<"$address")
"$build/bin/plumora-link-service" "$home/service.json" "$address"
code=$(curl -s -o /dev/null -w '%{http_code}' --data-urlencode "email=new.user@example.org" \
    --data-urlencode "password=correct horse" --data-urlencode "confirmation=correct horse" "${address}accounts/register/")
[[ $code == 201 ]] || fail "sign-up answered $code"

"$build/bin/Plumora" >"$home/app.out" 2>"$home/app.err" &
started+=($!)
wait_for 20 "the main window" xdotool search --onlyvisible --name '^Plumora$'
sleep 2

# The service goes away before the right password is sent.
kill "$service" && wait "$service" 2>/dev/null || true
click 749 275 && xdotool type --delay 15 "new.user@example.org"
click 749 347 && xdotool type --delay 15 "correct horse"
click 749 413 && sleep 2
shot 01-sign-in-service-down
start_service "$port"
# The error panel moved the button down.
click 749 452
wait_for 20 "the signed-in user" grep -qs vendrill_user_id "$XDG_CONFIG_HOME/plumora/standard.json"
sleep 1
click 519 525 && sleep 1.5
click 519 525 && sleep 1.5
click 519 525 && sleep 1.5
click 519 494 && sleep 2
wait_for 10 "the photo sheet" xdotool search --name '^Choose a photo$'
click_in "Choose a photo" 412 63 && sleep 1

# Chooses the file on the sheet's "From this computer" side.
choose() {
    click_in "Choose a photo" 359 478 && sleep 2
    xdotool key ctrl+a && xdotool type --delay 5 "$1" && xdotool key Return
    sleep 2
}
# A file the sheet refuses: its alert, then back to the sheet.
refused() { # file, screenshot, words
    choose "$1"
    wait_for 10 "the alert about $(basename "$1")" said "$3"
    shot "$2"
    xdotool key Return && sleep 1
}
refused "$home/notes.jpg" 02-not-a-picture "This file is not a picture."
refused "$home/huge.png" 03-too-large "This photo is too large to read (400 megapixels)."
refused "$home/small.png" 04-too-small "This photo is too small (200 x 234 pixels)."

# A photo of dogs is read, then the generation says that it shows no human face.
choose "$home/dogs.jpg"
click_in "Choose a photo" 359 444
wait_for 60 "the no-face alert" said "No human face was found in this photo."
sleep 1
shot 05-no-face
xdotool key Return && sleep 1

# No space left for the new avatar: a full disk over the avatars' folder (where a disk can be mounted).
if [[ $EUID == 0 ]]; then
    mkdir -p "$XDG_DOCUMENTS_DIR/models"
    mount -t tmpfs -o size=64k tmpfs "$XDG_DOCUMENTS_DIR/models"
    mounted=$XDG_DOCUMENTS_DIR/models
    head -c 60000 /dev/zero >"$mounted/filler" || true
    # "Take another selfie", under the photo of the failed avatar.
    click 519 550 && sleep 2
    wait_for 10 "the photo sheet" xdotool search --name '^Choose a photo$'
    click_in "Choose a photo" 412 63 && sleep 1
    choose "$home/portrait.jpg"
    click_in "Choose a photo" 359 444
    wait_for 30 "the full-disk alert" said "There is no space left on the disk that holds"
    sleep 1
    shot 06-no-space
    xdotool key Return && sleep 1
    umount "$mounted" && mounted=
else
    echo "no disk can be mounted here: the full disk is left out"
fi

# A group photo: the hint under it says that it shows more than one face, and its avatar is made.
click 519 550 && sleep 2
wait_for 10 "the photo sheet" xdotool search --name '^Choose a photo$'
click_in "Choose a photo" 412 63 && sleep 1
choose "$home/group.jpg"
click_in "Choose a photo" 359 444
wait_for 20 "the several-faces hint" said "Photo hint: This photo shows more than one face"
sleep 1
shot 07-several-faces
wait_for 90 "the group photo's avatar" compgen -G "$XDG_DOCUMENTS_DIR/models/*/model.gltf"
echo "photo failures: every failure said what to do; screenshots in $out"
