#!/usr/bin/env bash
# Static checks of our code: clang-tidy (configuration in .clang-tidy) over
# every source of the native build and the Windows program's own sources
# (with the MinGW headers), cppcheck over all sources and tests, and
# clang-format (.clang-format) over every source of src/ and tests/. Window
# handles and message parameters are integers turned into pointers by
# nature, so performance-no-int-to-ptr is off.
# The drive entry is handed to each card step as a copy on purpose, so
# cppcheck's passedByValue is not reported.
#
#   scripts/lint.sh                          everything
#   scripts/lint.sh clang-tidy BUILD FILE... these sources with BUILD's compile
#                                            commands, one clang-tidy per core
#   scripts/lint.sh cppcheck                 cppcheck alone
#   scripts/lint.sh clang-format             the formatting alone (nothing rewritten)
#
# The test suites run the same checks as CTest tests labelled lint
# (cmake/static_checks.cmake: one clang-tidy run over each build's sources);
# this script is their one implementation. A clean verdict of clang-tidy
# (per source) or cppcheck (over src/ and tests/) is kept in the per-user
# cache folder ($TESSARIN_CACHE_DIR, else ${XDG_CACHE_HOME:-~/.cache}/tessarin)
# and trusted while what it was made from is unchanged.
# TESSARIN_VERDICT_CACHE=0 checks everything anew.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# The checkers' clean verdicts, kept in the per-user cache folder under a key
# of everything a verdict depends on, and trusted while that is unchanged. A
# verdict with faults is never kept, so its report is always shown.
verdicts=${TESSARIN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tessarin}/verdicts
verdict_kept() {  # key
  [[ ${TESSARIN_VERDICT_CACHE:-1} != 0 && -n $1 && -f $verdicts/${1:0:2}/$1 ]]
}
keep_verdict() {  # key what
  [[ -n $1 ]] || return 0
  mkdir -p "$verdicts/${1:0:2}"
  printf '%s\n' "$2" >"$verdicts/${1:0:2}/$1.$$" && mv "$verdicts/${1:0:2}/$1.$$" "$verdicts/${1:0:2}/$1"
}

# clang-tidy over one file with the compile commands of the build folder.
# Any diagnostic fails, also one that the configuration does not turn into
# an error. The key (scripts/tidy_key.py) covers the source as clang sees
# it, the configuration, the tools and the flags.
tidy_one() {  # build file extra-args...
  local build=$1 file=$2 key="" out status=0
  shift 2
  key=$(python3 "$top/scripts/tidy_key.py" "$build" "$file" "$@") || key=""
  if verdict_kept "$key"; then
    echo "kept"
    return 0
  fi
  # The checker alone at a low priority: the suites beside it have programs
  # waiting on them.
  out=$(nice -n 10 clang-tidy -p "$build" --quiet "$@" "$file" 2>/dev/null) || status=1
  if grep -qE "(warning|error):" <<<"$out"; then status=1; fi
  if [[ $status -ne 0 ]]; then
    printf '%s\n' "$out" >&2
    echo "lint: clang-tidy found faults in $file" >&2
    echo "faulty"
    return 1
  fi
  keep_verdict "$key" "clang-tidy $file"
  echo "checked"
}

export -f tidy_one verdict_kept keep_verdict
export top verdicts

