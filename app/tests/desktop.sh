# A desktop of its own for the real programs, as the journey test and the call benchmark run them: a home under /tmp
# with its own runtime folder, an X server on a display nobody uses, and a camera and a microphone that are files.
# Sourced; the caller keeps the processes to stop in `started` and defines `wait_for SECONDS WHAT COMMAND...`.

# Usage: make_home NAME
# Makes the home ($home, /tmp/NAME-XXXXXX) and points the XDG folders into it.
make_home() {
    home=$(mktemp -d "/tmp/$1-XXXXXX")
    export XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_DOCUMENTS_DIR=$home/Documents
    export XDG_RUNTIME_DIR=$home/runtime QT_QPA_PLATFORM=xcb
    mkdir -p "$XDG_DOCUMENTS_DIR" && mkdir -m 700 "$XDG_RUNTIME_DIR"
}

# Stops what was started, then whatever else runs in this home's runtime folder (the assistant is started on demand,
# detached), so that no program outlives the caller; then removes the home.
leave_home() {
    local pid environ
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
    for environ in /proc/[0-9]*/environ; do
        if tr '\0' '\n' 2>/dev/null <"$environ" | grep -qxF "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"; then
            pid=${environ#/proc/} pid=${pid%/environ}
            [[ $pid == "$$" ]] || kill "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$home"
}

# Usage: start_x_server FIRST LAST
# Xvfb, 1280 x 800, on the first display from FIRST to LAST that nobody uses; waits until it answers.
start_x_server() {
    local display
    # X servers also listen on abstract sockets, which a chroot's own /tmp does not show.
    for display in $(seq "$1" "$2"); do
        [[ -e /tmp/.X11-unix/X$display ]] || grep -q "@/tmp/.X11-unix/X$display\$" /proc/net/unix || break
    done
    export DISPLAY=:$display
    Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp >"$home/xvfb.log" 2>&1 &
    started+=($!)
    wait_for 10 "the X server's start" bash -c 'xdotool getmouselocation >/dev/null 2>&1'
}

# Usage: film_portrait PORTRAIT
# The camera films the portrait leaning to the picture's right by 8 to 20 degrees and back, and the microphone hears
# a voice; the programs loop both.
film_portrait() {
    ffmpeg -loglevel error -y -loop 1 -i "$1" -t 6 -r 30 -vf "scale=-2:400,pad=640:480:(ow-iw)/2:40:gray,\
rotate='(14+6*sin(2*PI*t/3))*PI/180':fillcolor=gray,format=yuv420p" -c:v libx264 "$home/head.mp4"
    espeak-ng -v en-us -w "$home/voice.wav" "Hello everybody, can you see me? This is my avatar talking."
    export PLUMORA_CAMERA_FILE=$home/head.mp4 PLUMORA_MICROPHONE_FILE=$home/voice.wav
}
