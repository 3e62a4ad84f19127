#!/usr/bin/env bash
# The test command: builds and runs every test suite. Five builds (the
# CMake presets of the same names), each with its CTest run:
#   linux     the native build: unit, e2e, sweep, boot, package, and the
#             static checks (clang-tidy, cppcheck, clang-format; label lint)
#   sanitize  unit and e2e under AddressSanitizer and UndefinedBehaviorSanitizer
#   windows64 the same sources as the Windows program, built for 64-bit: the
#             Wine suites, natively, where 32-bit programs would only run
#             through an emulator (cmake/wine.cmake); elsewhere it has no
#             tests and is not built
#   fuzz      a short run of every fuzz target (label fuzz)
#   windows   the Windows program as it ships (MinGW, 32-bit): clang-tidy
#             over its sources, and its Wine suites where this machine runs
#             32-bit programs natively
#
#   scripts/test.sh [CTEST FILTER...]     e.g. -L unit, -R RestoreStops, -LE lint
#
# The arguments go to every CTest run. A build whose run the filter leaves
# empty is not built at all; with a filter a build makes only tests.<label>
# for the labels of the tests it selects (cmake/test_labels.cmake), so
# "-L unit" builds the unit programs and no Windows program, "-L lint"
# nothing but the configure steps. A filter by name needs the cases' names,
# which a GoogleTest program gives once it is built: such a filter builds the
# test programs not built yet first. A filter that selects nothing anywhere
# is an error. Once a build is done, its run starts in the background and
# the next build goes on beside it; the builds whose suites wait longest go
# first.
#
# Every GoogleTest case is a test of its own (the Wine suites run whole:
# see tests/unit/CMakeLists.txt); a case that skips shows as skipped, and
# the summary gives its reason. With CI=true a case that skips because the
# machine lacks root, a loop device or the emulator fails instead.
#
# Compiler output (ccache), clean verdicts of the static checkers and the
# Wine prefix are kept between runs in $TESSARIN_CACHE_DIR (default
# ${XDG_CACHE_HOME:-~/.cache}/tessarin). The summary gives every stage's
# wall and processor time and the caches' hits. Exit status 0 only when
# every build and every selected test passed (a Wine suite that passes at
# its second run, which the Windows test presets allow, passes).
set -uo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"
  exit 0
fi

cores=$(nproc)
# The builds in the order they are made: those whose suites run longest
# (waiting on the disk, the tools, Wine, the emulator) first, the 32-bit
# Windows program, whose tests need none of its outputs, last.
presets=(linux sanitize windows64 fuzz windows)
report=scripts/ctest_report.py
declare -A stage_time stage_result stage_cpu
stages=()
notes=()
status=0
t0=$(date +%s.%N)

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
record() {  # name seconds result [cpu seconds]
  stages+=("$1")
  stage_time[$1]=$2
  stage_result[$1]=$3
  stage_cpu[$1]=${4:-}
  [[ $3 == ok || $3 == skipped* || $3 == "nothing to build"* ]] || status=1
}
# Processor time (user + system) of a command and all it waited for, as
# /usr/bin/time measures it (package time; absent before the first install).
cputime() {  # file command...
  local file=$1
  shift
  if [[ -x /usr/bin/time ]]; then
    /usr/bin/time -q -f '%U %S' -o "$file" "$@"
  else
    "$@"
  fi
}
timed() {  # name command...: runs in the foreground and records it
  local name=$1 start rc=0 cpu_file
  shift
  cpu_file=$(mktemp)
  start=$(now)
  cputime "$cpu_file" "$@" || rc=$?
  record "$name" "$(elapsed "$start" "$(now)")" "$([[ $rc -eq 0 ]] && echo ok || echo "FAILED ($rc)")" \
    "$(awk 'NR == 1 { printf "%.1f", $1 + $2 }' "$cpu_file" 2>/dev/null)"
  rm -f "$cpu_file"
  return $rc
}

children=()
trap 'for pid in "${children[@]}"; do kill -- "$pid" 2>/dev/null; done; exit 130' INT TERM

timed "install dependencies" scripts/install-deps.sh || exit 1

