"""A build backend that needs nothing but the standard library.

It builds the wheel of the client, a single pure-Python module, so that
`pip install ./python` works without fetching a build tool. Given a built
module, it builds a platform wheel that carries the module beside the
client, where the client looks when no path is given:

    python3 python/_build/wheel_backend.py --module "build/Quorlan Streaming Server.so" --out dist
    pip wheel ./python --no-deps --config-settings "module=$PWD/build/Quorlan Streaming Server.so"

The wheel's platform comes from the module's own header, so a 32-bit DLL
cannot end up in a wheel that a 64-bit Python takes.
"""
import argparse
import base64
import csv
import hashlib
import io
import os
import re
import struct
import sys
import zipfile

_HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_MODULE = "quorlan_streaming_server.py"
# The folder beside the client that holds the module, and the module's name
# there, which the client's lookup expects (_BUNDLED_DIR, _DEFAULT_NAME).
_BUNDLED_DIR = "quorlan_streaming_server.libs"
_BUNDLED_NAMES = {"win": "Quorlan Streaming Server.dll", "linux": "Quorlan Streaming Server.so"}

# Machine fields of the headers, and the wheel platforms they run on.
_ELF_MACHINES = {3: "i686", 62: "x86_64", 40: "armv7l", 183: "aarch64"}
_PE_MACHINES = {0x14C: "win32", 0x8664: "win_amd64", 0xAA64: "win_arm64"}
_PE_DLL = 0x2000  # IMAGE_FILE_DLL in the file header's characteristics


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


def platform_tag(data):
    """The wheel platform a module runs on, from its ELF or PE header."""
    if data[:4] == b"\x7fELF" and len(data) >= 20:
        little = data[5] == 1
        machine = struct.unpack("<H" if little else ">H", data[18:20])[0]
        if machine in _ELF_MACHINES:
            return "linux_" + _ELF_MACHINES[machine]
        raise ValueError(f"an ELF file for machine {machine}, which no wheel platform here names")
    if data[:2] == b"MZ" and len(data) >= 0x40:
        at = struct.unpack_from("<I", data, 0x3C)[0]
        if data[at:at + 4] == b"PE\0\0" and len(data) >= at + 24:
            machine, = struct.unpack_from("<H", data, at + 4)
            characteristics, = struct.unpack_from("<H", data, at + 22)
            if not characteristics & _PE_DLL:
                raise ValueError("a Windows program, not a DLL")
            if machine in _PE_MACHINES:
                return _PE_MACHINES[machine]
            raise ValueError(f"a DLL for machine {machine:#x}, which no wheel platform here names")
    raise ValueError("neither an ELF shared object nor a Windows DLL")


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [path, f"sha256={digest}", str(len(data))]


def _csv(rows):
    text = io.StringIO()
    csv.writer(text, lineterminator="\n").writerows(rows)
    return text.getvalue().encode()


def wheel_name(platform="any"):
    name, version = _project()[:2]
    return f"{_dist_name(name)}-{version}-py3-none-{platform}.whl"


def _write_wheel(wheel_directory, files, platform="any"):
    name, version = _project()[:2]
    dist_info = f"{_dist_name(name)}-{version}.dist-info"
    files = dict(files)
    files[f"{dist_info}/METADATA"] = _metadata().encode()
    # A wheel with a module installs into the platform's own folder.
    pure = "true" if platform == "any" else "false"
    files[f"{dist_info}/WHEEL"] = (f"Wheel-Version: 1.0\nGenerator: wheel_backend\n"
                                   f"Root-Is-Purelib: {pure}\nTag: py3-none-{platform}\n").encode()
    record = [_record_line(path, data) for path, data in files.items()]
    record.append([f"{dist_info}/RECORD", "", ""])
    files[f"{dist_info}/RECORD"] = _csv(record)
    os.makedirs(wheel_directory, exist_ok=True)
    name = wheel_name(platform)
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files.items():
            wheel.writestr(path, data)
    return name


def _client():
    with open(os.path.join(_HERE, _MODULE), "rb") as f:
        return f.read()


def build_module_wheel(wheel_directory, module, platform=None):
    """A platform wheel of the client with the module at `module` beside it.
    `platform`, if given, must be the one the module's header names."""
    with open(module, "rb") as f:
        data = f.read()
    found = platform_tag(data)
    if platform is not None and platform != found:
        raise ValueError(f"{module} is built for {found}, not {platform}")
    system = "win" if found.startswith("win") else "linux"
    bundled = f"{_BUNDLED_DIR}/{_BUNDLED_NAMES[system]}"
    return _write_wheel(wheel_directory, {_MODULE: _client(), bundled: data}, found)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    module = (config_settings or {}).get("module")
    if module:
        return build_module_wheel(wheel_directory, module)
    return _write_wheel(wheel_directory, {_MODULE: _client()})


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, {"quorlan_streaming_server.pth": (_HERE + "\n").encode()})


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Build the client's wheel with a built module beside it.")
    parser.add_argument("--module", required=True, help="the built module (.so or .dll)")
    parser.add_argument("--out", default=".", help="the folder the wheel goes to")
    parser.add_argument("--platform", help="refuse a module built for another platform than this "
                        "(linux_x86_64, win32, win_amd64, ...)")
    args = parser.parse_args(argv)
    try:
        name = build_module_wheel(args.out, args.module, args.platform)
    except (OSError, ValueError) as e:
        print(f"wheel_backend: {e}", file=sys.stderr)
        return 1
    print(os.path.join(args.out, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
