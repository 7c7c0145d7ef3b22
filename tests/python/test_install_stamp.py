"""The scripts' builds follow what is installed and what the sources hold:
the module is rebuilt exactly when what its build reads has changed since
the last install, or when another module was put in its place, and every
build directory (the module, the C++ tests, the sanitizer job's) compiles a
changed file whatever its modification time.

Each case runs a copy of the scripts beside a small tree of stand-in
sources, with a stand-in environment whose tools only log how they were
called, so nothing is built. Its builds (pip for the modules, cmake for the
C++ tests) stand in for ninja: they copy each source they read into
`built/` in their build directory when the source is newer than its copy
there, so a source whose change a build would miss shows as a stale copy.
pip then "installs" the module as one file listing what it was built from,
so a module that holds old sources shows too; that file is a Python module
(ondrel.py, its docstring the list), so a real pytest can import it.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

import pytest

from helpers import script_environ

SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"
HAS_GTEST = Path("/usr/include/gtest/gtest.h").exists()

# compile SRC BUILD DIR...: copies every file under the directories named
# after the build directory into $build/built/, when it is newer than its
# copy there (as ninja decides). configure SRC BUILD ARGUMENT...: as CMake
# does, the first configure of a directory (no CMakeCache.txt) takes the
# compiler and its flags from the environment, and every configure sets the
# -D options it is given, keeping those it is no longer given; a cache made
# in another directory is refused, as CMake refuses it. `configured BUILD`
# prints the cache's settings on one line.
BUILD = """
configure() {
    local src="$1" dir="$2" arg entry; shift 2
    mkdir -p "$dir"
    if [ -e "$dir/CMakeCache.txt" ]; then
        if ! grep -qxF "dir=$dir" "$dir/CMakeCache.txt"; then
            echo "CMake Error: The current CMakeCache.txt directory $dir/CMakeCache.txt is different than the directory $(sed -n 's/^dir=//p' "$dir/CMakeCache.txt") where CMakeCache.txt was created."
            exit 1
        fi
    else
        printf '%s\\n' "dir=$dir" "source=$src" "CXX=${CXX:-c++}" "CXXFLAGS=${CXXFLAGS:-}" >"$dir/CMakeCache.txt"
    fi
    for arg in "$@"; do
        case "$arg" in -D*)
            entry="${arg#-D}"
            { grep -v "^${entry%%=*}=" "$dir/CMakeCache.txt" || true; echo "$entry"; } >"$dir/cache.new"
            mv "$dir/cache.new" "$dir/CMakeCache.txt"
            ;;
        esac
    done
}
configured() { grep -v '^dir=\\|^source=' "$1/CMakeCache.txt" | LC_ALL=C sort | paste -sd ' ' -; }
compile() {
    local src="$1" build="$2" rel out; shift 2
    while IFS= read -r rel; do
        out="$build/built/$rel"
        if [ ! -e "$out" ] || [ "$src/$rel" -nt "$out" ]; then
            mkdir -p "$(dirname "$out")"
            cp "$src/$rel" "$out"
        fi
    done < <(cd "$src" && find "$@" -type f 2>/dev/null)
}
"""

# Logs every call. `-I -c` (the question which module Python imports) names
# site/ondrel.py, or the one in the directory given after the code, if it
# exists; every other `-c` (the version checks) succeeds. pip configures its
# build-dir (-C build-dir=..., else pyproject's default) as scikit-build-core
# does, with the -C cmake.define options and CMAKE_ARGS, builds from core and
# python there, installs into --target or site/ a module that lists what it
# was built from and configured with ("path: contents" a line, and
# "configured: ..."; in its docstring), and then fails if the file `broken`
# exists. `-m pytest` runs the real pytest ($REAL_PYTHON) with
# site/ on the path, as the environment's site-packages, if the case asks
# for it, and otherwise passes.
FAKE_PYTHON = (
    """#!/usr/bin/env bash
here="$(cd "$(dirname "$0")/.." && pwd)"
echo "$*" >>"$here/calls.log"
"""
    + BUILD
    + """
if [ "$1 $2" = "-I -c" ]; then
    site="${4:-$here/site}"
    if [ -e "$site/ondrel.py" ]; then echo "$site/ondrel.py"; fi
    exit 0