cache_dir=${TESSARIN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tessarin}
export TESSARIN_CACHE_DIR=$cache_dir
ccache_stats() {  # prints "hits misses" of the compiler cache so far
  command -v ccache >/dev/null || { echo "0 0"; return; }
  CCACHE_DIR=$cache_dir/ccache ccache --print-stats 2>/dev/null |
    awk -F'\t' '$1 ~ /^(direct|preprocessed)_cache_hit$/ { h += $2 } $1 ~ /^cache_miss$/ { m += $2 } END { print h + 0, m + 0 }'
}
read -r ccache_hits0 ccache_misses0 < <(ccache_stats)

# A filter that names tests (anything beyond labels) needs the cases' names.
by_name=0
for ((i = 1; i <= $#; i++)); do
  case ${!i} in
    -L | -LE | --label-regex | --label-exclude) ((i++)) ;;
    *) by_name=1 ;;
  esac
done

# Configure every build; with a filter, what each needs built.
declare -A selected needs
total_selected=0
configure_log=$(mktemp)
for p in "${presets[@]}"; do
  selected[$p]=0
  if ! timed "configure $p" cmake --preset "$p" >"$configure_log" 2>&1; then
    cat "$configure_log" >&2
    continue
  fi
  # What this build leaves out on this machine, and why (cmake/wine.cmake).
  while read -r line; do notes+=("$p: $line"); done < <(sed -n 's/^-- \(Wine suites: not run .*\)$/\1/p' "$configure_log")
  if (($# > 0 && by_name)); then
    mapfile -t unbuilt < <(python3 "$report" unbuilt "$p")
    if ((${#unbuilt[@]} > 0)); then
      echo "== build $p, for the names of its cases: ${unbuilt[*]}" >&2
      timed "list cases $p" cmake --build "build/$p" --target "${unbuilt[@]}" || continue
    fi
  fi
  read -r n labels < <(python3 "$report" selection "$p" "$@" 2>/dev/null)
  selected[$p]=${n:-0}
  needs[$p]=$(for label in $labels; do printf 'tests.%s ' "$label"; done)
  total_selected=$((total_selected + ${n:-0}))
done
rm -f "$configure_log"
if ((total_selected == 0)) && ((status == 0)); then
  echo "test: no test matches the filter: $*" >&2
  exit 1
fi

# A build's tests, in the background: their output goes to the build's
# test-run.log and is shown when they are done, the JUnit report beside it.
run_tests() {
  local p=$1
  shift
  local start rc=0
  start=$(now)
  # Most suites spend their time waiting (on the tools, the disk, Wine, the
  # emulator), so two tests per core; the fuzz targets compute all the time.
  local j=$((2 * cores))
  [[ $p == fuzz ]] && j=$cores
  rm -f "build/$p/test-run.xml"
  cputime "build/$p/test-run.cpu" ctest --preset "$p" -j"$j" --output-junit "$PWD/build/$p/test-run.xml" "$@" \
    >"build/$p/test-run.log" 2>&1 || rc=$?
  echo "$(elapsed "$start" "$(now)") $rc $(awk 'NR == 1 { printf "%.1f", $1 + $2 }' "build/$p/test-run.cpu")" \
    >"build/$p/test-run.result"
  echo "test: tests of $p done ($([[ $rc -eq 0 ]] && echo passed || echo FAILED))" >&2
}

for p in "${presets[@]}"; do
  if ((selected[$p] == 0)); then
    [[ ${stage_result["configure $p"]} != ok ]] || record "build $p" 0 "skipped (no test selected)"
    continue
  fi
  if (($# > 0)); then
    read -ra targets <<<"${needs[$p]}"
    echo "== build $p: ${targets[*]}" >&2
    timed "build $p" cmake --build "build/$p" --target "${targets[@]}" || continue
  else
    echo "== build $p" >&2
    timed "build $p" cmake --build --preset "$p" || continue
  fi
  rm -f "build/$p/test-run.result"
  run_tests "$p" "$@" &
  children+=($!)
done
wait

# The runs' own output, in the order of the builds, and their times.
declare -A labels
reports=()
for p in "${presets[@]}"; do
  [[ -f build/$p/test-run.result && ${stage_result["build $p"]:-} == ok ]] || continue
  echo
  echo "== tests of $p"
  cat "build/$p/test-run.log"
  read -r secs rc cpu <"build/$p/test-run.result" || { secs=0 rc=1 cpu=""; }
  record "tests $p" "$secs" "$([[ $rc -eq 0 ]] && echo ok || echo "FAILED ($rc)")" "$cpu"
  reports+=("build/$p/test-run.xml")
  # CTest's sum of test times per label, e.g. "lint = 80.20 sec*proc (24 tests)".
  labels[$p]=$(sed -n '/^Label Time Summary:/,/^$/{/=/{s/ *= */ /;s/ sec\*proc//;p}}' "build/$p/test-run.log" |
    awk '{printf "%s%s %ss %s %s", sep, $1, $2, $3, $4; sep=", "}')
done

if ((${#reports[@]} > 0)); then
  echo
  echo "== What was tried =="
  ran() { [[ " ${reports[*]} " == *" build/$1/test-run.xml "* ]]; }
  ! ran linux || python3 "$report" lines '^fault injection:' build/linux/test-run.xml
  ! ran fuzz || python3 "$report" lines '^fuzz [a-z_]*:' build/fuzz/test-run.xml
  ! ran sanitize || echo "sanitized (ASan+UBSan): $(python3 "$report" names '.' build/sanitize/test-run.xml | wc -l) tests"
  skipped=$(python3 "$report" skipped "${reports[@]}")
  if [[ -n $skipped ]]; then
    echo
    echo "== Skipped, and why =="
    echo "$skipped"
  fi
fi

echo
echo "== Caches ($cache_dir) =="
read -r ccache_hits ccache_misses < <(ccache_stats)
if command -v ccache >/dev/null; then
  echo "compiler (ccache): $((ccache_hits - ccache_hits0)) hits, $((ccache_misses - ccache_misses0)) misses"
else
  echo "compiler: no ccache installed, nothing kept"
fi
if ((${#reports[@]} > 0)); then
  python3 "$report" lines '^lint: (clang-tidy|cppcheck): ' "${reports[@]}"
  for xml in "${reports[@]}"; do
    p=$(basename "$(dirname "$xml")")
    [[ -n $(python3 "$report" names '^wine_prefix$' "$xml") ]] || continue
    if [[ -n $(python3 "$report" lines '^wine-prefix: making' "$xml") ]]; then
      echo "Wine prefix ($p): made and kept (miss)"
    else
      echo "Wine prefix ($p): from the cache or already in the build (hit)"
    fi
  done
fi

if ((${#notes[@]} > 0)); then
  echo
  echo "== Left out on this machine =="
  printf '%s\n' "${notes[@]}"
fi

echo
echo "== Stages (wall and processor time; builds and test runs overlap) =="
printf '%-22s %8s %8s  %s\n' stage wall cpu result
for s in "${stages[@]}"; do
  cpu=${stage_cpu[$s]:+${stage_cpu[$s]}s}
  printf '%-22s %7ss %8s  %s\n' "$s" "${stage_time[$s]}" "${cpu:--}" "${stage_result[$s]}"
  if [[ $s == "tests "* && -n ${labels[${s#tests }]:-} ]]; then
    printf '%-22s %s\n' "" "per label, summed over tests: ${labels[${s#tests }]}"
  fi
done
# The shell's own processor time and that of everything it waited for (Wine's
# server and an emulator's detached processes are nobody's children: their
# time shows in no stage).
times_file=$(mktemp)
times >"$times_file"
whole_cpu=$(tr 'ms' '  ' <"$times_file" | awk '{ for (i = 1; i < NF; i += 2) t += $i * 60 + $(i + 1) } END { printf "%.1f", t }')
rm -f "$times_file"
printf '%-22s %7ss %7ss\n' "whole command" "$(elapsed "$t0" "$(now)")" "$whole_cpu"

if [[ $status -eq 0 ]]; then
  echo "all selected suites passed${*:+ (filter: $*)}"
else
  echo "SOME STAGES FAILED" >&2
fi
exit $status
