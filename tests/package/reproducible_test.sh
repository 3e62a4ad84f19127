#!/usr/bin/env bash
# The package is reproducible: the sources copied into two folders of
# different names and lengths, one built inside its sources and one beside
# them, each without the compiler cache, give byte-identical packages for
# one SOURCE_DATE_EPOCH (the last commit's time, else the one given). Only
# the Linux program and what its package holds are built.
#
#   reproducible_test.sh SOURCE_DIR
set -uo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null) || SOURCE_DATE_EPOCH=1765584000
fi
export SOURCE_DATE_EPOCH

# source folder, build folder
trees=("$work/one/src:$work/one/src/build" "$work/a-folder-of-another-length/tessarin:$work/elsewhere/out")
# Both copies are made before either build, from one snapshot, so that a
# source changed meanwhile cannot make them differ.
snapshot=$work/sources.tar
tar -C "$src" --exclude=./build --exclude=./.git --exclude='./obj-*' --exclude=./debian/tessarin \
  --exclude=./debian/.debhelper -cf "$snapshot" . || { echo "FAIL: cannot copy the sources" >&2; exit 1; }
for tree in "${trees[@]}"; do
  copy=${tree%%:*}
  mkdir -p "$copy"
  tar -C "$copy" -xf "$snapshot" || { echo "FAIL: cannot copy the sources" >&2; exit 1; }
done

debs=()
for tree in "${trees[@]}"; do
  copy=${tree%%:*}
  build=${tree#*:}
  log=$work/build-$((${#debs[@]} + 1)).log
  if ! {
    cmake -S "$copy" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
      -DTESSARIN_STATIC_CHECKS= -DTESSARIN_CCACHE=OFF &&
      cmake --build "$build" --target tessarin packaging_files &&
      (cd "$build" && cpack -G DEB -B "$build/out")
  } >"$log" 2>&1; then
    cat "$log" >&2
    echo "FAIL: the build in $copy did not make a package" >&2
    exit 1
  fi
  # The unstripped program names neither folder.
  for dir in "$copy" "$build"; do
    if grep -qaF "$dir" "$build/tessarin"; then
      echo "FAIL: the program built in $build names $dir" >&2
      exit 1
    fi
  done
  found=("$build"/out/tessarin_*.deb)
  [[ -f ${found[0]} ]] || { echo "FAIL: no package in $build/out" >&2; exit 1; }
  debs+=("${found[0]}")
done

sums=$(sha256sum "${debs[@]}")
echo "$sums"
if [[ $(awk '{ print $1 }' <<<"$sums" | sort -u | wc -l) -ne 1 ]]; then
  echo "FAIL: the two packages differ (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)" >&2
  for i in 0 1; do
    mkdir -p "$work/x$i"
    (cd "$work/x$i" && ar x "${debs[$i]}" && mkdir data control && tar -C data -xf data.tar.* && tar -C control -xf control.tar.*)
    tar -tvf "$work/x$i"/data.tar.* >"$work/x$i.list"
  done
  diff "$work/x0.list" "$work/x1.list" >&2
  diff -r "$work/x0/control" "$work/x1/control" >&2
  for f in $(cd "$work/x0/data" && find . -type f); do
    cmp -s "$work/x0/data/$f" "$work/x1/data/$f" || echo "differs: $f" >&2
  done
  exit 1
fi
echo "reproducible: $(basename "${debs[0]}") the same from both folders"
