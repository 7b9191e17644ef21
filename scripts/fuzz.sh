#!/usr/bin/env bash
# Fuzzes both faces for a given time each:
#   scripts/fuzz.sh SECONDS [c|python|all] [extra libFuzzer options for the C target...]
#
#  c       the libFuzzer target of the flat C interface (tests/fuzz/fuzz_cface.cpp), built
#          with clang, AddressSanitizer and UndefinedBehaviorSanitizer in build/fuzz;
#  python  the atheris target of the Python module (tests/fuzz/fuzz_python.py), when it
#          exists, run by $PYTHON (default python3) with the module importable: installed,
#          or on PYTHONPATH, or else taken from build/dev when built there;
#  all     both (the default), at the same time once the C target is built: each is one
#          process, so two cores fuzz both faces in the time of one.
#
# Seeds come from tests/fuzz/corpus (C) and tests/fuzz/corpus_python (Python, if present);
# what the fuzzers add goes to build/fuzz/work-*, never into the committed seeds. A fault
# ends the run with a non-zero exit code and leaves the crashing input in build/fuzz/.
# CLANGXX selects the compiler; otherwise the newest clang++ that has C++23 <expected>.
set -euo pipefail

usage() {
    echo "usage: $0 SECONDS [c|python|all] [libFuzzer options...]" >&2
    exit 2
}

[ $# -ge 1 ] || usage
RUN_SECONDS="$1"
shift
case "$RUN_SECONDS" in '' | *[!0-9]*) usage ;; esac
WHICH="all"
if [ $# -ge 1 ]; then
    case "$1" in
        c | python | all) WHICH="$1"; shift ;;
        -*) ;;
        *) usage ;;
    esac
fi

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$ROOT/build/fuzz"
mkdir -p "$OUT"

# clang 14 and older cannot compile libstdc++'s std::expected; the first clang++ found
# that can is used.
find_clang() {
    local candidates=()
    [ -n "${CLANGXX:-}" ] && candidates+=("$CLANGXX")
    candidates+=(clang++-21 clang++-20 clang++-19 clang++-18 clang++-17 clang++-16 clang++)
    local probe="$OUT/probe_expected.cpp"
    printf '#include <expected>\nstd::expected<int, int> f() { return 1; }\nint main() { return f().value() - 1; }\n' >"$probe"
    for cxx in "${candidates[@]}"; do
        command -v "$cxx" >/dev/null 2>&1 || continue
        if "$cxx" -std=c++23 -fsanitize=fuzzer-no-link -c "$probe" -o "$OUT/probe_expected.o" >/dev/null 2>&1; then
            echo "$cxx"
            return 0
        fi
    done
    return 1
}

build_c() {
    local cxx
    if ! cxx="$(find_clang)"; then
        echo "error: no clang++ with C++23 <expected> and libFuzzer (Debian: clang-19 libclang-rt-19-dev)" >&2
        exit 1
    fi
    echo "== C face: building the libFuzzer target with $cxx"
    local launcher=()
    if command -v ccache >/dev/null 2>&1; then
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    # A tree configured from another source directory (the fuzz target had a project of
    # its own) cannot be reused.
    if [ -f "$OUT/c/CMakeCache.txt" ] && ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$ROOT" "$OUT/c/CMakeCache.txt"; then
        rm -rf "$OUT/c"
    fi
    # The project's own build with PELUMBRA_FUZZ: the library instrumented for coverage
    # under ASan + UBSan, and the target; nothing else.
    cmake -S "$ROOT" -B "$OUT/c" -G Ninja -DPELUMBRA_FUZZ=ON -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_C_COMPILER="${cxx/clang++/clang}" "${launcher[@]}" >/dev/null
    cmake --build "$OUT/c" -j "${JOBS:-2}" --target fuzz_cface
}

run_c() {
    local work="$OUT/work-c"
    mkdir -p "$work"
    local symbolizer
    symbolizer="$(command -v llvm-symbolizer || ls /usr/lib/llvm-*/bin/llvm-symbolizer 2>/dev/null | tail -n1 || true)"
    echo "== C face: fuzzing for ${RUN_SECONDS}s"
    # -timeout: one input runs in milliseconds; seconds mean a hang. -rss_limit_mb stays
    # well under the machine; no input needs more than a few hundred MB.
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}" \
    ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$symbolizer}" \
        "$OUT/c/fuzz_cface" -max_total_time="$RUN_SECONDS" -timeout=30 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$OUT/" "$@" "$work" "$ROOT/tests/fuzz/corpus" </dev/null
}

run_python() {
    local target="$ROOT/tests/fuzz/fuzz_python.py"
    if [ ! -f "$target" ]; then
        echo "== Python module: $target not present, skipped"
        return 0
    fi
    local py="${PYTHON:-python3}"
    if ! "$py" -c 'import pelumbra' >/dev/null 2>&1; then
        if ls "$ROOT"/build/dev/pelumbra*.so >/dev/null 2>&1; then
            export PYTHONPATH="$ROOT/build/dev${PYTHONPATH:+:$PYTHONPATH}"
        else
            echo "error: the pelumbra module is not importable by $py (install it, or build build/dev)" >&2
            exit 1
        fi
    fi
    local work="$OUT/work-python"
    mkdir -p "$work"
    if [ -d "$ROOT/tests/fuzz/corpus_python" ]; then
        cp -n "$ROOT"/tests/fuzz/corpus_python/* "$work"/ 2>/dev/null || true
    fi
    echo "== Python module: fuzzing for ${RUN_SECONDS}s with $py"
    (cd "$OUT" && "$py" "$target" -max_total_time="$RUN_SECONDS" -print_final_stats=1 "$work" </dev/null)
}

case "$WHICH" in
    c)
        build_c
        run_c "$@"
        ;;
    python) run_python ;;
    all)
        build_c
        # Each run's output goes to its own log, shown whole when both have ended.
        run_c "$@" >"$OUT/run-c.log" 2>&1 &
        c_pid=$!
        python_rc=0
        (run_python) >"$OUT/run-python.log" 2>&1 || python_rc=$?
        c_rc=0
        wait "$c_pid" || c_rc=$?
        cat "$OUT/run-c.log"
        cat "$OUT/run-python.log"
        if [ "$c_rc" -ne 0 ] || [ "$python_rc" -ne 0 ]; then
            echo "error: fuzzing failed (C face: exit code $c_rc, Python module: exit code $python_rc)" >&2
            exit 1
        fi
        ;;
esac
