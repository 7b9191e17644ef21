#!/usr/bin/env bash
# The one test command: installs what the suites need, then runs every suite.
# Any failure ends the run with a non-zero exit code.
#   C++/C suites (ctest) in build/test, -Werror
#   the same under AddressSanitizer + UndefinedBehaviorSanitizer in build/asan
#   a consumer project built against an installed prefix (tests/install)
#   the Python suite against the installed module
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

export CI="${CI:-true}"
export DEBIAN_FRONTEND=noninteractive
export PIP_DISABLE_PIP_VERSION_CHECK=1
export PIP_NO_INPUT=1
export PIP_ROOT_USER_ACTION=ignore
JOBS=2
START_SECONDS=$SECONDS

section() {
    printf '\n==== %s ====\n' "$*"
}

# Holds every temporary path so one trap can clean them all, whichever step fails.
TMP_ROOT="$(mktemp -d "${TMPDIR:-/tmp}/pelumbra-test.XXXXXX")"
trap 'rm -rf "$TMP_ROOT"' EXIT

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        # -n: a password prompt would hang a non-interactive run; fail fast instead.
        SUDO=(sudo -n)
    fi
fi

APT_UPDATED=0
apt_install() {
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "error: need the Debian packages '$*' but apt-get is not available" >&2
        exit 1
    fi
    if [ "$APT_UPDATED" -eq 0 ]; then
        "${SUDO[@]}" apt-get update -q </dev/null
        APT_UPDATED=1
    fi
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@" </dev/null
}

# ---------------------------------------------------------------------------
section "system packages"
need_apt=()
command -v c++ >/dev/null 2>&1 || need_apt+=(g++)
command -v pkg-config >/dev/null 2>&1 || need_apt+=(pkg-config)
command -v python3 >/dev/null 2>&1 || need_apt+=(python3 python3-dev python3-venv python3-pip)
if ! dpkg -s libgtest-dev >/dev/null 2>&1 && [ ! -f /usr/include/gtest/gtest.h ]; then
    need_apt+=(libgtest-dev)
fi
if [ "${#need_apt[@]}" -gt 0 ]; then
    apt_install "${need_apt[@]}"
else
    echo "compiler, python3 and gtest already present"
fi

# ---------------------------------------------------------------------------
section "python environment"
PY=python3
# Debian's own interpreter refuses pip installs into the system site; use a venv there.
if python3 -c 'import os, sys, sysconfig; sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")) else 1)'; then
    if ! python3 -c 'import ensurepip, venv' >/dev/null 2>&1 || ! python3 -c 'import sysconfig, os, sys; sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h")) else 1)'; then
        apt_install python3-venv python3-dev
    fi
    python3 -m venv "$ROOT/build/venv"
    PY="$ROOT/build/venv/bin/python"
fi
# Console scripts that pip installs (cmake, ninja, pytest) must be found by name.
PATH="$("$PY" -c 'import sysconfig; print(sysconfig.get_path("scripts"))'):$PATH"
export PATH
"$PY" --version

"$PY" -m pip install -q numpy scipy pytest hypothesis "dask[array]" distributed mypy atheris </dev/null

cmake_ok() {
    command -v cmake >/dev/null 2>&1 || return 1
    # The project needs CMake 3.24 or newer.
    local v major minor
    v="$(cmake --version | head -n1 | awk '{print $3}')"
    major="${v%%.*}"
    minor="${v#*.}"
    minor="${minor%%.*}"
    [ "$major" -gt 3 ] || { [ "$major" -eq 3 ] && [ "$minor" -ge 24 ]; }
}
if ! cmake_ok || ! command -v ninja >/dev/null 2>&1; then
    "$PY" -m pip install -q cmake ninja </dev/null
    hash -r
fi
cmake --version | head -n1
echo "ninja $(ninja --version)"

# ---------------------------------------------------------------------------
section "install the Python module (pip install .)"
"$PY" -m pip install -q . </dev/null

# A build dir configured by another generator cannot be reused with Ninja.
configure() {
    local dir="$1"
    shift
    if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
        rm -rf "$dir"
    fi
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
}

