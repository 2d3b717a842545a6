"""A build backend that needs nothing but the standard library.

It builds the wheel of the client, a single pure-Python module, so that
`pip install ./python` works without fetching a build tool.
"""
import base64
import hashlib
import os
import re
import zipfile

_HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_MODULE = "quorlan_streaming_server.py"


def _project():
    with open(os.path.join(_HERE, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("[project]", 1)[1]

    def field(name):
        match = re.search(rf'^{name}\s*=\s*"([^"]*)"', section, re.MULTILINE)
        if not match:
            raise RuntimeError(f"pyproject.toml: [project] has no {name}")
        return match.group(1)

    return field("name"), field("version"), field("description"), field("requires-python")


def _dist_name(name):
    return re.sub(r"[-_.]+", "_", name)


def _metadata():
    name, version, description, python = _project()
    return (f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
            f"Summary: {description}\nLicense: MIT\nRequires-Python: {python}\n"
            "Provides-Extra: numpy\nRequires-Dist: numpy; extra == \"numpy\"\n")


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    name, version = _project()[:2]
    dist_info = f"{_dist_name(name)}-{version}.dist-info"
    os.makedirs(os.path.join(metadata_directory, dist_info), exist_ok=True)
    with open(os.path.join(metadata_directory, dist_info, "METADATA"), "w") as f:
        f.write(_metadata())
    return dist_info


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def _write_wheel(wheel_directory, files):
    name, version = _project()[:2]
    dist_info = f"{_dist_name(name)}-{version}.dist-info"
    wheel_name = f"{_dist_name(name)}-{version}-py3-none-any.whl"
    files = dict(files)
    files[f"{dist_info}/METADATA"] = _metadata().encode()
    files[f"{dist_info}/WHEEL"] = (b"Wheel-Version: 1.0\nGenerator: wheel_backend\n"
                                   b"Root-Is-Purelib: true\nTag: py3-none-any\n")
    record = [_record_line(path, data) for path, data in files.items()]
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files.items():
            wheel.writestr(path, data)
    return wheel_name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with open(os.path.join(_HERE, _MODULE), "rb") as f:
        return _write_wheel(wheel_directory, {_MODULE: f.read()})


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, {"quorlan_streaming_server.pth": (_HERE + "\n").encode()})
