#!/usr/bin/env bash
# Coverage-guided fuzzing: installs clang and its sanitizer runtimes when
# missing, builds the libFuzzer targets of tests/fuzz under ASan and UBSan
# into ${FUZZ_BUILD_DIR:-build-fuzz} and runs every target for a bounded
# time, all side by side, starting from the seed corpus in
# tests/fuzz/corpus/<target>. The same clang build compiles the rest of
# server/, host/ and platform/ as well, which checks their lock annotations
# (-Wthread-safety; a broken lock rule fails the build).
#
#   ROAM_FUZZ_SECONDS  seconds per target (default 20; 300 with ROAM_LONG=1)
#   ROAM_FUZZ_JOBS     build jobs (default: the number of cores)
#   ROAM_FIGURES_FILE  when set, gets a line "fuzz_execs_<target> <n>" each
#
# Prints "fuzz executions <target> <n>" per target. Exits non-zero when a
# target finds a crash, a leak, undefined behaviour or a hang; its log and
# the input that shows it stay in <build>/fuzz-runs/<target>, and the input
# can be replayed with:
#   LD_PRELOAD=$(clang-14 -print-file-name=libclang_rt.asan-x86_64.so) \
#     <build>/bin/<target>_fuzz <input>
set -euo pipefail
# A relative figures file is the caller's, not the repository's.
FIGURES=${ROAM_FIGURES_FILE:+$(realpath -m -- "$ROAM_FIGURES_FILE")}
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
SECONDS_EACH=${ROAM_FUZZ_SECONDS:-$([ "${ROAM_LONG:-0}" = 1 ] && echo 300 || echo 20)}
JOBS=${ROAM_FUZZ_JOBS:-$(nproc)}
LLVM=14

# The project's own build dependencies, and clang with its runtimes
# (libFuzzer, ASan, UBSan) and llvm-symbolizer for readable reports.
ROAM_EXTRA_PACKAGES="clang-$LLVM libclang-rt-$LLVM-dev llvm-$LLVM ${ROAM_EXTRA_PACKAGES:-}" scripts/install-deps.sh

CC=clang-$LLVM
CXX=clang++-$LLVM
RT=$($CC -print-file-name=libclang_rt.asan-x86_64.so)
if [ ! -f "$RT" ]; then
  echo "fuzz: the ASan runtime of $CC is missing ($RT)" >&2
  exit 1
fi
SYMBOLIZER=/usr/lib/llvm-$LLVM/bin/llvm-symbolizer

SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# The shared sanitizer runtime, since the project's shared libraries are
# instrumented too (and linked with --no-undefined) and must share one
# runtime with the program; it is preloaded below so that it comes first.
LINK="-fsanitize=address,undefined -shared-libsan -Wl,-rpath,$(dirname "$RT")"
mkdir -p "$BUILD"
if ! cmake -S . -B "$BUILD" -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
    -DROAM_FUZZ=ON -DROAM_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $SAN" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $SAN" \
    -DCMAKE_EXE_LINKER_FLAGS="$LINK" -DCMAKE_SHARED_LINKER_FLAGS="$LINK" >"$BUILD/fuzz-configure.log" 2>&1; then
  tail -30 "$BUILD/fuzz-configure.log"
  exit 1
fi
if ! cmake --build "$BUILD" --target roam_fuzzers -j"$JOBS" >"$BUILD/fuzz-build.log" 2>&1; then
  grep -E 'error|Error' "$BUILD/fuzz-build.log" | head -30 || tail -30 "$BUILD/fuzz-build.log"
  exit 1
fi

targets=(call_buffer dispatchers tree_decoder key_codec content_length utf rfsd_request)
echo "fuzz: ${#targets[@]} targets for ${SECONDS_EACH}s each"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
[ -x "$SYMBOLIZER" ] && export ASAN_SYMBOLIZER_PATH="$SYMBOLIZER"
pids=()
# The runs end with the script, also when it is stopped.
stop_runs() { [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true; }
trap stop_runs EXIT
trap 'stop_runs; exit 130' INT
trap 'stop_runs; exit 143' TERM
for t in "${targets[@]}"; do
  work="$BUILD/fuzz-runs/$t"
  # A working corpus grown past what one short run reads is started anew.
  if [ -d "$work/corpus" ] && [ "$(find "$work/corpus" -type f | wc -l)" -gt 5000 ]; then rm -rf "$work/corpus"; fi
  mkdir -p "$work/corpus"
  # New inputs go to the working corpus, which later runs start from too;
  # the seeds in the repository stay as they are. Inputs that show a fault
  # are written to the working folder. -close_fd_mask=2 silences what the
  # code under test writes to stderr (rfsd logs every request); libFuzzer
  # and the sanitizers still report to the log.
  (cd "$work" && rm -f crash-* leak-* timeout-* oom-* &&
     LD_PRELOAD="$RT" exec "$BUILD/bin/${t}_fuzz" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
       -close_fd_mask=2 -artifact_prefix="$work/" -print_final_stats=1 corpus "$ROOT/tests/fuzz/corpus/$t" >run.log 2>&1) &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  work="$BUILD/fuzz-runs/$t"
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "FUZZ FAILURE in $t (log: $work/run.log)"
    grep -E 'ERROR:|SUMMARY:|runtime error|Test unit written|==[0-9]+== ?ERROR' "$work/run.log" | head -8 || true
  fi
  runs=$(grep -Eo 'stat::number_of_executed_units: [0-9]+' "$work/run.log" | awk '{print $2}' | tail -1 || true)
  runs=${runs:-0}
  echo "fuzz executions $t $runs"
  if [ -n "$FIGURES" ]; then
    echo "fuzz_execs_$t $runs" >>"$FIGURES"
  fi
done
pids=()
exit $failed
