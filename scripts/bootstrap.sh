#!/usr/bin/env bash
# Installs everything the test command needs, and nothing when it is all there already:
#   Debian packages  g++, pkg-config, valgrind, GoogleTest, Python's headers and venv,
#                    clang-19 with its sanitizer and libFuzzer runtimes, clang-format-19,
#                    the aarch64 cross compiler, qemu-user-static and GoogleTest's sources
#                    (apt-get; through `sudo -n` only when not root)
#   Python           build/venv, made from python3 (never installed into), then
#                    NumPy, SciPy, pytest, hypothesis, mpmath, Dask, mypy, atheris, build;
#                    CMake and Ninja from pip when the system has none new enough
# scripts/test.sh runs it first when called without arguments.
set -euo pipefail
# shellcheck source=scripts/env.sh
. "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"

have_package() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'
}

need_apt=()
command -v c++ >/dev/null 2>&1 || need_apt+=(g++)
command -v pkg-config >/dev/null 2>&1 || need_apt+=(pkg-config)
# The C host that loads and unloads the library runs under valgrind too (leaks).
command -v valgrind >/dev/null 2>&1 || need_apt+=(valgrind)
command -v python3 >/dev/null 2>&1 || need_apt+=(python3 python3-dev python3-venv python3-pip)
if ! have_package libgtest-dev && [ ! -f /usr/include/gtest/gtest.h ]; then
    need_apt+=(libgtest-dev)
fi
# libFuzzer comes with clang; clang 14 and older cannot compile the library (std::expected).
command -v clang++-19 >/dev/null 2>&1 || need_apt+=(clang-19)
have_package libclang-rt-19-dev || need_apt+=(libclang-rt-19-dev)
# One clang-format version for everyone: another version formats differently.
command -v clang-format-19 >/dev/null 2>&1 || need_apt+=(clang-format-19)
# The pythons section: Debian's own python3 in a virtual environment, building the module.
if [ -x /usr/bin/python3 ] && ! /usr/bin/python3 -c 'import ensurepip, venv, os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h")))' >/dev/null 2>&1; then
    need_apt+=(python3-venv python3-dev)
fi
# The aarch64 section: the cross compiler, user-mode QEMU and GoogleTest's sources.
command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || need_apt+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64-static >/dev/null 2>&1 || command -v qemu-aarch64 >/dev/null 2>&1 ||
    need_apt+=(qemu-user-static)
[ -f /usr/src/googletest/CMakeLists.txt ] || need_apt+=(googletest)
if [ "${#need_apt[@]}" -gt 0 ]; then
    apt_install "${need_apt[@]}"
else
    echo "bootstrap: compilers, gtest, valgrind, clang-19, clang-format-19, Debian's python3 with venv, the aarch64 cross tools already present"
fi

if externally_managed; then
    if ! python3 -c 'import ensurepip, venv' >/dev/null 2>&1 ||
        ! python3 -c 'import sysconfig, os, sys; sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h")) else 1)'; then
        apt_install python3-venv python3-dev
    fi
fi
# The tests install into an environment of their own, never into the Python they were given,
# whether or not that one would let them.
[ -x "$ROOT/build/venv/bin/python" ] || python3 -m venv "$ROOT/build/venv"
choose_python
"$PY" --version
"$PY" -m pip install -q numpy scipy pytest hypothesis "dask[array]" distributed mypy atheris mpmath build </dev/null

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
echo "bootstrap: $(cmake --version | head -n1), ninja $(ninja --version)"
