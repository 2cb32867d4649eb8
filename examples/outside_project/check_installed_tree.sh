#!/usr/bin/env bash
# Usage: check_installed_tree.sh BUILD_FOLDER PROJECT_FOLDER PHOTO FACELESS_PHOTO [SANITIZERS]
# Installs the build into a fresh prefix, builds the project of its own against it, and runs both that and the
# installed make_avatar from another folder, on the photo and on one without a face. A library built with sanitizers needs a host built with them too.
# Under ThreadSanitizer (TSAN_OPTIONS set) each program writes its reports to a file of its own, and any report fails
# the check, whatever the program's exit status.
set -euo pipefail
build=$1 project=$2 photo=$3 faceless=$4 sanitizers=${5:-}
flags=()
[[ -z $sanitizers ]] || flags=(-DCMAKE_C_FLAGS="-fsanitize=$sanitizers" -DCMAKE_CXX_FLAGS="-fsanitize=$sanitizers"
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitizers")
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
[[ -z ${TSAN_OPTIONS:-} ]] || export TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$prefix/thread-sanitizer"

# Fails with the reports of every program run so far, if there are any.
no_reports() {
    local reports
    reports=$(cat "$prefix"/thread-sanitizer.* 2>/dev/null || true)
    [[ -z $reports ]] || { echo "ThreadSanitizer reported $1:"$'\n'"$reports" >&2; exit 1; }
}

cmake --install "$build" --prefix "$prefix/tree" >/dev/null
# Nothing installed may find its libraries through the build folder.
for binary in "$prefix"/tree/bin/* "$prefix"/tree/lib/*.so; do
    if readelf -d "$binary" 2>/dev/null | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
        echo "$binary looks for libraries in the build folder" >&2
        exit 1
    fi
done
# The user's services start the installed programs, and the service manager takes them as they are.
units=("$prefix"/tree/lib/systemd/user/plumora-{assistant.socket,assistant.service,camera.service,camera-device@.service})
for unit in "${units[@]}"; do
    [[ -s $unit ]] || { echo "no $unit was installed" >&2; exit 1; }
    while read -r program; do
        [[ $program == "$prefix/tree/bin/"* && -x $program ]] ||
            { echo "$unit starts $program, not an installed program" >&2; exit 1; }
    done < <(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
done
if command -v systemd-analyze >/dev/null; then
    mkdir -m 700 "$prefix/runtime"
    cp "$prefix/tree/lib/systemd/user/plumora-camera-device@.service" "$prefix/runtime/plumora-camera-device@video9.service"
    XDG_RUNTIME_DIR=$prefix/runtime systemd-analyze verify --user "${units[@]:0:3}" \
        "$prefix/runtime/plumora-camera-device@video9.service" >&2 || { echo "the service manager refuses the units" >&2; exit 1; }
fi
cmake -S "$project" -B "$prefix/host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix/tree" "${flags[@]}" --log-level=WARNING \
    >/dev/null
cmake --build "$prefix/host" >/dev/null

cd /
sets=$("$prefix/host/list_resources" "$prefix/tree/share/plumora/tarnwick_resources" 2>"$prefix/list_resources.err") || {
    echo "the installed library lists no blendshape sets: $sets" >&2
    cat "$prefix/list_resources.err" >&2
    exit 1
}
grep -q 'mobile_51' <<<"$sets" || { echo "the installed library lists no blendshape sets: $sets" >&2; exit 1; }
no_reports "in list_resources"

"$prefix/tree/bin/make_avatar" "$photo" "$prefix/avatar" >"$prefix/make_avatar.log" 2>&1 || {
    echo "the installed make_avatar made no avatar:" >&2
    tail -20 "$prefix/make_avatar.log" >&2
    no_reports "in make_avatar"
    exit 1
}
no_reports "in make_avatar"
for file in model.ply model.gltf model.jpg; do
    [[ -s $prefix/avatar/$file ]] || { echo "the avatar has no $file" >&2; exit 1; }
done

# A photo without a face says so, and takes away the folders made for it; a folder that was there stays.
mkdir "$prefix/kept"
for folder in "$prefix/new/avatar" "$prefix/kept"; do
    if "$prefix/tree/bin/make_avatar" "$faceless" "$folder" >"$prefix/faceless.log" 2>&1; then
        echo "make_avatar made an avatar of a photo without a face" >&2
        exit 1
    fi
    no_reports "in make_avatar without a face"
    grep -q "No avatar from $faceless (code 26): no face was found in the photo: No human face" "$prefix/faceless.log" || {
        echo "make_avatar did not say that the photo has no face:" >&2
        tail -5 "$prefix/faceless.log" >&2
        exit 1
    }
done
[[ ! -e $prefix/new ]] || { echo "make_avatar left the folders it made for a failed avatar" >&2; exit 1; }
[[ -d $prefix/kept ]] || { echo "make_avatar took away a folder that was there before" >&2; exit 1; }
echo "installed tree works"
