#!/usr/bin/env bash
# The test command. Without arguments: scripts/bootstrap.sh (installs what is missing),
# then every section below in this order. With arguments: those sections alone, in the
# order given, e.g. `bash scripts/test.sh cpp asan python` (run bootstrap once before).
# Any failure ends the run with a non-zero exit code; the seconds each section took are
# printed at the end, also after a failure.
#
#   bootstrap  Debian packages and the Python environment (scripts/bootstrap.sh)
#   format     clang-format-19 finds nothing to change (scripts/format.sh --check)
#   cpp        the C++ and C suites (ctest) in build/test, -Werror; the benchmarks are
#              built so that they keep compiling
#   install    cmake --install of build/test, then a consumer project with
#              find_package (tests/install) and the same program built with pkg-config
#   asan       the C++ and C suites under AddressSanitizer + UndefinedBehaviorSanitizer
#              in build/asan
#   threads    the C face's thread stress test under ThreadSanitizer in build/threads
#   package    an sdist (checked to hold no environment or build tree), one wheel built
#              from it and installed for the sections below, and in a fresh virtual
#              environment without NumPy
#   python     the pytest suite against the installed module, hypothesis derandomised
#   typing     stubtest against the installed module, mypy --strict on a typed example
#   fuzz       30 s of libFuzzer on the C face (build/fuzz, clang-19) and, at the same
#              time, 30 s of atheris on the installed module (scripts/fuzz.sh)
#   pythons    the Python suite on every interpreter and NumPy of PYTHON_MATRIX below:
#              one wheel built per interpreter (pip wheel, as a user's pip builds it),
#              installed into a virtual environment per NumPy under build/pythons
#   aarch64    the C++ and C suites cross-built for 64-bit ARM and run under QEMU
#              (scripts/cross_aarch64.sh)
# python, typing and fuzz test the module the package section installs into build/venv;
# run alone, they run package first, so they never test a stale module.
set -euo pipefail

# The interpreters and NumPy versions the pythons section proves: the oldest and the
# newest supported Python, each with the oldest and the newest NumPy it can have, and
# Debian's own python3 (the interpreter of a fresh Debian machine). A Python 3.X is
# python3.X on the PATH or pyenv's newest 3.X.*; `system` is /usr/bin/python3. The oldest
# Python and NumPy are the lower bounds pyproject.toml states.
OLDEST_PYTHON=3.9
NEWEST_PYTHON=3.13
OLDEST_NUMPY=1.23
NEWEST_NUMPY_OF_OLDEST_PYTHON=2.0.2
NEWEST_NUMPY=2.4.*
PYTHON_MATRIX=(
    "system $NEWEST_NUMPY"
    "$OLDEST_PYTHON $OLDEST_NUMPY"
    "$OLDEST_PYTHON $NEWEST_NUMPY_OF_OLDEST_PYTHON"
    "$NEWEST_PYTHON $NEWEST_NUMPY"
)
# What every environment of the matrix holds besides NumPy; SciPy in the newest release
# that accepts the NumPy chosen. (Dask and atheris are left out: their tests skip.)
MATRIX_PACKAGES=(scipy pytest hypothesis mpmath)

# shellcheck source=scripts/env.sh
. "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"
export CI="${CI:-true}"
JOBS=2
ALL_SECTIONS=(format cpp install asan threads aarch64 package python typing fuzz pythons)

