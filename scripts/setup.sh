# Shared by ./run and ./check, which source it from the repository's root.

step() { printf '\033[1m==> %s\033[0m\n' "$*"; }

# Prints the packages of the named groups of packages.txt.
packages_in() {
    awk -v groups=" $* " '
        { sub(/ *#.*/, "") }
        /^\[/ { wanted = index(groups, " " substr($0, 2, length - 2) " "); next }
        wanted && NF' packages.txt
}

install_packages() {
    local installed package missing=() as_root=()
    installed=$(dpkg-query -W -f '${db:Status-Status} ${Package}\n' | sed -n 's/^installed //p')
    for package in $(packages_in "$@"); do
        # Node.js from elsewhere brings its own npm, and conflicts with Debian's.
        [[ $package == npm ]] && command -v npm >/dev/null && continue
        grep -qxF "$package" <<<"$installed" || missing+=("$package")
    done
    ((${#missing[@]})) || return 0

    step "Installing ${missing[*]}"
    ((EUID == 0)) || as_root=(sudo)
    "${as_root[@]}" apt-get update -qq
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Usage: build PRESET FOLDER [TARGET...]
build() {
    local preset=$1 folder=$2 jobs
    shift 2
    if [[ ! -f $folder/build.ninja ]]; then
        step "Configuring"
        cmake --preset "$preset" --log-level=WARNING
    fi
    # The heaviest files take about a gigabyte to compile. PLUMORA_JOBS overrides the count.
    jobs=${PLUMORA_JOBS:-}
    [[ -n $jobs ]] || jobs=$(awk -v cores="$(nproc)" '/^MemTotal/ { fit = int($2 / 1048576); print fit < 1 ? 1 : fit < cores ? fit : cores }' /proc/meminfo)
    step "Building"
    ninja -C "$folder" -j "$jobs" "$@"
}