# ---------------------------------------------------------------------------
section "C++ and C suites (build/test, -Werror)"
# The benchmarks are built, not run, so that they keep compiling.
configure "$ROOT/build/test" -DPELUMBRA_BUILD_TESTS=ON -DPELUMBRA_BUILD_BENCH=ON -DPELUMBRA_WERROR=ON
cmake --build "$ROOT/build/test" -j "$JOBS"
ctest --test-dir "$ROOT/build/test" --output-on-failure -j "$JOBS" </dev/null

# ---------------------------------------------------------------------------
section "C++ and C suites under ASan + UBSan (build/asan)"
configure "$ROOT/build/asan" -DPELUMBRA_BUILD_TESTS=ON -DPELUMBRA_SANITIZE=ON -DPELUMBRA_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$ROOT/build/asan" -j "$JOBS"
ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    ctest --test-dir "$ROOT/build/asan" --output-on-failure -j "$JOBS" </dev/null

# ---------------------------------------------------------------------------
section "install check (cmake --install, then find_package and pkg-config consumers)"
PREFIX="$TMP_ROOT/prefix"
cmake --install "$ROOT/build/test" --prefix "$PREFIX"
cmake -S "$ROOT/tests/install" -B "$TMP_ROOT/consumer" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$PREFIX"
cmake --build "$TMP_ROOT/consumer" -j "$JOBS"
# No LD_LIBRARY_PATH: the consumer must find the installed library through its RPATH.
"$TMP_ROOT/consumer/pelumbra_install_check" </dev/null
# The same program built the plain way a C user would, with flags from pkg-config.
PC_FLAGS="$(PKG_CONFIG_PATH="$PREFIX/lib/pkgconfig" pkg-config --cflags --libs pelumbra)"
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -pedantic -Werror "$ROOT/tests/install/main.c" $PC_FLAGS \
    -Wl,-rpath,"$PREFIX/lib" -o "$TMP_ROOT/pkgconfig_check"
"$TMP_ROOT/pkgconfig_check" </dev/null

# ---------------------------------------------------------------------------
section "Python suite (installed module)"
# Run from an empty directory so nothing in the source tree can stand in for the
# installed extension; show which file is imported.
PYTEST_DIR="$TMP_ROOT/pytest"
mkdir -p "$PYTEST_DIR"
cd "$PYTEST_DIR"
"$PY" - <<'PYEOF'
import os, sys, sysconfig
import pelumbra
where = os.path.realpath(pelumbra.__file__)
sites = {os.path.realpath(sysconfig.get_path(k)) for k in ("platlib", "purelib")}
print("testing", where)
if not any(where.startswith(s + os.sep) for s in sites):
    sys.exit("error: pelumbra was not imported from the installation (%s)" % ", ".join(sorted(sites)))
PYEOF
rc=0
# The derandomised profile: every run draws the same property-test examples (random
# exploration is scripts/explore.sh).
HYPOTHESIS_PROFILE=ci "$PY" -m pytest "$ROOT/tests/python" -q -p no:cacheprovider </dev/null || rc=$?
cd "$ROOT"
if [ "$rc" -eq 5 ]; then
    echo "error: pytest collected no tests from tests/python" >&2
    exit 1
elif [ "$rc" -ne 0 ]; then
    echo "error: Python suite failed (pytest exit code $rc)" >&2
    exit "$rc"
fi

section "typing (stubtest against the installed module, mypy --strict on a typed example)"
TYPING_DIR="$TMP_ROOT/typing"
mkdir -p "$TYPING_DIR"
cd "$TYPING_DIR"
# The stub lies beside the module for editors and in pelumbra-stubs for mypy; both copies
# must be there and the same.
"$PY" - <<'PYEOF'
import filecmp, os, sys
import pelumbra
site = os.path.dirname(os.path.realpath(pelumbra.__file__))
beside = os.path.join(site, "pelumbra.pyi")
package = os.path.join(site, "pelumbra-stubs", "__init__.pyi")
missing = [p for p in (beside, package) if not os.path.isfile(p)]
if missing or not filecmp.cmp(beside, package, shallow=False):
    sys.exit("error: the installed stubs are missing or differ: %s" % ", ".join(missing or [package]))
