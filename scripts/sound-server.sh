# The PipeWire daemon and its session manager, through which video calls find the virtual camera. Sourced by ./run
# after scripts/setup.sh; `started` is the caller's list of processes to stop at the end.

# Whether a PipeWire daemon answers on this user's runtime folder.
sound_server_running() {
    timeout 5 pw-cli info 0 >/dev/null 2>&1
}

# Usage: start_sound_server STATE_FOLDER
# Starts PipeWire and WirePlumber when no daemon answers (and a session bus for them when there is none), and adds
# what it started to `started`; a running daemon is used as it is. Without a runtime folder, one is made in
# STATE_FOLDER.
start_sound_server() {
    local state=$1 waited
    if [[ -z ${XDG_RUNTIME_DIR:-} || ! -d $XDG_RUNTIME_DIR ]]; then
        export XDG_RUNTIME_DIR=$state/runtime
        mkdir -p -m 700 "$XDG_RUNTIME_DIR"
    fi
    if sound_server_running; then
        echo "PipeWire is running"
        return 0
    fi
    step "Starting PipeWire"
    # The session manager needs a session bus; outside a desktop session there may be none.
    if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]]; then
        dbus-daemon --session --nofork --address="unix:path=$XDG_RUNTIME_DIR/bus" >"$state/dbus.log" 2>&1 &
        started+=($!)
        export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
        for waited in $(seq 100); do
            [[ -S $XDG_RUNTIME_DIR/bus ]] && break
            sleep 0.1
        done
    fi
    pipewire >"$state/pipewire.log" 2>&1 &
    started+=($!)
    for waited in $(seq 100); do
        [[ -S $XDG_RUNTIME_DIR/pipewire-0 ]] && break
        kill -0 "${started[-1]}" 2>/dev/null || { cat "$state/pipewire.log" >&2; return 1; }
        sleep 0.1
    done
    # Without systemd-logind (a container, a chroot) the Bluetooth monitor's seat tracking fails to load, and the
    # session manager then links nothing. Bluetooth is not needed for a camera, so that monitor goes without it.
    local configuration=${XDG_CONFIG_HOME:-$HOME/.config}
    if [[ ! -d /run/systemd/seats ]]; then
        configuration=$state/config
        mkdir -p "$configuration/wireplumber/bluetooth.lua.d"
        echo 'bluez_monitor.properties["with-logind"] = false' \
            >"$configuration/wireplumber/bluetooth.lua.d/60-without-logind.lua"
    fi
    XDG_CONFIG_HOME=$configuration wireplumber >"$state/wireplumber.log" 2>&1 &
    started+=($!)
    for waited in $(seq 100); do
        sound_server_running && return 0
        sleep 0.1
    done
    echo "PipeWire does not answer; see $state/pipewire.log" >&2
    return 1
}
