"""Fixtures: the runtime of the build tree with a registry of the session's own
(both classes registered in it), and a scripted server per test."""

import os
import sys
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the package from the source tree
sys.path.insert(0, HERE)

# The runtime of the build tree under test, whatever else is installed.
os.environ["ORLIVEX_LIBDIR"] = os.path.join(
    os.environ.get("ORLIVEX_BUILD_DIR") or os.path.join(HERE, "..", "..", "..", "build"), "lib")
_registry_dir = tempfile.mkdtemp(prefix="orlivex-python-")
os.environ["ORLIVEX_REGISTRY"] = os.path.join(_registry_dir, "registry")
os.environ["ORLIVEX_DRIVE_C"] = os.path.join(_registry_dir, "drive")
for _proxy in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
    os.environ.pop(_proxy, None)

import orlivex  # noqa: E402  (after the registry is set)
from scripted_server import ScriptedServer  # noqa: E402


def build_dir():
    return os.environ.get("ORLIVEX_BUILD_DIR") or os.path.join(HERE, "..", "..", "..", "build")


@pytest.fixture(scope="session", autouse=True)
def registered():
    lib = os.path.join(build_dir(), "lib")
    orlivex.register_server(os.path.join(lib, "libbridge.so"))
    orlivex.register_server(os.path.join(lib, "liborlivex_recordset.so"))
    yield
    import shutil
    shutil.rmtree(_registry_dir, ignore_errors=True)


@pytest.fixture
def server():
    s = ScriptedServer()
    yield s
    s.close()


@pytest.fixture
def bridge():
    return orlivex.Dispatch("Orlivex.Bridge")
