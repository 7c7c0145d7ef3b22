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

# A passing run shows a line for each step, not the tools' own output: each
# step's output (stdout and stderr together) goes to a log in build/logs/,
# shown in full when the step fails. ONDREL_VERBOSE=1 shows it as it comes
# as well. pytest's own report is always shown.
LOGS="$ONDREL_ROOT/build/logs"

# Runs one step's command: quietly LOG COMMAND..., the log being
# build/logs/LOG.log.
quietly() {
    local log="$LOGS/$1.log" status=0
    shift
    mkdir -p "$LOGS"
    if [ "${ONDREL_VERBOSE:-0}" != 0 ]; then
        "$@" 2>&1 | tee "$log" || status=$?
    else
        "$@" >"$log" 2>&1 || status=$?
        if [ "$status" -ne 0 ]; then cat "$log"; fi
    fi
    if [ "$status" -ne 0 ]; then
        echo "ondrel: $(basename "$log" .log) failed (exit status $status); its full output is above, and in ${log#"$ONDREL_ROOT/"}" >&2
    fi
    return "$status"
}

# What a run did: a line per step ("label: result"), printed as each step
# ends and, all together, at the end of the command that started the run.
# scripts/test passes its summary's file to scripts/test-sanitize in
# ONDREL_SUMMARY, on that command's line only, so that one summary holds
# the sanitizer job's steps too.
SUMMARY_FILE="${ONDREL_SUMMARY:-}"
unset ONDREL_SUMMARY
SUMMARY_OWNER=""
start_summary() {
    if [ -n "$SUMMARY_FILE" ]; then return 0; fi
    mkdir -p "$LOGS"
    SUMMARY_FILE="$LOGS/summary.txt"
    SUMMARY_OWNER=1
    : >"$SUMMARY_FILE"
}
note() {
    printf 'ondrel: %s: %s\n' "$1" "$2"
    printf '  %-24s %s\n' "$1" "$2" >>"$SUMMARY_FILE"
}
print_summary() {
    if [ -z "$SUMMARY_OWNER" ]; then return 0; fi
    echo "ondrel: all passed. What ran (each step's full output is in build/logs/; ONDREL_VERBOSE=1 shows it as it comes):"
    cat "$SUMMARY_FILE"
}

# The steps a command runs, in order (plan_steps STEP...), and the one it
# has reached (begin_step STEP). A command that fails ends with one line
# naming the steps it did not get to: a run that stopped at its Python tests
# ends with pytest's own report, which says nothing of the sanitizer job
# that never ran.
PLANNED_STEPS=()
STEP_REACHED=-1
plan_steps() {
    PLANNED_STEPS=("$@")
    trap say_steps_not_run EXIT
}
begin_step() {
    local i
    for i in "${!PLANNED_STEPS[@]}"; do
        if [ "${PLANNED_STEPS[$i]}" = "$1" ]; then STEP_REACHED="$i"; fi
    done
}
say_steps_not_run() {
    local status=$? where="before its first step" rest
    local -a left=("${PLANNED_STEPS[@]:STEP_REACHED+1}")
    if [ "$status" -eq 0 ] || [ "${#left[@]}" -eq 0 ]; then return 0; fi
    if [ "$STEP_REACHED" -ge 0 ]; then where="at ${PLANNED_STEPS[$STEP_REACHED]}"; fi
    rest="$(printf '%s, ' "${left[@]}")"
    echo "ondrel: the run stopped $where (exit status $status); not run: ${rest%, }" >&2
}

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

