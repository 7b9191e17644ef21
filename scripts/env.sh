# Sourced by scripts/bootstrap.sh and scripts/test.sh: where the project root is, which
# Python the tests use, and how Debian packages are installed. Defines, changes nothing.
#   ROOT       the checkout
#   PY         the interpreter: build/venv/bin/python, which bootstrap makes; python3
#              before that (the Python sections then refuse to install anything)
#   apt_install PKG...   installs with apt-get (through `sudo -n` when not root)
#   quiet_ctest ARG...   ctest with the output of failures, without a line per passed test

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export DEBIAN_FRONTEND=noninteractive
export PIP_DISABLE_PIP_VERSION_CHECK=1
export PIP_NO_INPUT=1
export PIP_ROOT_USER_ACTION=ignore

externally_managed() {
    python3 -c 'import os, sys, sysconfig; sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")) else 1)'
}

choose_python() {
    if [ -x "$ROOT/build/venv/bin/python" ]; then
        PY="$ROOT/build/venv/bin/python"
    else
        PY=python3
    fi
    # Console scripts that pip installs (cmake, ninja, pytest) must be found by name.
    if command -v "$PY" >/dev/null 2>&1; then
        PATH="$("$PY" -c 'import sysconfig; print(sysconfig.get_path("scripts"))'):$PATH"
        export PATH
    fi
}

SUDO=()
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then
    # -n: a password prompt would hang a non-interactive run; fail fast instead.
    SUDO=(sudo -n)
fi

APT_UPDATED=0
apt_install() {
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "error: need the Debian packages '$*' but apt-get is not available" >&2
        exit 1
    fi
    # Another apt run (unattended upgrades, a second terminal) may hold the package lock:
    # wait for it rather than fail at once.
    local wait_for_lock=(-o DPkg::Lock::Timeout=300)
    if [ "$APT_UPDATED" -eq 0 ]; then
        "${SUDO[@]}" apt-get "${wait_for_lock[@]}" update -q </dev/null
        APT_UPDATED=1
    fi
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${wait_for_lock[@]}" install -y -q \
        --no-install-recommends "$@" </dev/null
}

# ctest prints a start and a result line per test, some 2 500 lines: keep the failures with
# their output, the skipped tests and the summary; leave out the tests that passed.
quiet_ctest() {
    ctest --output-on-failure "$@" </dev/null |
        awk '/^ *Start +[0-9]+: / { next }
             /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .* +Passed +[0-9.]+ sec$/ { next }
             { print; fflush() }'
}