fi
if [ "$1" = -c ]; then exit 0; fi
if [ "$1 $2" = "-m pytest" ] && [ -n "${REAL_PYTHON:-}" ]; then
    PYTHONPATH="$here/site${PYTHONPATH:+:$PYTHONPATH}" exec "$REAL_PYTHON" "$@"
fi
if [ "$1 $2 $3" = "-m pip install" ]; then
    src="${@: -1}" build="" site="$here/site"
    prev=""
    read -ra defines <<<"${CMAKE_ARGS:-}"
    for arg in "$@"; do
        case "$arg" in
            build-dir=*) build="${arg#build-dir=}" ;;
            cmake.define.*) defines+=("-D${arg#cmake.define.}") ;;
        esac
        if [ "$prev" = --target ]; then site="$arg"; fi
        prev="$arg"
    done
    build="${build:-$src/build/wheel}"
    configure "$src" "$build" "${defines[@]}"
    compile "$src" "$build" core python
    [ ! -e "$here/broken" ] || exit 1
    mkdir -p "$site"
    (echo "'''"; cd "$build/built" && for f in $(find . -type f | LC_ALL=C sort); do echo "${f#./}: $(cat "$f")"; done; echo "configured: $(configured "$build")"; echo "'''") >"$site/ondrel.py"
fi
exit 0
"""
)
# cmake configures (-S src -B dir ARGUMENT...) and builds (--build dir) the
# C++ tests from core and tests/cpp, and leaves what the build was
# configured with in dir/configured.
FAKE_CMAKE = (
    """#!/usr/bin/env bash
echo "cmake $*" >>"$(dirname "$0")/../calls.log"
"""
    + BUILD
    + """
if [ "$1" = -S ]; then configure "$2" "$4" "${@:5}"; exit 0; fi
if [ "$1" = --build ]; then
    compile "$(sed -n 's/^source=//p' "$2/CMakeCache.txt")" "$2" core tests/cpp
    configured "$2" >"$2/configured"
