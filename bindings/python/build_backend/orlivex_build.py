"""A build backend (PEP 517, PEP 660) that needs nothing but the standard library, so that
`pip install bindings/python` works in a fresh virtual environment without a network: the
pure-Python package is put into a wheel as it stands, with orlivex/_version.py holding the
version of the source tree (the project() version of the top CMakeLists.txt, the one place it
is written; from an sdist, its PKG-INFO)."""

import base64
import hashlib
import io
import os
import re
import tarfile
import time
import zipfile

try:
    import tomllib
except ImportError:  # Python before 3.11
    import tomli as tomllib

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "orlivex"


def _project():
    with open(os.path.join(HERE, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def _version():
    cmake = os.path.join(HERE, "..", "..", "CMakeLists.txt")
    if os.path.exists(cmake):
        with open(cmake, encoding="utf-8") as f:
            m = re.search(r"^project\(Orlivex VERSION ([0-9][0-9.]*)", f.read(), re.M)
        if m:
            return m.group(1)
    pkg_info = os.path.join(HERE, "PKG-INFO")
    if os.path.exists(pkg_info):
        with open(pkg_info, encoding="utf-8") as f:
            m = re.search(r"^Version: (\S+)$", f.read(), re.M)
        if m:
            return m.group(1)
    raise RuntimeError("orlivex_build: no version: neither %s nor %s names one" % (cmake, pkg_info))


def _metadata():
    p = _project()
    with open(os.path.join(HERE, p.get("readme", "README.md")), encoding="utf-8") as f:
        readme = f.read()
    lines = ["Metadata-Version: 2.1", "Name: " + p["name"], "Version: " + _version(),
             "Summary: " + p.get("description", "")]
    if "requires-python" in p:
        lines.append("Requires-Python: " + p["requires-python"])
    lines.append("Description-Content-Type: text/markdown")
    return "\n".join(lines) + "\n\n" + readme


def _package_files():
    """(path in the archive, bytes) of the package as it stands, and its _version.py."""
    root = os.path.join(HERE, PACKAGE)
    files = []
    for name in sorted(os.listdir(root)):
        if name.endswith(".py") and name != "_version.py":
            with open(os.path.join(root, name), "rb") as f:
                files.append((PACKAGE + "/" + name, f.read()))
    files.append((PACKAGE + "/_version.py", ('version = "%s"\n' % _version()).encode()))
    return files


def _dist_info(tag_files):
    name = "%s-%s.dist-info" % (_project()["name"], _version())
    wheel = "Wheel-Version: 1.0\nGenerator: orlivex_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    return name, [(name + "/METADATA", _metadata().encode()), (name + "/WHEEL", wheel.encode())]


def _write_wheel(directory, files):
    dist_info, meta = _dist_info(files)
    entries = files + meta
    record = []
    for path, data in entries:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append("%s,sha256=%s,%d" % (path, digest, len(data)))
    record.append(dist_info + "/RECORD,,")
    entries.append((dist_info + "/RECORD", ("\n".join(record) + "\n").encode()))
    name = "%s-%s-py3-none-any.whl" % (_project()["name"], _version())
    with zipfile.ZipFile(os.path.join(directory, name), "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in entries:
            z.writestr(zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0)), data)
    return name


# ---- The hooks -------------------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    name, meta = _dist_info([])
    os.makedirs(os.path.join(metadata_directory, name), exist_ok=True)
    for path, data in meta:
        with open(os.path.join(metadata_directory, path), "wb") as f:
            f.write(data)
    return name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, _package_files())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # The source folder on sys.path; the version comes from the source tree there.
    pth = (os.path.abspath(HERE) + "\n").encode()
    return _write_wheel(wheel_directory, [("__editable__.%s.pth" % PACKAGE, pth)])


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (_project()["name"], _version())
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as t:
        def add(path, data):
            info = tarfile.TarInfo(base + "/" + path)
            info.size, info.mtime, info.mode = len(data), int(time.time()), 0o644
            t.addfile(info, io.BytesIO(data))
        for rel in ("pyproject.toml", "README.md", "build_backend/orlivex_build.py"):
            with open(os.path.join(HERE, rel), "rb") as f:
                add(rel, f.read())
        for path, data in _package_files():
            if not path.endswith("/_version.py"):
                add(path, data)
        add("PKG-INFO", _metadata().encode())
    return name
