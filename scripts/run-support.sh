# What ./run needs to know before it starts anything: the files that stand in for a camera and a microphone, and
# the programs of this build that run already. Sourced by ./run, before and after it enters the repository.

# Usage: resolve_device_files
# Makes the paths in PLUMORA_CAMERA_FILE and PLUMORA_MICROPHONE_FILE absolute, as they are named from the folder
# that the user is in; fails naming the variable when one names no file.
resolve_device_files() {
    local variable
    for variable in PLUMORA_CAMERA_FILE PLUMORA_MICROPHONE_FILE; do
        [[ -n ${!variable:-} ]] || continue
        if [[ ! -f ${!variable} ]]; then
            echo "$variable names ${!variable}, which is not a file" >&2
            return 1
        fi
        export "$variable=$(readlink -f "${!variable}")"
    done
}

# Usage: programs_serving PROGRAM RUNTIME_FOLDER
# Prints, one a line, the process ids of PROGRAM (its absolute path) whose XDG_RUNTIME_DIR is RUNTIME_FOLDER. A
# process whose program file was rebuilt since it started counts too.
programs_serving() {
    local exe pid program
    for exe in /proc/[0-9]*/exe; do
        program=$(readlink "$exe" 2>/dev/null) || continue
        [[ $program == "$1" || $program == "$1 (deleted)" ]] || continue
        pid=${exe#/proc/} pid=${pid%/exe}
        tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "XDG_RUNTIME_DIR=$2" && echo "$pid"
    done
    return 0
}

# Usage: install_user_services BUILD_FOLDER
# When the user's service manager runs, installs the units of the virtual camera for this build's programs into the
# user's unit folder and enables them: the camera "Plumora" is then there at every login, and the assistant starts
# when a call first asks for it (and starts Plumora). The display that ./run has is handed to the manager, so
# that a Plumora the assistant starts has a window. Fails, changing nothing, when no service manager runs.
install_user_services() {
    local units=$1/share/systemd/user folder=${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user variable
    systemctl --user show-environment >/dev/null 2>&1 || return 1
    mkdir -p "$folder"
    cp "$units"/plumora-* "$folder/"
    for variable in DISPLAY WAYLAND_DISPLAY XAUTHORITY; do
        [[ -z ${!variable:-} ]] || systemctl --user import-environment "$variable"
    done
    systemctl --user daemon-reload
    systemctl --user enable --now plumora-assistant.socket plumora-camera.service
}