fi
exit 0
"""
)
OTHER_TOOL = """#!/usr/bin/env bash
echo "$(basename "$0") $*" >>"$(dirname "$0")/../calls.log"
"""
TOOLS = {
    "python": FAKE_PYTHON,
    "cmake": FAKE_CMAKE,
    "ctest": OTHER_TOOL,
    "ruff": OTHER_TOOL,
    "clang-format": OTHER_TOOL,
}

# The build directories each command builds in: the C++ tests' (cmake) and
# the module's (pip), the latter named by where the module is installed.
CPP_TESTS = {"test": ["build/cpp"], "test-sanitize": ["build/sanitize/cpp", "build/sanitize/cpp-thread"]}
MODULES = {"test": "venv/site", "test-sanitize": "repo/build/sanitize/site"}
MODULE_BUILDS = {"test": "build/module", "test-sanitize": "build/sanitize/python"}


class Tree:
    def __init__(self, root: Path) -> None:
        self.root = root
        self.repo = root / "repo"
        self.venv = root / "venv"
        shutil.copytree(SCRIPTS, self.repo / "scripts")
        (self.repo / "scripts" / "check_no_fma").write_text("#!/usr/bin/env bash\n")
        for rel, text in {
            "core/tensor.cpp": "// core\n",
            "core/tensor.h": "// header\n",
            "python/module.cpp": "// binding\n",
            "ondrel-stubs/__init__.pyi": "# stubs\n",
            "CMakeLists.txt": "# cmake\n",
            "pyproject.toml": "# project\n",
            "tests/cpp/test_tensor.cpp": "// a C++ test\n",
            "tests/python/test_x.py": "# a test\n",
            "README.md": "# readme\n",
        }.items():
            self.write(rel, text)
        (self.venv / "bin").mkdir(parents=True)
        for tool, text in TOOLS.items():
            (self.venv / "bin" / tool).write_text(text)
            (self.venv / "bin" / tool).chmod(0o755)

    def move(self, root: Path) -> None:
        """Moves the whole tree, the checkout and its environment, to `root`."""
        self.root.rename(root)
        self.root, self.repo, self.venv = root, root / "repo", root / "venv"

    def write(self, rel: str, text: str, mtime: float | None = None) -> None:
        """Writes a file; with `mtime`, gives it that modification time, as a
        copy that keeps its times would."""
        path = self.repo / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        if mtime is not None:
            os.utime(path, (mtime, mtime))

    def built(self, build: str, rel: str) -> str:
        """The contents of `rel` as the build in directory `build` last compiled it."""
        return (self.repo / build / "built" / rel).read_text()

    def installed(self, site: str = "venv/site") -> dict[str, str]:
        """What the module installed in `site` was built from, by path (each
        source is one line)."""
        lines = (self.root / site / "ondrel.py").read_text().splitlines()[1:-1]
        return {path: text + "\n" for path, text in (line.split(": ", 1) for line in lines)}

    def mtimes(self) -> dict[str, int]:
        """The modification time of every file in the tree but the build's own."""
        files = (p for p in self.repo.rglob("*") if p.is_file() and p.relative_to(self.repo).parts[0] != "build")
        return {str(p.relative_to(self.repo)): p.stat().st_mtime_ns for p in files}

    def pip_calls(self) -> int:
        log = self.venv / "calls.log"
        calls = log.read_text().splitlines() if log.exists() else []
        return sum(call.startswith("-m pip install") for call in calls)

    def install(self) -> int:
        """Runs install_ondrel; returns how many times it started pip."""
        return self.call("install_ondrel")

    def call(self, command: str, **settings: str) -> int:
        """Runs a command of env.sh, with these environment variables;
        returns how many times it started pip."""
        (self.venv / "calls.log").unlink(missing_ok=True)
        script = f'set -euo pipefail; source "{self.repo}/scripts/env.sh"; VENV="{self.venv}"; {command}'
        subprocess.run(["bash", "-c", script], env=script_environ(**settings), check=False, timeout=60)
        return self.pip_calls()

    def run(self, command: str, **settings: str) -> int:
        """Runs one of the scripts (the plain suite only, for scripts/test);
        returns how many times it started pip."""
        proc = self.run_script(command, **settings)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        return self.pip_calls()

    def run_script(self, command: str, **settings: str) -> subprocess.CompletedProcess[str]:
        """Runs one of the scripts as `run` does, with these settings too."""
        (self.venv / "calls.log").unlink(missing_ok=True)
        # CXX: no sanitizer runtime for test-sanitize to preload.
        env = script_environ(**{"ONDREL_VENV": str(self.venv), "ONDREL_SANITIZE": "0", "CXX": "true", **settings})
        return subprocess.run(
            [str(self.repo / "scripts" / command)], env=env, capture_output=True, text=True, timeout=120
        )


@pytest.fixture
def tree(tmp_path: Path) -> Tree:
    t = Tree(tmp_path)
    assert t.install() == 1  # the first install always builds
    return t


@pytest.mark.parametrize(
    ("change", "builds"),
    [
        (lambda t: None, 0),
        (lambda t: t.write("core/tensor.cpp", "// core, edited\n"), 1),
        (lambda t: t.write("core/kernels_new.h", "// a new header\n"), 1),
        (lambda t: (t.repo / "core/tensor.h").rename(t.repo / "core/tensor2.h"), 1),
        (lambda t: t.write("python/module.cpp", "// binding, edited\n"), 1),
        (lambda t: t.write("ondrel-stubs/__init__.pyi", "# stubs, edited\n"), 1),
        (lambda t: t.write("CMakeLists.txt", "# cmake, edited\n"), 1),
        (lambda t: t.write("pyproject.toml", "# project, edited\n"), 1),
        (lambda t: t.write("tests/python/test_x.py", "# a test, edited\n"), 0),
        (lambda t: t.write("tests/cpp/test_tensor.cpp", "// a C++ test, edited\n"), 0),
        (lambda t: t.write("README.md", "# readme, edited\n"), 0),
        (lambda t: (t.venv / "site" / "ondrel.py").unlink(), 1),
    ],
    ids=[
        "unchanged",
        "source-edited",
        "header-added",
        "header-renamed",
        "binding-edited",
        "stubs-edited",
        "cmake-edited",
        "pyproject-edited",
        "test-edited",
        "cpp-test-edited",
        "readme-edited",
        "module-missing",
    ],
)
def test_rebuilds_only_when_the_build_inputs_changed(tree: Tree, change: Callable[[Tree], object], builds: int) -> None:
    change(tree)
    assert tree.install() == builds


