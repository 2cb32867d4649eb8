#!/usr/bin/env bash
# Usage: check_installed_tree.sh BUILD_FOLDER PROJECT_FOLDER PHOTO [SANITIZERS]
# Installs the build into a fresh prefix, builds the project of its own against it, and runs both that and the
# installed make_avatar from another folder. A library built with sanitizers needs a host built with them too.
set -euo pipefail
build=$1 project=$2 photo=$3 sanitizers=${4:-}
flags=()
[[ -z $sanitizers ]] || flags=(-DCMAKE_CXX_FLAGS="-fsanitize=$sanitizers" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitizers")
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix/tree" >/dev/null
# Nothing installed may find its libraries through the build folder.
for binary in "$prefix"/tree/bin/* "$prefix"/tree/lib/*.so; do
    if readelf -d "$binary" 2>/dev/null | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
        echo "$binary looks for libraries in the build folder" >&2
        exit 1
    fi
done
cmake -S "$project" -B "$prefix/host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix/tree" "${flags[@]}" --log-level=WARNING \
    >/dev/null
cmake --build "$prefix/host" >/dev/null

cd /
sets=$("$prefix/host/list_resources" "$prefix/tree/share/plumora/tarnwick_resources" 2>/dev/null)
grep -q 'mobile_51' <<<"$sets" || { echo "the installed library lists no blendshape sets: $sets" >&2; exit 1; }

"$prefix/tree/bin/make_avatar" "$photo" "$prefix/avatar" >/dev/null 2>&1 || {
    echo "the installed make_avatar made no avatar" >&2
    exit 1
}
for file in model.ply model.gltf model.jpg; do
    [[ -s $prefix/avatar/$file ]] || { echo "the avatar has no $file" >&2; exit 1; }
done
echo "installed tree works"
