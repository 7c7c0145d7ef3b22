# Shared set-up for the project's commands: finds a Python 3.12 interpreter,
# creates or reuses the virtual environment (.venv, or ONDREL_VENV), and
# installs the build requirements and the extension module into it. Sourced,
# not run.

ONDREL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The environment every command uses: .venv in the repository, or the path in
# ONDREL_VENV. A relative ONDREL_VENV means a path from the directory the
# command was started in; it is made absolute here, before any script changes
# directory, and exported so that a command started by another (scripts/test
# runs scripts/test-sanitize) uses the same environment. This is the one
# place that reads ONDREL_VENV.
if [ -n "${ONDREL_VENV:-}" ]; then
    case "$ONDREL_VENV" in
        /*) ;;
        *) ONDREL_VENV="$PWD/$ONDREL_VENV" ;;
    esac
    export ONDREL_VENV
fi
VENV="${ONDREL_VENV:-$ONDREL_ROOT/.venv}"

is_py312() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; }

find_python312() {
    local cand v root
    for cand in python3.12 python3 python; do
        if command -v "$cand" >/dev/null 2>&1 && is_py312 "$cand"; then
            command -v "$cand"; return 0
        fi
    done
    if command -v pyenv >/dev/null 2>&1; then
        root="$(pyenv root)"
        for v in $(pyenv versions --bare 2>/dev/null | grep -E '^3\.12(\.[0-9]+)?$' | sort -t. -k3 -n -r); do
            if is_py312 "$root/versions/$v/bin/python3.12"; then
                echo "$root/versions/$v/bin/python3.12"; return 0
            fi
        done
    fi
    return 1
}

# The file that marks an environment these scripts created. They delete and
# recreate only such an environment (when it is broken or of another
# Python); any other path that holds something, say a mistaken ONDREL_VENV,
# is refused and left as it is.
VENV_MARK=".created-by-ondrel-scripts"

# True when the path holds nothing: it does not exist, or is an empty directory.
is_vacant() { [ ! -e "$1" ] || { [ -d "$1" ] && [ -z "$(ls -A "$1")" ]; }; }

ensure_venv() {
    if [ -x "$VENV/bin/python" ] && is_py312 "$VENV/bin/python"; then
        return 0
    fi
    if [ ! -f "$VENV/$VENV_MARK" ] && ! is_vacant "$VENV"; then
        echo "ondrel: $VENV is not a Python 3.12 environment that these scripts created, so they leave it alone; remove it or choose another path (ONDREL_VENV)." >&2
        exit 1
    fi
    local py
    if ! py="$(find_python312)"; then
        echo "ondrel: no Python 3.12 interpreter found (looked on PATH and in pyenv); install Python 3.12 and try again." >&2
        exit 1
    fi
    if [ -f "$VENV/$VENV_MARK" ]; then rm -rf "$VENV"; fi
    mkdir -p "$VENV"
    echo "made by ondrel's scripts/env.sh, which may delete and recreate this directory" >"$VENV/$VENV_MARK"
    "$py" -m venv "$VENV"
    "$VENV/bin/python" -m pip install --quiet --upgrade pip
}

# pytest's exit status when it collected no test at all.
PYTEST_NO_TESTS=5

# Runs the Python suite with the given arguments. A selection that matches no
# test fails (pytest's own status, 5), and says so: a run that tested nothing
# must never pass, nor end without a word of why.
run_pytest() {
    local status=0
    "$VENV/bin/python" -m pytest "$@" || status=$?
    if [ "$status" -eq "$PYTEST_NO_TESTS" ]; then
        echo "ondrel: no test matched the selection (pytest $*); nothing was tested, so this run fails." >&2
    fi
    return "$status"
}

# Prints, one a line, the build requirements ([build-system] requires) and
# the requirements of the named extras of pyproject.toml, the one place where
# the project lists what it depends on.
requirements() {
    "$VENV/bin/python" - "$ONDREL_ROOT/pyproject.toml" "$@" <<'PY'
import sys, tomllib

with open(sys.argv[1], "rb") as f:
    meta = tomllib.load(f)
extras = meta["project"]["optional-dependencies"]
unknown = [name for name in sys.argv[2:] if name not in extras]
if unknown:
    sys.exit(f"ondrel: pyproject.toml has no extra named {', '.join(unknown)}")
print(*meta["build-system"]["requires"], *(r for name in sys.argv[2:] for r in extras[name]), sep="\n")
PY
}

# Installs the build requirements and those of the named extras. The
# requirements installed so far are listed in a file in $VENV; when every one
# asked for is there, pip is not started.
install_requirements() {
    local record="$VENV/.ondrel-requirements" wanted missing
    wanted="$(requirements "$@")"
    touch "$record"
    missing="$(grep -Fxv -f "$record" <<<"$wanted" || true)"
    if [ -z "$missing" ]; then return 0; fi
    local list
    mapfile -t list <<<"$wanted"
    "$VENV/bin/python" -m pip install --quiet "${list[@]}"
    printf '%s\n' "$missing" >>"$record"
}

# What the build of the module reads: the sources, the stubs it ships and the
# two build files (paths relative to the repository).
ONDREL_SOURCES=(core python ondrel-stubs CMakeLists.txt pyproject.toml)

# One line per file in ONDREL_SOURCES, in a fixed order: its SHA-256, two
# spaces and its path (sha256sum's format; the paths are plain names).
source_hashes() {
    (cd "$ONDREL_ROOT" && find "${ONDREL_SOURCES[@]}" -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
}

# A digest of the names and contents of every file in ONDREL_SOURCES.
source_stamp() { source_hashes | sha256sum | cut -d' ' -f1; }

# Builds and installs the extension module, unless the module in $VENV was
# built from the sources as they are now (the stamp of the last install
# matches). pip's own check is not enough: it configures and runs the build
# every time, a few seconds even when nothing changed. The build directory is
# kept, so a changed tree rebuilds only what changed.
#
# The build decides what changed by modification times, and a file can come
# back with new contents and an old time (cp -p, rsync -a, tar x), which it
# would not recompile. So the build directory keeps, beside it, the hashes of
# the sources it was last built from, and every file whose hash is not among
# them is touched before the build. While a build runs, the list holds only
# the files it does not touch: a build that fails part-way may have compiled
# some of the touched ones, so they are touched again next time.
install_ondrel() {
    local stamp="$VENV/.ondrel-build-stamp" built="$ONDREL_ROOT/build/.ondrel-built-sources" hashes sum line
    hashes="$(source_hashes)"
    sum="$(sha256sum <<<"$hashes" | cut -d' ' -f1)"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sum" ] &&
        "$VENV/bin/python" -c 'import importlib.util as u, sys; sys.exit(u.find_spec("ondrel") is None)' 2>/dev/null; then
        return 0
    fi
    rm -f "$stamp"
    mkdir -p "$(dirname "$built")"
    touch "$built"
    while IFS= read -r line; do
        touch -c -- "$ONDREL_ROOT/${line:66}"
    done < <(grep -Fxv -f "$built" <<<"$hashes" || true)
    grep -Fx -f "$built" <<<"$hashes" >"$built.new" || true
    mv "$built.new" "$built"
    "$VENV/bin/python" -m pip install --quiet --no-build-isolation --no-deps "$ONDREL_ROOT"
    echo "$hashes" >"$built"
    echo "$sum" >"$stamp"
}