def test_a_failed_install_is_retried(tree: Tree) -> None:
    tree.write("core/tensor.cpp", "// core, edited\n")
    (tree.venv / "broken").touch()
    assert tree.install() == 1
    (tree.venv / "broken").unlink()
    assert tree.install() == 1  # the failed build left no stamp
    assert tree.install() == 0


# A source whose new content carries a modification time older than the last
# build (restored from a copy that kept its times: cp -p, rsync -a, tar x, a
# backup moved back) used to be left out of the rebuild, and the new stamp
# then kept the stale module for good. Each case ends with core/tensor.cpp
# holding `final` and a modification time before the first build.
AN_HOUR_AGO = time.time() - 3600


def _restored_after_an_edit(t: Tree) -> str:
    t.write("core/tensor.cpp", "// core, edited\n")
    assert t.install() == 1 and t.built("build/module", "core/tensor.cpp") == "// core, edited\n"
    t.write("core/tensor.cpp", "// core\n", mtime=AN_HOUR_AGO)
    return "// core\n"


def _replaced_by_an_older_copy(t: Tree) -> str:
    t.write("core/tensor.cpp", "// core, from a backup\n", mtime=AN_HOUR_AGO)
    return "// core, from a backup\n"


def _restored_after_a_failed_build(t: Tree) -> str:
    # The failed build compiled the edit before it stopped.
    t.write("core/tensor.cpp", "// core, edited\n")
    (t.venv / "broken").touch()
    assert t.install() == 1 and t.built("build/module", "core/tensor.cpp") == "// core, edited\n"
    (t.venv / "broken").unlink()
    t.write("core/tensor.cpp", "// core\n", mtime=AN_HOUR_AGO)
    return "// core\n"


@pytest.mark.parametrize(
    "change",
    [_restored_after_an_edit, _replaced_by_an_older_copy, _restored_after_a_failed_build],
    ids=["restored-after-an-edit", "replaced-by-an-older-copy", "restored-after-a-failed-build"],
)
def test_a_changed_source_is_rebuilt_whatever_its_modification_time(tree: Tree, change: Callable[[Tree], str]) -> None:
    final = change(tree)
    before = tree.mtimes()
    assert tree.install() == 1
    assert tree.built("build/module", "core/tensor.cpp") == final
    assert tree.installed()["core/tensor.cpp"] == final
    after = tree.mtimes()
    # Only the changed source is made to look new; the others keep their times.
    assert {rel for rel in before if before[rel] != after[rel]} == {"core/tensor.cpp"}
    assert tree.install() == 0


def test_a_build_decided_on_that_never_ran_leaves_nothing_to_touch(tree: Tree) -> None:
    # `scripts/bench --help` decides for the bench's build and builds
    # nothing; so does a run that fails before its sanitizer job. Such a
    # build directory once had every file touched at the next decision, and
    # so every other build compiled everything again.
    before = tree.mtimes()
    tree.call("prepare_builds bench")
    tree.call("prepare_builds bench")
    assert tree.mtimes() == before


# The same for the commands, through every build each one runs: a C++
# source or C++ test built, edited and built, then put back with an old
# time. scripts/test used to build the C++ tests before the install step
# touched anything, scripts/test-sanitize touched nothing, and no build
# hashed tests/cpp; each build then kept the edit.
@pytest.mark.skipif(not HAS_GTEST, reason="scripts/test would install GoogleTest")
@pytest.mark.parametrize("rel", ["core/tensor.cpp", "tests/cpp/test_tensor.cpp"], ids=["core", "cpp-test"])
@pytest.mark.parametrize("command", ["test", "test-sanitize"])
def test_every_build_of_a_command_compiles_a_restored_file(tmp_path: Path, command: str, rel: str) -> None:
    t = Tree(tmp_path)
    original = (t.repo / rel).read_text()
    assert t.run(command) == 1
    t.write(rel, "// edited\n")
    t.run(command)
    t.write(rel, original, mtime=AN_HOUR_AGO)
    t.run(command)
    for build in CPP_TESTS[command]:
        assert t.built(build, rel) == original, f"{build} kept the edit of {rel}"
    assert t.installed(MODULES[command])["core/tensor.cpp"] == "// core\n", "the module kept the edit"