print("stubs installed in", site)
PYEOF
"$PY" -m mypy.stubtest pelumbra --allowlist "$ROOT/tests/typing/stubtest_allowlist.txt"
"$PY" -m mypy --strict "$ROOT/tests/typing/example.py"
# The example's promised result types are checked against the module itself too.
"$PY" -W error "$ROOT/tests/typing/example.py" </dev/null
cd "$ROOT"

section "threads: the C face under ThreadSanitizer (build/threads)"
# A build of its own: ThreadSanitizer cannot share one with AddressSanitizer.
if [ -f "$ROOT/build/threads/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$ROOT/build/threads/CMakeCache.txt"; then
    rm -rf "$ROOT/build/threads"
fi
cmake -S "$ROOT/tests/threads" -B "$ROOT/build/threads" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$ROOT/build/threads" -j "$JOBS"
THREADS_LOG="$TMP_ROOT/threads.log"
run_thread_stress() {
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" "$@" "$ROOT/build/threads/pelumbra_thread_stress" \
        </dev/null >"$THREADS_LOG" 2>&1
}
if ! run_thread_stress; then
    # Kernels with high address-space randomisation can break ThreadSanitizer's memory
    # layout; then the same run without randomisation.
    if grep -q "unexpected memory mapping" "$THREADS_LOG" && command -v setarch >/dev/null 2>&1; then
        run_thread_stress setarch "$(uname -m)" -R || { cat "$THREADS_LOG"; exit 1; }
    else
        cat "$THREADS_LOG"
        exit 1
    fi
fi
cat "$THREADS_LOG"

section "fuzz: the C face under libFuzzer, 30 s (build/fuzz)"
# libFuzzer comes with clang; clang 14 and older cannot compile the library (std::expected).
if ! command -v clang++-19 >/dev/null 2>&1 || ! dpkg -s libclang-rt-19-dev >/dev/null 2>&1; then
    apt_install --no-install-recommends clang-19 libclang-rt-19-dev
fi
bash "$ROOT/scripts/fuzz.sh" 30 c

section "atheris: the Python module, 30 s (installed module)"
# Like the pytest section: from an empty directory, so the installed module is the one
# fuzzed; the seeds are copied so that what the run adds stays out of the source tree.
ATHERIS_DIR="$TMP_ROOT/atheris"
mkdir -p "$ATHERIS_DIR/corpus"
cp "$ROOT"/tests/fuzz/corpus_python/* "$ATHERIS_DIR/corpus/"
cd "$ATHERIS_DIR"
"$PY" "$ROOT/tests/fuzz/fuzz_python.py" -max_total_time=30 -print_final_stats=1 corpus </dev/null
cd "$ROOT"

section "packaging (sdist, a wheel built from it, installed in a fresh venv)"
"$PY" -m pip install -q build </dev/null
DIST="$TMP_ROOT/dist"
"$PY" -m build --sdist --outdir "$DIST" "$ROOT" </dev/null >"$TMP_ROOT/sdist.log" 2>&1 ||
    { cat "$TMP_ROOT/sdist.log"; exit 1; }
SDIST="$(ls "$DIST"/pelumbra-*.tar.gz)"
# The wheel is built from the sdist, so a file missing from the sdist fails here.
"$PY" -m pip wheel -q --no-deps -w "$DIST" "$SDIST" </dev/null
"$PY" -m venv "$TMP_ROOT/fresh"
"$TMP_ROOT/fresh/bin/python" -m pip install -q "$DIST"/pelumbra-*.whl </dev/null
# No NumPy in this environment: floats and lists must work without it.
(cd "$TMP_ROOT" && "$TMP_ROOT/fresh/bin/python" -c "
import pelumbra, sys
f = pelumbra.CubicSplineInterpolator(); f.fit([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 8.0, 27.0])
assert f(1.5) == 3.375 and f([0.5]) == [0.125], (f(1.5), f([0.5]))
assert 'numpy' not in sys.modules
print('sdist -> wheel -> fresh venv: import and evaluate ok')
")

section "all suites passed in $((SECONDS - START_SECONDS)) s"