# The environment whose interpreter the commands installed in $VENV/bin
# start, if it is not $VENV (the environment was moved, with the checkout
# it is in, or copied): they name it by its absolute path, on pip's first
# line (#!PATH/bin/python) or, for a path too long for that line, on its
# second ('''exec' "PATH/bin/python" ...). Such commands fail to start
# (exit status 127) or run another environment's packages, while the
# interpreter itself, a link to the base installation, still runs.
venv_moved_from() {
    local first="" second="" python
    if [ ! -f "$VENV/bin/pip" ]; then return 0; fi
    { IFS= read -r first && IFS= read -r second; } <"$VENV/bin/pip" || true
    if [ "$first" = "#!/bin/sh" ]; then
        python="${second#*\"}"
        python="${python%%\"*}"
    else
        python="${first#\#!}"
    fi
    if [ -n "$python" ] && ! [ "$(dirname "$python")" -ef "$VENV/bin" ]; then dirname "$(dirname "$python")"; fi
}

ensure_venv() {
    local moved=""
    if [ -x "$VENV/bin/python" ] && is_py312 "$VENV/bin/python"; then
        moved="$(venv_moved_from)"
        if [ -z "$moved" ]; then return 0; fi
    fi
    if [ ! -f "$VENV/$VENV_MARK" ] && ! is_vacant "$VENV"; then
        if [ -n "$moved" ]; then
            echo "ondrel: $VENV was made in $moved and has been moved or copied since (its commands still start the interpreter there), and these scripts did not create it, so they leave it alone; make it again, or choose another path (ONDREL_VENV)." >&2
        else
            echo "ondrel: $VENV is not a Python 3.12 environment that these scripts created, so they leave it alone; remove it or choose another path (ONDREL_VENV)." >&2
        fi
        exit 1
    fi
    if [ -n "$moved" ]; then
        echo "ondrel: $VENV was made in $moved and has been moved or copied since (its commands still start the interpreter there); making it again." >&2
    fi
    local py
    if ! py="$(find_python312)"; then
        echo "ondrel: no Python 3.12 interpreter found (looked on PATH and in pyenv); install Python 3.12 and try again." >&2
        exit 1
    fi
    if [ -f "$VENV/$VENV_MARK" ]; then rm -rf "$VENV"; fi
    echo "ondrel: creating the environment $VENV..." >&2
    mkdir -p "$VENV"
    echo "made by ondrel's scripts/env.sh, which may delete and recreate this directory" >"$VENV/$VENV_MARK"
    quietly venv "$py" -m venv "$VENV"
    quietly pip-upgrade "$VENV/bin/python" -m pip install --quiet --upgrade pip
}

# pytest's exit status when it collected no test at all.
PYTEST_NO_TESTS=5

# Runs the Python suite (run_pytest LABEL LOG ARGUMENTS...) and notes
# pytest's own last line. Its report is shown as it comes (in colour on a
# terminal, unless the arguments say otherwise) and kept in
# build/logs/LOG.log. A selection that matches no test fails (pytest's own
# status, 5), and says so: a run that tested nothing must never pass, nor
# end without a word of why. PYTHON_ENV holds settings (VAR=VALUE each) for
# the interpreter alone, not for the tools around it.
#
# The suite tests the module this command installed (install_module), and
# no other: a stray build of it in the checkout (git ignores *.so, so `git
# status` says nothing) comes first on the path of an interpreter started
# there, ahead of the environment's site-packages. PYTHONSAFEPATH keeps
# the directory the interpreter starts in, or its script's, off the path,
# for pytest and every interpreter the tests start; and the suite's
# conftest.py stops the run before any test if it would import another file
# than ONDREL_TESTED_MODULE (one in a directory that pytest puts on the path
# itself), naming both. The summary says which module was tested.
PYTHON_ENV=()
run_pytest() {
    local label="$1" log="$LOGS/$2.log" status=0 last tested=""
    shift 2
    local -a colour=()
    if [ -t 1 ]; then colour=(--color=yes); fi
    if [ -n "$INSTALLED_MODULE" ]; then tested=" (ondrel from ${INSTALLED_MODULE#"$ONDREL_ROOT/"})"; fi
    mkdir -p "$LOGS"
    env "${PYTHON_ENV[@]}" PYTHONSAFEPATH=1 ONDREL_TESTED_MODULE="$INSTALLED_MODULE" \
        "$VENV/bin/python" -m pytest "${colour[@]}" "$@" | tee "$log" || status=$?
    if [ "$status" -eq "$PYTEST_NO_TESTS" ]; then
        echo "ondrel: no test matched the selection (pytest $*); nothing was tested, so this run fails." >&2
    fi
    if [ "$status" -eq 0 ]; then
        last="$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -v '^[[:space:]]*$' | tail -n 1 | sed 's/^[= ]*//; s/[= ]*$//' || true)"
        note "$label" "${last:-passed}$tested"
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
    echo "ondrel: installing what the scripts need into $VENV from PyPI..." >&2
    quietly requirements "$VENV/bin/python" -m pip install --quiet "${list[@]}"
    printf '%s\n' "$missing" >>"$record"
}

