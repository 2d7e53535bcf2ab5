#!/usr/bin/env bash
# Sets up the project on a fresh machine: finds CPython 3.13, makes the project's
# virtual environment in .venv and installs the package with its dependencies.
# Safe to run again: the build directory is kept, so a re-run rebuilds only what changed.
#
# `scripts/setup.sh --venv DIR [PIP-ARGS...]` sets up another environment the same way,
# handing the extra arguments to the package's install (scripts/sanitize.sh uses this).
set -euo pipefail
cd "$(dirname "$0")/.."

venv=.venv
if [ "${1:-}" = "--venv" ]; then
    venv=$2
    shift 2
fi

find_python() {
    local candidate
    if command -v pyenv >/dev/null 2>&1; then
        for candidate in $(ls -d "$(pyenv root)"/versions/3.13.*/bin/python3.13 2>/dev/null | sort -V -r); do
            [ -x "$candidate" ] && { echo "$candidate"; return 0; }
        done
    fi
    for candidate in "$HOME"/.pyenv/versions/3.13.*/bin/python3.13 python3.13; do
        command -v "$candidate" >/dev/null 2>&1 && { command -v "$candidate"; return 0; }
    done
    return 1
}

python=$(find_python) || { echo "CPython 3.13 not found (pyenv or python3.13 on PATH)" >&2; exit 1; }

if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))'; then
    rm -rf "$venv"
    "$python" -m venv "$venv"
fi

pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
# Build requirements, pinned in pyproject.toml, go into the venv so that rebuilds are incremental
# (setuptools among them: crcmod is published only as a source archive).
mapfile -t build_requires < <("$venv/bin/python" -c \
    'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))')
"${pip[@]}" install "${build_requires[@]}"
"${pip[@]}" install --no-build-isolation "$@" ".[test]"