# What a build makes follows its settings as well as its sources: the
# options its command gives it, and the compiler and flag variables of the
# environment. The module's stamp once held the sources alone (the
# sanitizer job's module, asked for without AddressSanitizer, kept its
# __asan_ symbols), and CMake keeps in its cache the compiler and flags it
# saw first and every option no longer given. Each case installs the module
# with one set of settings, then another: `args` are the install's own, the
# rest variables of the environment. The module must then be configured
# with every entry of `present` and none of `absent`; None: nothing to
# rebuild.
INSTALL = 'install_module module "$VENV/.ondrel-build-stamp" "" '
SANITIZE_ON = "-C cmake.define.ONDREL_SANITIZE=ON"


@pytest.mark.parametrize(
    ("before", "after", "present", "absent"),
    [
        ({"args": SANITIZE_ON, "CXXFLAGS": "-O1"}, {"args": SANITIZE_ON, "CXXFLAGS": "-O1"}, None, None),
        ({}, {"CMAKE_BUILD_PARALLEL_LEVEL": "3"}, None, None),
        ({"args": SANITIZE_ON}, {"args": "-C cmake.define.ONDREL_SANITIZE=OFF"}, ["ONDREL_SANITIZE=OFF"], []),
        ({"args": SANITIZE_ON}, {}, [], ["ONDREL_SANITIZE=ON"]),
        ({}, {"CXX": "clang++"}, ["CXX=clang++"], []),
        ({}, {"CXXFLAGS": "-O1"}, ["CXXFLAGS=-O1"], []),
        ({"CXXFLAGS": "-O1"}, {}, ["CXXFLAGS="], ["CXXFLAGS=-O1"]),
        ({}, {"CMAKE_ARGS": "-DONDREL_SANITIZE=ON"}, ["ONDREL_SANITIZE=ON"], []),
        ({"CMAKE_ARGS": "-DONDREL_SANITIZE=ON"}, {}, [], ["ONDREL_SANITIZE=ON"]),
    ],
    ids=[
        "unchanged",
        "variable-of-no-effect",
        "option-changed",
        "option-dropped",
        "compiler-changed",
        "flags-set",
        "flags-dropped",
        "cmake-args-set",
        "cmake-args-dropped",
    ],
)
def test_the_module_is_rebuilt_with_changed_settings(
    tmp_path: Path, before: dict[str, str], after: dict[str, str], present: list[str] | None, absent: list[str] | None
) -> None:
    t = Tree(tmp_path)
    first, then = dict(before), dict(after)
    assert t.call(INSTALL + first.pop("args", ""), **first) == 1
    assert t.call(INSTALL + then.pop("args", ""), **then) == (0 if present is None else 1)
    configured = t.installed()["configured"].split()
    assert set(present or []) <= set(configured) and not set(absent or []) & set(configured), configured


# The same for every build of a command: the C++ tests' builds, configured
# by the scripts with CMake, kept the flags they were first configured with.
@pytest.mark.skipif(not HAS_GTEST, reason="scripts/test would install GoogleTest")
@pytest.mark.parametrize("command", ["test", "test-sanitize"])
def test_every_build_of_a_command_follows_a_changed_flag(tmp_path: Path, command: str) -> None:
    t = Tree(tmp_path)
    assert t.run(command) == 1
    proc = t.run_script(command, CXXFLAGS="-O1")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    for build in CPP_TESTS[command]:
        assert "CXXFLAGS=-O1" in (t.repo / build / "configured").read_text().split(), f"{build} kept its flags"
        assert (
            f"ondrel: configuring {build} afresh: it was configured with other settings (changed: CXXFLAGS)"
            in proc.stderr
        )
    assert "CXXFLAGS=-O1" in t.installed(MODULES[command])["configured"].split(), "the module kept its flags"
    assert t.run(command, CXXFLAGS="-O1") == 0