# The builds the scripts run, one line each and a new build one line more:
# its name, its directory under build/, what it reads (paths relative to the
# repository: every file under them; bench/results, the bench's output,
# left out), what it makes (for the line that announces it) and how long it
# takes from nothing, measured on a fresh clone on each 15-core machine kind
# it names (a Zen 5 with other work beside it). sanitize-module is installed into build/sanitize/site, module
# into $VENV.
#
# The module's directory is its own, not the build-dir of pyproject.toml
# that a `pip install .` by hand uses, so that such a build never changes
# what these scripts' builds have compiled.
MODULE_READS="core python ondrel-stubs CMakeLists.txt pyproject.toml"
CPP_TESTS_READ="core tests/cpp CMakeLists.txt"
declare -ga BUILDS=(
    "module|build/module|$MODULE_READS|the module|6 s on a Zen 5, 30 on a Skylake-SP"
    "cpp|build/cpp|$CPP_TESTS_READ|the C++ tests|5 s on a Zen 5, 20 on a Skylake-SP"
    "sanitize-cpp|build/sanitize/cpp|$CPP_TESTS_READ|the C++ tests with AddressSanitizer|1 minute on a Zen 5, 3 on a Skylake-SP"
    "sanitize-thread|build/sanitize/cpp-thread|$CPP_TESTS_READ|the C++ tests with ThreadSanitizer|6 s on a Zen 5, 25 on a Skylake-SP"
    "sanitize-module|build/sanitize/python|$MODULE_READS|the module with AddressSanitizer|1 minute on a Zen 5, 3 on a Skylake-SP"
    "bench|build/bench|core bench CMakeLists.txt|the kernels' benchmark program|4 s on a Zen 5, 10 on a Skylake-SP"
)
# The same, by name.
declare -gA BUILD_DIR=() BUILD_READS=() BUILD_WHAT=() BUILD_FIRST_TIME=()
index_builds() {
    local build name dir reads what first
    for build in "${BUILDS[@]}"; do
        IFS='|' read -r name dir reads what first <<<"$build"
        BUILD_DIR[$name]="$dir"
        BUILD_READS[$name]="$reads"
        BUILD_WHAT[$name]="$what"
        BUILD_FIRST_TIME[$name]="$first"
    done
}
index_builds
# The sanitizer job's time, measured as the builds' are: README's Quick
# start and "Running the tests" give the times of whole commands;
# examples/train_words.py the demo's own.
SANITIZER_JOB_TIME="4 minutes on a 15-core Zen 5, 9 on a Skylake-SP (6 and 17 the first time)"

# One line per file the named build reads, in a fixed order: its SHA-256,
# two spaces and its path (sha256sum's format; the paths are plain names).
build_hashes() {
    local path
    local -a reads existing=()
    read -ra reads <<<"${BUILD_READS[$1]}"
    for path in "${reads[@]}"; do
        if [ -e "$ONDREL_ROOT/$path" ]; then existing+=("$path"); fi
    done
    if [ "${#existing[@]}" -eq 0 ]; then return 0; fi
    (cd "$ONDREL_ROOT" && find "${existing[@]}" -path bench/results -prune -o -type f -print0 |
        LC_ALL=C sort -z | xargs -0r sha256sum)
}

