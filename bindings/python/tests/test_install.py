"""`pip install bindings/python` works in a fresh virtual environment with no network and
nothing but the standard library (the in-tree build backend), and the installed package
finds the runtime beside itself, by pkg-config or by the environment."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import build_dir

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(argv, env=None, cwd=None):
    r = subprocess.run(argv, capture_output=True, text=True, env=env, cwd=cwd, timeout=300)
    assert r.returncode == 0, (argv, r.stdout, r.stderr)
    return r.stdout


def cmake_version():
    with open(os.path.join(SOURCE, "..", "..", "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"^project\(Orlivex VERSION ([0-9.]+)", f.read(), re.M).group(1)


def test_pip_installs_into_a_fresh_venv_offline_and_finds_the_runtime(tmp_path):
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", str(venv)])  # no system site packages: no setuptools
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PIP_", "ORLIVEX_", "PKG_CONFIG", "PYTHON"))}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")  # nothing can be fetched
    before = sorted(os.listdir(SOURCE))
    run([python, "-m", "pip", "install", "-q", SOURCE], env=env, cwd=str(tmp_path))
    assert sorted(os.listdir(SOURCE)) == before, "the build leaves nothing in the source folder"

    version = cmake_version()
    shown = run([python, "-m", "pip", "show", "orlivex"], env=env, cwd=str(tmp_path))
    assert "Version: %s\n" % version in shown, shown

    libdir = os.path.realpath(os.path.join(build_dir(), "lib"))
    pcdir = tmp_path / "pkgconfig"
    pcdir.mkdir()
    (pcdir / "orlivex.pc").write_text("libdir=%s\n\nName: Orlivex\nDescription: test\n"
                                      "Version: 1.0.0\nLibs: -L${libdir} -lautomation\n" % libdir)
    probe = ("import orlivex, orlivex._runtime as rt; "
             "print(orlivex.__file__); print(rt.lib._name); print(orlivex.__version__)")
    installed = os.path.join(run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                                 env=env, cwd=str(tmp_path)).strip(), "orlivex")
    cases = [
        ("pkg-config", {"PKG_CONFIG_PATH": str(pcdir)}, os.path.join(libdir, "libautomation.so.1")),
        ("ORLIVEX_LIBDIR", {"ORLIVEX_LIBDIR": libdir}, os.path.join(libdir, "libautomation.so.1")),
        ("beside the package", {}, os.path.join(installed, "libautomation.so.1")),
    ]
    for what, extra, expected in cases:
        if what == "beside the package":
            shutil.copy(os.path.join(libdir, "libautomation.so.1"), expected)
        out = run([python, "-c", probe], env=dict(env, **extra), cwd=str(tmp_path)).split("\n")
        assert out[0].startswith(str(venv)), (what, out)
        assert out[1] == expected, (what, out)
        assert out[2] == version, (what, out)


def test_the_source_tree_builds_an_sdist_that_builds_the_same_wheel(tmp_path):
    sys.path.insert(0, os.path.join(SOURCE, "build_backend"))
    sys.dont_write_bytecode, before = True, sys.dont_write_bytecode  # nothing into the source tree
    try:
        import orlivex_build
    finally:
        sys.path.pop(0)
        sys.dont_write_bytecode = before
    sdist = orlivex_build.build_sdist(str(tmp_path))
    shutil.unpack_archive(str(tmp_path / sdist), str(tmp_path / "unpacked"))
    tree = tmp_path / "unpacked" / sdist[:-len(".tar.gz")]
    # From the sdist, away from the source tree, the version comes from its PKG-INFO.
    out = tmp_path / "wheels"
    out.mkdir()
    r = subprocess.run([sys.executable, "-B", "-c",
                        "import sys; sys.path.insert(0, 'build_backend'); import orlivex_build; "
                        "print(orlivex_build.build_wheel(sys.argv[1]))", str(out)],
                       capture_output=True, text=True, cwd=str(tree), timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "orlivex-%s-py3-none-any.whl" % cmake_version()
    import zipfile
    with zipfile.ZipFile(str(out / r.stdout.strip())) as z:
        names = set(z.namelist())
        assert 'version = "%s"\n' % cmake_version() == z.read("orlivex/_version.py").decode()
    expected = {"orlivex/" + n for n in os.listdir(os.path.join(SOURCE, "orlivex")) if n.endswith(".py")}
    assert expected | {"orlivex/_version.py"} <= names, names


def test_without_the_runtime_the_import_error_names_every_place_it_looked(tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ORLIVEX_", "PKG_CONFIG"))}
    env.update(ORLIVEX_AUTOMATION_LIBRARY=str(empty / "given.so"),
               ORLIVEX_LIBDIR=str(empty / "libdir"), ORLIVEX_BUILD_DIR=str(empty / "build"),
               PKG_CONFIG_PATH=str(empty), PKG_CONFIG_LIBDIR=str(empty), PYTHONPATH=SOURCE)
    r = subprocess.run([sys.executable, "-B", "-c", "import orlivex"], capture_output=True, text=True,
                       env=env, cwd=str(tmp_path), timeout=60)
    if r.returncode == 0:
        pytest.skip("the system's loader path has a runtime")
    message = r.stderr.strip().splitlines()[-1]
    assert message.startswith("ImportError: orlivex: cannot find the automation runtime"), message
    for place in (str(empty / "given.so"), os.path.join(str(empty / "libdir"), "libautomation.so.1"),
                  os.path.join(str(empty / "build"), "lib", "libautomation.so.1"), "pkg-config",
                  "libautomation.so.1 (libautomation.so.1: cannot open"):
        assert place in message, (place, message)