# After a move of the checkout, every build directory under build/ had been
# configured in the old place, and CMake refused the C++ tests' ("the
# current CMakeCache.txt directory ... is different"). Each is now
# configured afresh, with a line that says why, and the module rebuilt.
@pytest.mark.skipif(not HAS_GTEST, reason="scripts/test would install GoogleTest")
@pytest.mark.parametrize("command", ["test", "test-sanitize"])
def test_a_moved_checkout_is_configured_afresh(tmp_path: Path, command: str) -> None:
    t = Tree(tmp_path / "before")
    assert t.run(command) == 1
    before = t.repo
    t.move(tmp_path / "after")
    proc = t.run_script(command)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    for build in [*CPP_TESTS[command], MODULE_BUILDS[command]]:
        why = f"ondrel: configuring {build} afresh: it was configured for the checkout at {before}, not here"
        assert why in proc.stderr, proc.stderr
    assert t.pip_calls() == 1
    assert t.installed(MODULES[command])["core/tensor.cpp"] == "// core\n"
    assert t.run(command) == 0


# A module that something other than these scripts installed (a `pip
# install .` by hand of another tree, say between a stash and its pop, when
# the sources are back as they were at the last install) is replaced by the
# next command that installs the module.
@pytest.mark.skipif(not HAS_GTEST, reason="scripts/test would install GoogleTest")
@pytest.mark.parametrize("command", ["test", "demo"])
def test_a_module_installed_by_hand_is_replaced(tmp_path: Path, command: str) -> None:
    t = Tree(tmp_path)
    assert t.run(command) == 1
    (t.venv / "site" / "ondrel.py").write_text("'''\ncore/tensor.cpp: // core, from another tree\n'''\n")
    assert t.run(command) == 1
    assert t.installed()["core/tensor.cpp"] == "// core\n"
    assert t.run(command) == 0


# A stray build of the module in the checkout (git ignores *.so, so `git
# status` says nothing of it) came first on the path of the test run:
# pytest, started in the checkout, imported it, while the stamp, asked with
# `python -I`, had nothing to rebuild. The run now imports the module it
# installed and says so; a stray in a directory that pytest itself puts
# first (the tests' own) stops the run before any test, named. The stray
# here cannot even be loaded, so a run that imports it fails.
STRAY = "ondrel.cpython-312-x86_64-linux-gnu.so"
# The suite's directory, as the project's pyproject.toml names it.
PYTEST_SETTINGS = '[tool.pytest.ini_options]\ntestpaths = ["tests/python"]\n'
IMPORTS_THE_MODULE = """
import ondrel


def test_the_installed_module():
    assert "core/tensor.cpp: // core" in ondrel.__doc__
"""


@pytest.mark.skipif(not HAS_GTEST, reason="scripts/test would install GoogleTest")
@pytest.mark.parametrize(("where", "refused"), [(".", False), ("tests/python", True)], ids=["checkout", "tests"])
def test_the_test_run_imports_the_module_it_installed(tmp_path: Path, where: str, refused: bool) -> None:
    t = Tree(tmp_path)
    t.write("pyproject.toml", PYTEST_SETTINGS)
    shutil.copy(Path(__file__).with_name("conftest.py"), t.repo / "tests/python/conftest.py")
    t.write("tests/python/test_imports.py", IMPORTS_THE_MODULE)
    t.write(f"{where}/{STRAY}", "a build from some other day\n")
    t.write("scripts/check_no_fma", '#!/usr/bin/env bash\necho "$@" >"$(dirname "$0")/checked"\n')
    proc = t.run_script("test", REAL_PYTHON=sys.executable)
    module = t.venv / "site" / "ondrel.py"
    assert (t.repo / "scripts/checked").read_text() == f"{module}\n"  # the FMA check read it too
    if refused:
        assert proc.returncode != 0, proc.stdout + proc.stderr
        stray = t.repo / where / STRAY
        assert f"the tests would import ondrel from {stray}, not from {module}" in proc.stderr, proc.stderr
        return
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert f"ondrel: {module} (the module these scripts installed)" in proc.stdout  # pytest's header
    assert "1 passed in" in proc.stdout and f"(ondrel from {module})" in proc.stdout  # the summary