# In each build directory: the hashes of the files its last successful build
# compiled, and those of the build that was last decided on (it becomes the
# first once that build succeeds).
SEEN=".ondrel-seen-sources"
PENDING=".ondrel-pending-sources"

# Decides, for each named build and before any of them runs, what it must
# recompile, from content hashes. The builds themselves decide by
# modification times, and a file can come back with new contents and an
# old time (cp -p, rsync -a, tar x), which they would not recompile. So
# every file whose contents a build has not seen is touched, before any
# build starts: a build that ran first would otherwise miss a file that a
# later one's decision touched.
#
# Until the build succeeds, its list of what it has seen holds only the
# files that were not touched: a build that fails part-way may have
# compiled some of the touched ones, so they are touched again next time. A
# directory that does not exist yet has seen every file as it is now (its
# first build compiles them all, and a build that never runs, as with
# `scripts/bench --help`, leaves nothing to be stale); one without the
# list, from an older version of these scripts or made by hand, gets every
# file touched.
#
# A command that starts another (scripts/test runs scripts/test-sanitize)
# decides for both at the start, and tells the other which builds it
# decided on in ONDREL_BUILDS_DECIDED, on that command's line only: a build
# decided on is not decided again in the same run, as touching the same
# files again would make the builds that ran in between compile them once
# more next time. Read here, the setting is not passed on to anything else
# a command starts.
BUILDS_DECIDED="${ONDREL_BUILDS_DECIDED:-}"
unset ONDREL_BUILDS_DECIDED
prepare_builds() {
    local name dir hashes line kept
    local -a stale=()
    for name in "$@"; do
        case " $BUILDS_DECIDED " in *" $name "*) continue ;; esac
        dir="$ONDREL_ROOT/${BUILD_DIR[$name]}"
        hashes="$(build_hashes "$name")"
        if [ ! -d "$dir" ]; then
            mkdir -p "$dir"
            printf '%s\n' "$hashes" >"$dir/$SEEN"
        else
            if [ ! -f "$dir/$SEEN" ]; then : >"$dir/$SEEN"; fi
            while IFS= read -r line; do
                if [ -n "$line" ]; then stale+=("$ONDREL_ROOT/${line:66}"); fi
            done < <(grep -Fxv -f "$dir/$SEEN" <<<"$hashes" || true)
        fi
        kept="$(grep -Fx -f "$dir/$SEEN" <<<"$hashes" || true)"
        printf '%s\n' "$kept" >"$dir/$SEEN"
        printf '%s\n' "$hashes" >"$dir/$PENDING"
        BUILDS_DECIDED="${BUILDS_DECIDED:+$BUILDS_DECIDED }$name"
    done
    if [ "${#stale[@]}" -gt 0 ]; then touch -c -- "${stale[@]}"; fi
}

# After a build succeeded: what it was decided on is what it has seen.
record_build() {
    local dir="$ONDREL_ROOT/${BUILD_DIR[$1]}"
    if [ -f "$dir/$PENDING" ]; then mv -f "$dir/$PENDING" "$dir/$SEEN"; fi
}

# Says that a build is starting, and how long it takes the first time.
announce_build() {
    echo "ondrel: building ${BUILD_WHAT[$1]} in ${BUILD_DIR[$1]} (the first time: ${BUILD_FIRST_TIME[$1]})..." >&2
}

# What a build makes depends on more than its sources: the arguments its
# command gives it (-D options, the build type) and the environment
# variables that reach it. CMake reads the compiler and its flags from the
# environment only when it first configures a directory, and keeps them in
# CMakeCache.txt after, as it keeps an option the arguments no longer give;
# so a build directory whose settings have changed is configured afresh
# (CMakeCache.txt and CMakeFiles/ removed, as `cmake --fresh` does), and the
# module's stamp holds the settings too. The variables: the compiler, its
# flags, and where CMake finds its generator, toolchain and packages; the
# module's builds also read CMAKE_ARGS and every SKBUILD_ setting, through
# scikit-build-core.
CMAKE_VARIABLES="CXX CXXFLAGS LDFLAGS CMAKE_GENERATOR CMAKE_TOOLCHAIN_FILE CMAKE_PREFIX_PATH"
MODULE_VARIABLES="$CMAKE_VARIABLES CMAKE_ARGS SKBUILD_*"
# In each build directory: the settings it was last configured with.
SETTINGS=".ondrel-settings"