# clang-tidy over the files, one per core at a time.
tidy() {  # build file...
  local build=$1
  shift
  local db=$build/compile_commands.json
  [[ -f $db ]] || { echo "lint: $db missing: configure that preset first" >&2; return 1; }
  local extra=()
  if grep -q -m1 'w64-mingw32' "$db"; then
    local inc
    inc=$(ls -d /usr/lib/gcc/i686-w64-mingw32/*-posix/include/c++ | head -1)
    extra=(--extra-arg=--target=i686-w64-mingw32 --extra-arg=-isystem"$inc"
      --extra-arg=-isystem"$inc/i686-w64-mingw32" --extra-arg=-isystem/usr/i686-w64-mingw32/include)
  fi
  local results status=0
  results=$(printf '%s\0' "$@" | xargs -0 -P"$(nproc)" -I{} bash -c 'tidy_one "$@"' _ "$build" {} "${extra[@]}") ||
    status=1
  echo "lint: clang-tidy: $# sources, $(grep -c '^kept$' <<<"$results") of them by their kept verdicts," \
    "$(grep -c '^checked$' <<<"$results") checked clean, $(grep -c '^faulty$' <<<"$results") with faults"
  return $status
}

# cppcheck reads nothing but the files of src/ and tests/ (no system
# headers), its own configuration and these arguments: a clean verdict is
# kept under the hash of all of them, and trusted while none changes. When
# something did change, cppcheck's own build folder (kept beside it, keyed
# by cppcheck's version) spares it the files it has analysed before.
cppcheck_args=(--enable=warning,performance,portability --std=c++20 --library=googletest --library=windows
  --inline-suppr --quiet --suppress=passedByValue --error-exitcode=1 -I src -I tests)
run_cppcheck() {
  local version key
  version=$(cppcheck --version)
  key=$({
    printf '%s\0' cppcheck-verdict-2 "$version" "${cppcheck_args[@]}"
    sha256sum <"$(command -v cppcheck)"
    sha256sum <"$top/scripts/lint.sh"
    find src tests -type f -print0 | sort -z | xargs -0 sha256sum
  } | sha256sum | cut -c1-64)
  if verdict_kept "$key"; then
    echo "lint: cppcheck: src/ and tests/ unchanged since its kept verdict"
    return 0
  fi
  local build=$verdicts/../cppcheck/build-$(sha256sum <<<"$version" | cut -c1-16)
  mkdir -p "$build"
  nice -n 10 cppcheck "${cppcheck_args[@]}" --cppcheck-build-dir="$build" src tests || return 1
  keep_verdict "$key" "cppcheck src tests"
  echo "lint: cppcheck: checked clean"
}

# Every C and C++ file of src/ and tests/ formatted as .clang-format says:
# clang-format names each place that differs, and rewrites nothing.
run_clang_format() {
  local files
  mapfile -t files < <(find src tests -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' \
    -o -name '*.cpp' \) | sort)
  if ! clang-format --dry-run -Werror "${files[@]}"; then
    echo "lint: clang-format: the files named above differ from .clang-format (clang-format -i FILE...)" >&2
    return 1
  fi
}

# The sources under a folder that a build compiles.
files_of() {
  grep -o '"file": *"[^"]*"' "$1" | sed 's/.*"\([^"]*\)"$/\1/' | grep "^$top/$2" | sort -u
}

case "${1:-all}" in
  clang-tidy)
    shift
    [[ $# -ge 2 ]] || { echo "usage: scripts/lint.sh clang-tidy BUILD FILE..." >&2; exit 2; }
    tidy "$@"
    exit
    ;;
  cppcheck)
    run_cppcheck
    exit
    ;;
  clang-format)
    run_clang_format
    exit
    ;;
  all) ;;
  *)
    echo "usage: scripts/lint.sh [clang-tidy BUILD FILE... | cppcheck | clang-format]" >&2
    exit 2
    ;;
esac

db=build/linux/compile_commands.json
[[ -f $db ]] || { echo "lint: build the linux preset first" >&2; exit 1; }
windb=build/windows/compile_commands.json
[[ -f $windb ]] || { echo "lint: build the windows preset first" >&2; exit 1; }
status=0
mapfile -t sources < <(files_of "$db" src/)
mapfile -t winsources < <(files_of "$windb" src/win32/)
tidy build/linux "${sources[@]}" || status=1
tidy build/windows "${winsources[@]}" || status=1
run_cppcheck || status=1
run_clang_format || status=1
if [[ $status -eq 0 ]]; then
  echo "lint: clang-tidy ($((${#sources[@]} + ${#winsources[@]})) sources), cppcheck and clang-format clean"
fi
exit $status
