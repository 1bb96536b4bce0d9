#!/usr/bin/env python3
"""The version of the Windows program, where Windows and the shell read it.

    windows-version.py resource OUT --version X.Y.Z --company NAME --description TEXT
        writes the program's version resource (VS_VERSIONINFO, the body of
        its RT_VERSION resource, which src/main_windows.rc.in takes in);
    windows-version.py set PROGRAM OUT --version X.Y.Z [--kind KIND]
        writes a copy of PROGRAM that reports another version (and package
        kind): the fields the shell reads ("tavro-version=",
        "tavro-package-kind=", src/build_config.h.in) and, when it has one,
        its version resource, all rewritten in place.

The version texts of the resource (FileVersion, ProductVersion) fill a field
of FIELD characters, the rest NULs, as the shell's own version field does:
another version fits in the same place, and a reader takes the text up to
its NUL.
"""

import argparse
import re
import struct
import sys

FIELD = 32  # characters, as kFieldWidth in build_config.h.in
SIGNATURE = 0xFEEF04BD  # VS_FIXEDFILEINFO's
PADDED_KEYS = ("FileVersion", "ProductVersion")


def parse_version(text):
    match = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)", text)
    if not match or any(int(part) > 0xFFFF for part in match.groups()):
        sys.exit(f"windows-version: the version must look like 1.2.3 (each at most 65535), "
                 f"not \"{text}\"")
    if len(text) >= FIELD:
        sys.exit(f"windows-version: {text} is too long")
    return tuple(int(part) for part in match.groups())


def wide(text):
    return (text + "\0").encode("utf-16-le")


def pad4(data):
    return data + b"\0" * (-len(data) % 4)


def block(key, value=b"", value_length=0, text=False, children=b""):
    """One node of the version resource: its length, its value's length
    (in characters for text, else in bytes), its type, its key, its value
    and its children, each part on a four-byte boundary."""
    body = pad4(struct.pack("<HHH", 0, value_length, 1 if text else 0) + wide(key))
    body = pad4(body + value) + children
    return struct.pack("<H", len(body)) + body[2:]


def fixed_info(numbers):
    major, minor, patch = numbers
    ms, ls = (major << 16) | minor, patch << 16
    # Signature, structure version, file and product versions, flags mask,
    # flags, VOS_NT_WINDOWS32, VFT_APP, no subtype, no date.
    return struct.pack("<13I", SIGNATURE, 0x00010000, ms, ls, ms, ls, 0x3F, 0, 0x00040004, 1, 0,
                       0, 0)


def resource(version, company, description):
    numbers = parse_version(version)
    strings = {
        "CompanyName": company,
        "FileDescription": description,
        "FileVersion": version,
        "InternalName": "tavro-desktop",
        "OriginalFilename": "tavro-desktop.exe",
        "ProductName": "Tavro",
        "ProductVersion": version,
    }
    table = b""
    for key, value in strings.items():
        if key in PADDED_KEYS:
            value = value + "\0" * (FIELD - 1 - len(value))
        table = pad4(table + block(key, wide(value), len(value) + 1, text=True))
    # Portuguese (Brazil), Unicode.
    string_info = block("StringFileInfo", text=True, children=block("041604b0", text=True,
                                                                     children=table))
    var_info = block("VarFileInfo", text=True,
                     children=block("Translation", struct.pack("<HH", 0x0416, 1200), 4))
    return block("VS_VERSION_INFO", fixed_info(numbers), 52,
                 children=pad4(string_info) + var_info)


def set_field(data, mark, value, source):
    at = data.find(mark)
    if at < 0 or data.find(mark, at + 1) >= 0:
        sys.exit(f"windows-version: {source} has no single field {mark.decode()}")
    start = at + len(mark)
    encoded = value.encode()
    if len(encoded) >= FIELD:
        sys.exit(f"windows-version: {value} is too long for {mark.decode()}")
    data[start:start + FIELD] = encoded + b"\0" * (FIELD - len(encoded))


def set_resource(data, version, source):
    """Rewrites the version resource in place; False when there is none."""
    signature = struct.pack("<I", SIGNATURE)
    at = data.find(signature)
    if at < 0:
        return False
    if data.find(signature, at + 1) >= 0:
        sys.exit(f"windows-version: {source} holds more than one version resource")
    major, minor, patch = parse_version(version)
    ms, ls = (major << 16) | minor, patch << 16
    data[at + 8:at + 24] = struct.pack("<4I", ms, ls, ms, ls)
    for key in PADDED_KEYS:
        # The node's header (length, FIELD, type 1), its key, padding, then
        # the field.
        header = struct.pack("<HH", FIELD, 1) + wide(key)
        found = data.find(header, at)
        if found < 0 or data.find(header, found + 1) >= 0:
            sys.exit(f"windows-version: {source} has no single field {key} of {FIELD} characters")
        node = found - 2  # its length before
        start = node + len(pad4(b"\0\0" + header))
        value = version + "\0" * (FIELD - len(version))
        data[start:start + FIELD * 2] = value.encode("utf-16-le")
    return True


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    make = commands.add_parser("resource")
    make.add_argument("out")
    make.add_argument("--version", required=True)
    make.add_argument("--company", required=True)
    make.add_argument("--description", required=True)
    change = commands.add_parser("set")
    change.add_argument("program")
    change.add_argument("out")
    change.add_argument("--version", required=True)
    change.add_argument("--kind")
    args = parser.parse_args()
    if args.command == "resource":
        data = resource(args.version, args.company, args.description)
        with open(args.out, "wb") as out:
            out.write(data)
        return 0
    if not re.fullmatch(r"\d+\.\d+\.\d+", args.version):
        sys.exit(f"windows-version: the version must look like 1.2.3, not \"{args.version}\"")
    data = bytearray(open(args.program, "rb").read())
    set_field(data, b"tavro-version=", args.version, args.program)
    if args.kind:
        set_field(data, b"tavro-package-kind=", args.kind, args.program)
    set_resource(data, args.version, args.program)
    with open(args.out, "wb") as out:
        out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