# The settings of a build (build_settings VARIABLES ARGUMENT...), one a
# line: the checkout's path (CMake refuses a build directory that was
# configured in another place, and the module's build records absolute
# paths), each argument, then each of the variables (a name ending in * is
# a prefix) that is exported and not empty, in the order of their names.
build_settings() {
    local name pattern
    local -a patterns
    read -ra patterns <<<"$1"
    shift
    printf 'checkout %s\n' "$ONDREL_ROOT"
    if [ "$#" -gt 0 ]; then printf 'argument %q\n' "$@"; fi
    while IFS= read -r name; do
        for pattern in "${patterns[@]}"; do
            # shellcheck disable=SC2254 # a pattern, meant to match
            case "$name" in $pattern)
                if [ -n "${!name:-}" ]; then printf '%s=%q\n' "$name" "${!name}"; fi
                break
                ;;
            esac
        done
    done < <(compgen -e | LC_ALL=C sort)
}

# What differs between two lists of settings (changed_settings OLD NEW):
# the names of the variables, and "arguments", on one line.
changed_settings() {
    { grep -Fxv -f <(printf '%s\n' "$1") <<<"$2" || true; grep -Fxv -f <(printf '%s\n' "$2") <<<"$1" || true; } |
        sed '/^$/d; s/^argument .*/arguments/; s/=.*//' | LC_ALL=C sort -u | paste -sd ' ' -
}

# Before a build configures its directory (settle_build BUILD VARIABLES
# ARGUMENT...): if the directory was configured with other settings, or
# holds no record of them (made by an older version of these scripts),
# CMake's cache is removed, with a line saying why, so that the build
# configures it afresh from the settings of now; then these are recorded.
settle_build() {
    local name="$1" dir="$ONDREL_ROOT/${BUILD_DIR[$1]}" settings old why=""
    shift
    settings="$(build_settings "$@")"
    if [ -f "$dir/CMakeCache.txt" ]; then
        old="$(cat "$dir/$SETTINGS" 2>/dev/null || true)"
        if [ -z "$old" ]; then
            why="it holds no record of the settings it was configured with"
        elif [ "$(head -n 1 <<<"$old")" != "$(head -n 1 <<<"$settings")" ]; then
            why="it was configured for the checkout at $(head -n 1 <<<"$old" | sed 's/^checkout //'), not here (moved or copied since)"
        elif [ "$old" != "$settings" ]; then
            why="it was configured with other settings (changed: $(changed_settings "$old" "$settings"))"
        fi
    fi
    if [ -n "$why" ]; then
        echo "ondrel: configuring ${BUILD_DIR[$name]} afresh: $why" >&2
        rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
    fi
    mkdir -p "$dir"
    printf '%s\n' "$settings" >"$dir/$SETTINGS"
}

# Configures a CMake build of the checkout (configure_cmake BUILD
# ARGUMENT..., the arguments after -S and -B), afresh if its settings have
# changed.
configure_cmake() {
    local name="$1"
    shift
    settle_build "$name" "$CMAKE_VARIABLES" "$@"
    quietly "$name-configure" cmake -S "$ONDREL_ROOT" -B "$ONDREL_ROOT/${BUILD_DIR[$name]}" "$@"
}

