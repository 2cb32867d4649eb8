#!/usr/bin/env bash
# What ./run finds out before it starts anything: the camera and microphone files, named from the user's folder, and
# this build's programs that already run for a user, by program file and runtime folder, also when the program file
# was rebuilt after the process started.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/plumora-programs.XXXXXX)
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"' EXIT
source "$root/scripts/run-support.sh"
fail() { echo "run support: $*" >&2; exit 1; }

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

# The files are named from where the user is.
mkdir -p "$work/user"
touch "$work/user/face.mp4" "$work/user/voice.wav"
(
    cd "$work/user"
    export PLUMORA_CAMERA_FILE=face.mp4 PLUMORA_MICROPHONE_FILE=voice.wav
    resolve_device_files
    [[ $PLUMORA_CAMERA_FILE == "$work/user/face.mp4" && $PLUMORA_MICROPHONE_FILE == "$work/user/voice.wav" ]] ||
        fail "resolved to $PLUMORA_CAMERA_FILE and $PLUMORA_MICROPHONE_FILE"
    unset PLUMORA_MICROPHONE_FILE
    resolve_device_files && [[ -z ${PLUMORA_MICROPHONE_FILE:-} ]] || fail "an unset variable"
    for missing in "PLUMORA_CAMERA_FILE=fase.mp4" "PLUMORA_MICROPHONE_FILE=$work/user"; do
        message=$(env "$missing" bash -c "source '$root/scripts/run-support.sh' && resolve_device_files" 2>&1) &&
            fail "$missing was taken"
        [[ $message == "${missing%%=*} names ${missing#*=}, which is not a file" ]] || fail "$missing: $message"
    done
)
# The camera's units go to the user's unit folder and are enabled where a service manager answers; nothing
# changes where none does. A stand-in systemctl notes what it is asked.
mkdir -p "$work/tools" "$work/build/share/systemd/user"
for unit in plumora-assistant.socket plumora-assistant.service plumora-camera.service; do
    echo "ExecStart=$work/build/bin/$unit" >"$work/build/share/systemd/user/$unit"
done
cat >"$work/tools/systemctl" <<'STANDIN'
#!/bin/sh
echo "$*" >>"$CALLS"
[ "$2" != show-environment ] || [ -n "$MANAGER" ]
STANDIN
chmod +x "$work/tools/systemctl"
(
    export PATH=$work/tools:$PATH CALLS=$work/calls XDG_CONFIG_HOME=$work/config DISPLAY=:7
    unset WAYLAND_DISPLAY XAUTHORITY
    install_user_services "$work/build" && fail "units installed without a service manager"
    [[ ! -e $work/config/systemd ]] || fail "units written without a service manager"
    MANAGER=1 install_user_services "$work/build" || fail "the units were not installed"
    cmp -s "$work/config/systemd/user/plumora-camera.service" "$work/build/share/systemd/user/plumora-camera.service" ||
        fail "the camera's unit is not in the user's folder"
    expected=$'--user show-environment\n--user show-environment\n--user import-environment DISPLAY\n--user daemon-reload'
    expected+=$'\n--user enable --now plumora-assistant.socket plumora-camera.service'
    [[ $(cat "$work/calls") == "$expected" ]] || fail "systemctl was asked: $(cat "$work/calls")"
)
echo "run support: device files named from the user's folder; programs found by file and runtime folder; the" \
    "camera's units installed where a service manager runs"