# Holds every temporary path so one trap can clean them all, whichever step fails.
TMP_ROOT="$(mktemp -d "${TMPDIR:-/tmp}/pelumbra-test.XXXXXX")"
TIMES=()
START_SECONDS=$SECONDS
# The section running now, and those still to come: a failure names both.
CURRENT=""
CURRENT_STARTED=0
PENDING=()
report_times() {
    local rc=$?
    rm -rf "$TMP_ROOT"
    if [ -n "$CURRENT" ]; then
        TIMES+=("$(printf '%-10s %4d s  FAILED' "$CURRENT" "$((SECONDS - CURRENT_STARTED))")")
    fi
    if [ "${#TIMES[@]}" -gt 0 ] || [ "${#PENDING[@]}" -gt 0 ]; then
        printf '\n==== seconds per section ====\n'
        [ "${#TIMES[@]}" -eq 0 ] || printf '  %s\n' "${TIMES[@]}"
        [ "${#PENDING[@]}" -eq 0 ] || printf '  %-10s    -    not run\n' "${PENDING[@]}"
        printf '  total %s s\n' "$((SECONDS - START_SECONDS))"
    fi
    if [ "$rc" -eq 0 ]; then
        printf '\n==== all sections passed ====\n'
    elif [ -n "$CURRENT" ]; then
        printf '\n==== FAILED in section %s (exit code %s)%s ====\n' "$CURRENT" "$rc" \
            "$([ "${#PENDING[@]}" -eq 0 ] || printf '; not run: %s' "${PENDING[*]}")" >&2
    else
        printf '\n==== FAILED (exit code %s) ====\n' "$rc" >&2
    fi
}
trap report_times EXIT

banner() {
    printf '\n==== %s ====\n' "$*"
}

LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
    LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# A build dir configured by another generator, or from another source directory (the
# thread stress test had a project of its own), cannot be reused.
configure() {
    local dir="$1"
    shift
    if [ -f "$dir/CMakeCache.txt" ] && { ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt" ||
        ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$ROOT" "$dir/CMakeCache.txt"; }; then
        rm -rf "$dir"
    fi
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${LAUNCHER[@]}" "$@"
}

build_test_tree() {
    configure "$ROOT/build/test" -DPELUMBRA_BUILD_TESTS=ON -DPELUMBRA_BUILD_BENCH=ON -DPELUMBRA_WERROR=ON
    cmake --build "$ROOT/build/test" -j "$JOBS"
}

# The Python sections test this tree: a module installed by an earlier run may be another
# tree's, or this one's before an edit, so the package section builds and installs the
# current one first unless it already ran in this run.
PACKAGED=0
need_module() {
    if [ "$PACKAGED" -eq 0 ]; then
        echo "the package section builds and installs this tree's module first"
        section_package
    fi
}

# ---------------------------------------------------------------------------
section_bootstrap() {
    bash "$ROOT/scripts/bootstrap.sh"
    choose_python
}

section_format() {
    bash "$ROOT/scripts/format.sh" --check
}

section_cpp() {
    build_test_tree
    quiet_ctest --test-dir "$ROOT/build/test" -j "$JOBS"
}

section_install() {
    build_test_tree
    local prefix="$TMP_ROOT/prefix"
    cmake --install "$ROOT/build/test" --prefix "$prefix"
    cmake -S "$ROOT/tests/install" -B "$TMP_ROOT/consumer" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix"
    cmake --build "$TMP_ROOT/consumer" -j "$JOBS"
    # No LD_LIBRARY_PATH: the consumer must find the installed library through its RPATH.
    "$TMP_ROOT/consumer/pelumbra_install_check" </dev/null
    # The same program built the plain way a C user would, with flags from pkg-config.
    local pc_flags
    pc_flags="$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs pelumbra)"
    # shellcheck disable=SC2086
    cc -std=c11 -Wall -Wextra -pedantic -Werror "$ROOT/tests/install/main.c" $pc_flags \
        -Wl,-rpath,"$prefix/lib" -o "$TMP_ROOT/pkgconfig_check"
    "$TMP_ROOT/pkgconfig_check" </dev/null
}

section_asan() {
    # No benchmarks here: the cpp section keeps them compiling.
    configure "$ROOT/build/asan" -DPELUMBRA_BUILD_TESTS=ON -DPELUMBRA_SANITIZE=address -DPELUMBRA_WERROR=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$ROOT/build/asan" -j "$JOBS"
    ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
        quiet_ctest --test-dir "$ROOT/build/asan" -j "$JOBS"
}

section_threads() {
    # A build of its own: ThreadSanitizer cannot share one with AddressSanitizer. Only the
    # stress test is built there.
    configure "$ROOT/build/threads" -DPELUMBRA_BUILD_TESTS=ON -DPELUMBRA_SANITIZE=thread \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$ROOT/build/threads" -j "$JOBS" --target pelumbra_thread_stress
    local log="$TMP_ROOT/threads.log"
    run_thread_stress() {
        TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" "$@" "$ROOT/build/threads/pelumbra_thread_stress" \
            </dev/null >"$log" 2>&1
    }
    if ! run_thread_stress; then
        # Kernels with high address-space randomisation can break ThreadSanitizer's memory
        # layout; then the same run without randomisation.
        if grep -q "unexpected memory mapping" "$log" && command -v setarch >/dev/null 2>&1; then
            run_thread_stress setarch "$(uname -m)" -R || { cat "$log"; return 1; }
        else
            cat "$log"
            return 1
        fi
    fi
    cat "$log"
}

section_package() {
    if [ "$PY" != "$ROOT/build/venv/bin/python" ]; then
        echo "error: no build/venv: run bash scripts/bootstrap.sh first (the tests install only into" \
            "an environment of their own, never into $(command -v python3 || echo python3))" >&2
        return 1
    fi
    local dist="$ROOT/build/dist"
    rm -rf "$dist"
    mkdir -p "$dist"
    "$PY" -m build --sdist --outdir "$dist" "$ROOT" </dev/null >"$TMP_ROOT/sdist.log" 2>&1 ||
        { cat "$TMP_ROOT/sdist.log"; return 1; }
    local sdist stray
    sdist="$(ls "$dist"/pelumbra-*.tar.gz)"
    # Local environments and build trees (this run's own build/venv among them) stay out.
    stray="$(tar -tzf "$sdist" | awk -F/ '
        $2 ~ /^(build|dist|\.venv|venv|\.env|env|ENV)$/ || $NF == "pyvenv.cfg" || /\/site-packages\// { print }')"
    if [ -n "$stray" ]; then
        echo "error: the sdist contains local environment or build files:" >&2
        printf '%s\n' "$stray" | head -n 20 >&2
        return 1
    fi
    echo "sdist: $(tar -tzf "$sdist" | wc -l) files, no environments, nothing under build/"
    # The one wheel of the run, built from the sdist, so a file missing from the sdist
    # fails here; it is the module every Python section tests.
    "$PY" -m pip wheel -q --no-deps -w "$dist" "$sdist" </dev/null
    local wheel
    wheel="$(ls "$dist"/pelumbra-*.whl)"
    "$PY" -m pip install -q --force-reinstall --no-deps "$wheel" </dev/null
    PACKAGED=1
    echo "installed $(basename "$wheel") for $PY"
    "$PY" -m venv "$TMP_ROOT/fresh"
    "$TMP_ROOT/fresh/bin/python" -m pip install -q "$wheel" </dev/null
    # No NumPy in this environment: floats and lists must work without it.
    (cd "$TMP_ROOT" && "$TMP_ROOT/fresh/bin/python" -c "
import pelumbra, sys
f = pelumbra.CubicSplineInterpolator(); f.fit([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 8.0, 27.0])
assert f(1.5) == 3.375 and f([0.5]) == [0.125], (f(1.5), f([0.5]))
assert 'numpy' not in sys.modules
print('sdist -> wheel -> fresh venv: import and evaluate ok')
")
}

# The Python suite, run by the interpreter $1 (pytest options may follow) from an empty
# directory, so that nothing in the source tree can stand in for the installed extension;
# it shows which file is imported.
run_python_suite() {
    local py="$1"
    shift
    local dir
    dir="$(mktemp -d "$TMP_ROOT/pytest.XXXXXX")"
    (
        cd "$dir"
        "$py" - <<'PYEOF' || exit 1
import os, sys, sysconfig
import pelumbra
where = os.path.realpath(pelumbra.__file__)
sites = {os.path.realpath(sysconfig.get_path(k)) for k in ("platlib", "purelib")}
print("testing", where)
if not any(where.startswith(s + os.sep) for s in sites):
    sys.exit("error: pelumbra was not imported from the installation (%s)" % ", ".join(sorted(sites)))
PYEOF
        local rc=0
        # The derandomised profile: every run draws the same property-test examples
        # (random exploration is scripts/explore.sh).
        HYPOTHESIS_PROFILE=ci "$py" -m pytest "$ROOT/tests/python" -q -p no:cacheprovider "$@" </dev/null || rc=$?
        if [ "$rc" -eq 5 ]; then
            echo "error: pytest collected no tests from tests/python" >&2
            exit 1
        elif [ "$rc" -ne 0 ]; then
            echo "error: Python suite failed (pytest exit code $rc)" >&2
            exit "$rc"
        fi
    )
}

section_python() {
    need_module
    run_python_suite "$PY"
}

section_typing() {
    need_module
    local dir="$TMP_ROOT/typing"
    mkdir -p "$dir"
    (
        cd "$dir"
        # The stub lies beside the module for editors and in pelumbra-stubs for mypy; both
        # copies must be there and the same.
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
    )
}

section_fuzz() {
    need_module
    PYTHON="$PY" bash "$ROOT/scripts/fuzz.sh" 30 all -print_final_stats=1
}

section_aarch64() {
    JOBS="$JOBS" bash "$ROOT/scripts/cross_aarch64.sh"
}

# The interpreter for an entry of PYTHON_MATRIX, found the way a user finds it: python3.X
# on the PATH (a pyenv shim of a version that is not active does not count), or pyenv's
# newest 3.X.*; `system` is Debian's /usr/bin/python3.
find_interpreter() {
    local want="$1" candidate root dir
    if [ "$want" = system ]; then
        if [ -x /usr/bin/python3 ]; then
            echo /usr/bin/python3
        fi
        return 0
    fi
    if candidate="$(command -v "python$want" 2>/dev/null)" &&
        "$candidate" -c "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$want'.split('.'))))" \
            >/dev/null 2>&1; then
        echo "$candidate"
        return
    fi
    if command -v pyenv >/dev/null 2>&1; then
        root="$(pyenv root)"
    else
        root="${PYENV_ROOT:-$HOME/.pyenv}"
    fi
    for dir in $(ls -d "$root/versions/$want".* 2>/dev/null | sort -V -r); do
        if [ -x "$dir/bin/python$want" ]; then
            echo "$dir/bin/python$want"
            return 0
        fi
    done
    return 0
}

# pyproject.toml's lower bounds must be the oldest Python and NumPy this section runs.
check_stated_range() {
    local stated
    stated="$(sed -nE 's/^requires-python *= *">=([0-9.]+)".*/\1/p' "$ROOT/pyproject.toml")"
    if [ "$stated" != "$OLDEST_PYTHON" ]; then
        echo "error: pyproject.toml requires Python >=$stated but the oldest one tested is $OLDEST_PYTHON" >&2
        return 1
    fi
    stated="$(sed -nE 's/^numpy *= *\[ *"numpy *>= *([0-9.]+)[",].*/\1/p' "$ROOT/pyproject.toml")"
    if [ -n "$stated" ] && [ "$stated" != "$OLDEST_NUMPY" ]; then
        echo "error: pyproject.toml's numpy extra asks for NumPy >=$stated but the oldest one tested is $OLDEST_NUMPY" >&2
        return 1
    fi
}

section_pythons() {
    check_stated_range
    # Every interpreter first, so that all the missing ones are named at once.
    local entry want numpy interp missing=() names=() paths=()
    for entry in "${PYTHON_MATRIX[@]}"; do
        want="${entry%% *}"
        case " ${names[*]} " in *" $want "*) continue ;; esac
        interp="$(find_interpreter "$want")"
        if [ -z "$interp" ]; then
            if [ "$want" = system ]; then
                missing+=("Debian's own python3 (/usr/bin/python3; apt-get install python3 python3-venv python3-dev)")
            else
                missing+=("Python $want (no working python$want on the PATH, none under \$(pyenv root)/versions/$want.*)")
            fi
        elif ! "$interp" -c 'import ensurepip, venv, os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h")))' \
            >/dev/null 2>&1; then
            missing+=("the venv module or the headers of $interp (Debian: python3-venv python3-dev)")
        fi
        names+=("$want")
        paths+=("$interp")
    done
    if [ "${#missing[@]}" -gt 0 ]; then
        printf 'error: missing %s\n' "${missing[@]}" >&2
        return 1
    fi

    export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-$(command -v ccache || true)}"
    export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-$(command -v ccache || true)}"
    # The environments and their wheel, one at a time (a build takes both cores).
    local k venv vpy label wheel_dir wheel labels=() pythons=()
    for k in "${!names[@]}"; do
        want="${names[$k]}"
        interp="${paths[$k]}"
        wheel=""
        for entry in "${PYTHON_MATRIX[@]}"; do
            [ "${entry%% *}" = "$want" ] || continue
            numpy="${entry#* }"
            label="$want-numpy$numpy"
            label="${label//\*/x}"
            venv="$ROOT/build/pythons/$label"
            vpy="$venv/bin/python"
            echo "pythons: $label in $venv ($interp)"
            # Kept across runs; made anew when its interpreter has changed or it is broken.
            if [ "$(cat "$venv/interpreter" 2>/dev/null)" != "$interp" ] || ! "$vpy" -m pip --version >/dev/null 2>&1; then
                rm -rf "$venv"
                "$interp" -m venv "$venv"
                echo "$interp" >"$venv/interpreter"
            fi
            "$vpy" -m pip install -q "numpy==$numpy" "${MATRIX_PACKAGES[@]}" </dev/null
            if [ -z "$wheel" ]; then
                # One wheel per interpreter, built as a user's pip builds it: in an isolated
                # environment with NumPy 2's headers, whatever NumPy the target has.
                wheel_dir="$ROOT/build/pythons/wheels/$want"
                rm -rf "$wheel_dir"
                mkdir -p "$wheel_dir"
                "$vpy" -m pip wheel -q --no-deps -w "$wheel_dir" "$ROOT" </dev/null
                wheel="$(ls "$wheel_dir"/pelumbra-*.whl)"
            fi
            "$vpy" -m pip install -q --force-reinstall --no-deps "$wheel" </dev/null
            labels+=("$label")
            pythons+=("$vpy")
        done
    done

    # The suites, as many at a time as there are jobs: each runs mostly on one core. Each
    # writes a log of its own, shown whole when all are done.
    local logs="$TMP_ROOT/pythons" running=0 failed=() result summary=()
    mkdir -p "$logs"
    for k in "${!labels[@]}"; do
        if [ "$running" -ge "$JOBS" ]; then
            wait -n || true
            running=$((running - 1))
        fi
        echo "pythons: running the suite on ${labels[$k]}"
        (
            started=$SECONDS
            rc=0
            run_python_suite "${pythons[$k]}" -x >"$logs/$k.log" 2>&1 || rc=$?
            echo "$rc $((SECONDS - started))" >"$logs/$k.result"
        ) &
        running=$((running + 1))
    done
    wait || true
    for k in "${!labels[@]}"; do
        banner "pythons: $("${pythons[$k]}" -c 'import sys, numpy, scipy; print("Python %s, NumPy %s, SciPy %s" % (sys.version.split()[0], numpy.__version__, scipy.__version__))')"
        cat "$logs/$k.log"
        result="$(cat "$logs/$k.result" 2>/dev/null || echo "1 0")"
        summary+=("$(printf '%-24s %4d s' "${labels[$k]}" "${result#* }")$([ "${result%% *}" = 0 ] || echo '  FAILED')")
        [ "${result%% *}" = 0 ] || failed+=("${labels[$k]}")
    done
    printf '\n==== pythons: seconds per interpreter and NumPy (%s at a time) ====\n' "$JOBS"
    printf '  %s\n' "${summary[@]}"
    if [ "${#failed[@]}" -gt 0 ]; then
        echo "error: the Python suite failed on ${failed[*]}" >&2
        return 1
    fi
}

# ---------------------------------------------------------------------------
if [ $# -eq 0 ]; then
    set -- bootstrap "${ALL_SECTIONS[@]}"
fi
for name in "$@"; do
    if ! declare -F "section_$name" >/dev/null; then
        echo "usage: $0 [SECTION...]; sections: bootstrap ${ALL_SECTIONS[*]}" >&2
        exit 2
    fi
done
choose_python
PENDING=("$@")
for name in "$@"; do
    PENDING=("${PENDING[@]:1}")
    CURRENT="$name"
    CURRENT_STARTED=$SECONDS
    banner "$name"
    "section_$name"
    TIMES+=("$(printf '%-10s %4d s' "$name" "$((SECONDS - CURRENT_STARTED))")")
    CURRENT=""
done