# Builds a configured CMake build (build_cmake BUILD [VAR=VALUE...], the
# latter set for the build's commands) and records what it has seen;
# announces it first if there is anything to compile.
build_cmake() {
    local name="$1" dir="$ONDREL_ROOT/${BUILD_DIR[$1]}"
    shift
    if ! cmake --build "$dir" -- -n 2>/dev/null | grep -q 'no work to do'; then announce_build "$name"; fi
    quietly "$name-build" env "$@" cmake --build "$dir"
    record_build "$name"
}

# Runs the C++ tests of a build through CTest (run_ctest BUILD SUFFIX
# [VAR=VALUE...], the suffix naming the build in the summary) and notes how
# many passed, from the JSON reports the test binary writes, and on which
# kernel paths (scripts/summarize_gtest.py).
run_ctest() {
    local name="$1" suffix="$2" start="$SECONDS" dir="$ONDREL_ROOT/${BUILD_DIR[$1]}" reports="$LOGS/$1-reports"
    shift 2
    rm -rf "$reports"
    mkdir -p "$reports"
    quietly "$name-tests" env "$@" GTEST_OUTPUT="json:$reports/" ctest --test-dir "$dir" --output-on-failure
    local -a summary
    mapfile -t summary < <("$VENV/bin/python" "$ONDREL_ROOT/scripts/summarize_gtest.py" "$reports")
    note "C++ tests$suffix" "${summary[0]:-passed} (${BUILD_DIR[$name]}, $((SECONDS - start)) s)"
    if [ -n "${summary[1]:-}" ]; then note "kernel paths$suffix" "${summary[1]}"; fi
}

# The extension file that Python imports as ondrel (from the directory
# given first on the path, if one is given), or nothing.
module_file() {
    "$VENV/bin/python" -I -c 'import importlib.util as u, sys
sys.path[:0] = sys.argv[1:]
s = u.find_spec("ondrel")
print(s.origin if s and s.origin else "")' "$@" 2>/dev/null || true
}

# The SHA-256 of a module file, or "none" for no file.
module_identity() {
    if [ -n "$1" ] && [ -f "$1" ]; then sha256sum "$1" | cut -d' ' -f1; else echo none; fi
}

# The module file the last install_module installed, or left as it was.
INSTALLED_MODULE=""

# install_module BUILD STAMP SITE [PIP-ARGUMENTS...]: builds the module in
# BUILD's directory and installs it with pip (into $VENV, or where the
# further arguments say; SITE is then the directory Python finds it in, and
# empty for $VENV), unless STAMP, written by the last install, still
# matches: the digest of every file the build reads and of the build's
# settings (its arguments and the variables that reach it; see
# settle_build), and the identity of the module installed. pip's own check
# is not enough: it configures and runs the build every time, a few
# seconds even when nothing changed. The identity notices a module that
# something else put there (a `pip install .` by hand between two runs) and
# replaces it. The build directory is kept, so a changed tree rebuilds only
# what changed.
install_module() {
    local name="$1" stamp="$2" site="$3" sum
    shift 3
    prepare_builds "$name"
    sum="$({ build_hashes "$name" && build_settings "$MODULE_VARIABLES" "$@"; } | sha256sum | cut -d' ' -f1)"
    INSTALLED_MODULE="$(module_file ${site:+"$site"})"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sum $(module_identity "$INSTALLED_MODULE")" ]; then
        return 0
    fi
    rm -f "$stamp"
    settle_build "$name" "$MODULE_VARIABLES" "$@"
    announce_build "$name"
    quietly "$name-build" "$VENV/bin/python" -m pip install --quiet --no-build-isolation --no-deps \
        -C build-dir="$ONDREL_ROOT/${BUILD_DIR[$name]}" "$@" "$ONDREL_ROOT"
    record_build "$name"
    local identity
    INSTALLED_MODULE="$(module_file ${site:+"$site"})"
    identity="$(module_identity "$INSTALLED_MODULE")"
    if [ "$identity" != none ]; then echo "$sum $identity" >"$stamp"; fi
}

# The module in $VENV.
install_ondrel() { install_module module "$VENV/.ondrel-build-stamp" ""; }
