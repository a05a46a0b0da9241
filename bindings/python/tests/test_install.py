"""The package installs with pip from Debian's packages alone (no network, no
build isolation) into a virtual environment, and finds the runtime there by
pkg-config or by the environment."""

import os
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


def test_pip_installs_into_a_venv_and_finds_the_runtime(tmp_path):
    src = tmp_path / "src"
    shutil.copytree(SOURCE, src, ignore=shutil.ignore_patterns("tests", "__pycache__", "build",
                                                               "*.egg-info"))
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)])
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "ORLIVEX_"))}
    env["PIP_NO_INDEX"] = "1"  # Debian's setuptools and wheel only, nothing fetched
    run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "-q", str(src)],
        env=env)

    libdir = os.path.realpath(os.path.join(build_dir(), "lib"))
    pcdir = tmp_path / "pkgconfig"
    pcdir.mkdir()
    (pcdir / "orlivex.pc").write_text("libdir=%s\n\nName: Orlivex\nDescription: test\n"
                                      "Version: 1.0.0\nLibs: -L${libdir} -lautomation\n" % libdir)
    probe = ("import orlivex, orlivex._runtime as rt; "
             "print(orlivex.__file__); print(rt.lib._name)")
    cases = [
        ("pkg-config", {"PKG_CONFIG_PATH": str(pcdir)}),
        ("ORLIVEX_LIBDIR", {"ORLIVEX_LIBDIR": libdir}),
    ]
    for what, extra in cases:
        out = run([python, "-c", probe], env=dict(env, **extra), cwd=str(tmp_path)).split("\n")
        assert out[0].startswith(str(venv)), (what, out)
        assert out[1] == os.path.join(libdir, "libautomation.so.1"), (what, out)


def test_without_the_runtime_the_import_error_names_every_place_it_looked(tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ORLIVEX_", "PKG_CONFIG"))}
    env.update(ORLIVEX_AUTOMATION_LIBRARY=str(empty / "given.so"),
               ORLIVEX_LIBDIR=str(empty / "libdir"), ORLIVEX_BUILD_DIR=str(empty / "build"),
               PKG_CONFIG_PATH=str(empty), PKG_CONFIG_LIBDIR=str(empty), PYTHONPATH=SOURCE)
    r = subprocess.run([sys.executable, "-c", "import orlivex"], capture_output=True, text=True,
                       env=env, cwd=str(tmp_path), timeout=60)
    if r.returncode == 0:
        pytest.skip("the system's loader path has a runtime")
    message = r.stderr.strip().splitlines()[-1]
    assert message.startswith("ImportError: orlivex: cannot find the automation runtime"), message
    for place in (str(empty / "given.so"), os.path.join(str(empty / "libdir"), "libautomation.so.1"),
                  os.path.join(str(empty / "build"), "lib", "libautomation.so.1"), "pkg-config",
                  "libautomation.so.1 (libautomation.so.1: cannot open"):
        assert place in message, (place, message)
