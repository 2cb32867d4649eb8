# The running processes of one of this build's programs for one user's runtime folder. Sourced by ./run.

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
