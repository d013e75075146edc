#!/usr/bin/env python3
"""Checks the import and export tables of the Windows DLLs.

The production SVFCAPI2.dll must
  - import from system DLLs only (the C++ runtime and the threads library
    are linked in, never imported),
  - export exactly the names that svfcapi2.def lists, from an export
    directory that names the module "SVFCAPI2.dll",
  - have no section marked shared: such memory is mapped writable into
    every process that loads the DLL, whatever its account, with no
    security of its own (what processes share lives in named objects with
    a DACL),
  - contain nothing of the simulated-host build: none of the adapter-host
    endpoint's texts, which the simulated-host DLL does contain.

Every DLL, and every program named after them (hbainfo.exe, svfsim.exe),
must carry a version resource of version 2.0.0.15 (its fixed part and its
texts), naming the company and its own file name, with a description.

Usage: check_dll.py OBJDUMP DEF_FILE PRODUCTION_DLL SIMHOST_DLL [PROGRAM...]
"""
import os
import re
import struct
import subprocess
import sys

MODULE_NAME = "SVFCAPI2.dll"

# DLLs that every Windows installation has. Compared without case.
SYSTEM_DLLS = {
    "kernel32.dll", "advapi32.dll", "msvcrt.dll", "ole32.dll",
    "oleaut32.dll", "user32.dll", "ntdll.dll", "rpcrt4.dll", "shell32.dll",
    "setupapi.dll", "cfgmgr32.dll", "ws2_32.dll", "bcrypt.dll",
}

# Texts of the adapter-host endpoint; only the simulated-host build has them.
ENDPOINT_TEXTS = ["svfhba-host", "SVFHBA_HOST"]


# What every file's version resource says.
VERSION = (2, 0, 0, 15)
VERSION_TEXT = "2.0.0.15"
COMPANY = "Sarvel Corporation"
FIXED_SIGNATURE = 0xFEEF04BD


def version_resource(data):
    """The version resource of a PE file's bytes: (fixed version tuple,
    {text name: value}), or None when it has none. The resource is found
    by its key, "VS_VERSION_INFO" in UTF-16, and read as the tree of
    nodes it is: length, value length, type, key, value, children, each
    aligned to 4 bytes."""
    key = "VS_VERSION_INFO\0".encode("utf-16-le")
    at = data.find(key)
    if at < 6:
        return None
    start = at - 6
    texts = {}

    def align(n):
        return (n + 3) & ~3

    def node(off):
        length, value_length, kind = struct.unpack_from("<HHH", data, off)
        end = data.find(b"\0\0", off + 6)
        while (end - (off + 6)) % 2:
            end = data.find(b"\0\0", end + 1)
        name = data[off + 6:end].decode("utf-16-le")
        pos = align(end + 2)
        size = value_length * 2 if kind == 1 else value_length
        value = data[pos:pos + size]
        children = []
        child = align(pos + size)
        while child < off + length:
            sub = node(child)
            children.append(sub)
            child = align(child + sub[0])
        return length, name, kind, value, children

    length, name, _, value, children = node(start)
    if len(value) < 16:
        return None
    sig, _, ms, ls = struct.unpack_from("<IIII", value, 0)
    if sig != FIXED_SIGNATURE:
        return None
    fixed = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    for child in children:
        if child[1] != "StringFileInfo":
            continue
        for table in child[4]:
            for entry in table[4]:
                texts[entry[1]] = entry[3].decode("utf-16-le").rstrip("\0")
    return fixed, texts


def version_failures(path):
    with open(path, "rb") as f:
        found = version_resource(f.read())
    if found is None:
        return [f"{path}: no version resource"]
    fixed, texts = found
    failures = []
    if fixed != VERSION:
        failures.append(f"{path}: file version {fixed}, not {VERSION}")
    for name, want in (("FileVersion", VERSION_TEXT),
                       ("ProductVersion", VERSION_TEXT),
                       ("CompanyName", COMPANY)):
        if texts.get(name) != want:
            failures.append(
                f"{path}: {name} is {texts.get(name)!r}, not {want!r}")
    if texts.get("OriginalFilename", "").lower() != \
            os.path.basename(path).lower():
        failures.append(f"{path}: OriginalFilename is "
                        f"{texts.get('OriginalFilename')!r}")
    if not texts.get("FileDescription"):
        failures.append(f"{path}: no FileDescription")
    return failures


def objdump(tool, args, dll):
    done = subprocess.run([tool, *args, dll], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{tool} {' '.join(args)} {dll} failed:\n{done.stderr}")
    return done.stdout


def def_exports(path):
    """The exported names of a .def file: the first word of every entry
    after EXPORTS, unquoted ("?Name@@..." = Internal gives ?Name@@...)."""
    names = []
    in_exports = False
    with open(path, encoding="ascii") as f:
        for raw in f:
            line = raw.split(";", 1)[0].strip()
            if not line:
                continue
            word = line.split()[0]
            if word in ("LIBRARY", "NAME", "DESCRIPTION", "HEAPSIZE",
                        "STACKSIZE", "SECTIONS", "VERSION"):
                in_exports = False
                continue
            if word == "EXPORTS":
                in_exports = True
                rest = line[len("EXPORTS"):].strip()
                if not rest:
                    continue
                line = rest
            if not in_exports:
                continue
            m = re.match(r'"([^"]+)"|([^\s=@]+)', line)
            if m:
                names.append(m.group(1) or m.group(2))
    return names


def imports(dump):
    return re.findall(r"^\s*DLL Name:\s*(\S+)", dump, re.M)


def export_table(dump):
    """(module name or None when there is no export directory, [names])."""
    m = re.search(r"^The Export Tables.*?$(.*?)^The Function Table|"
                  r"^The Export Tables.*?$(.*)\Z", dump, re.M | re.S)
    if not m:
        return None, []
    body = m.group(1) if m.group(1) is not None else m.group(2)
    nm = re.search(r"^Name\s+[0-9a-fA-F]+\s+(\S+)", body, re.M)
    table = body.split("[Ordinal/Name Pointer] Table", 1)
    names = []
    if len(table) == 2:
        names = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)\s*$", table[1], re.M)
    return (nm.group(1) if nm else ""), names


def shared_sections(dump):
    """The names of the sections that objdump -h marks SHARED."""
    names = []
    lines = dump.splitlines()
    for i, line in enumerate(lines):
        cols = line.split()
        if len(cols) >= 2 and cols[0].isdigit() and i + 1 < len(lines):
            flags = {f.strip() for f in lines[i + 1].split(",")}
            if "SHARED" in flags:
                names.append(cols[1])
    return names


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    tool, def_file, production, simhost = sys.argv[1:5]
    programs = sys.argv[5:]
    failures = []
    wanted = def_exports(def_file)

    for dll in (production, simhost):
        dump = objdump(tool, ["-p"], dll)
        for imp in imports(dump):
            if imp.lower() not in SYSTEM_DLLS:
                failures.append(f"{dll}: imports {imp}, not a system DLL")
        module, names = export_table(dump)
        if module is None:
            # Without exported names the linker may leave the directory out.
            if wanted:
                failures.append(f"{dll}: no export directory")
        elif module != MODULE_NAME:
            failures.append(
                f"{dll}: export directory names the module {module!r}, "
                f"not {MODULE_NAME!r}")
        for n in sorted(set(names) - set(wanted)):
            failures.append(f"{dll}: exports {n}, which the .def does not list")
        for n in sorted(set(wanted) - set(names)):
            failures.append(f"{dll}: does not export {n}")

        for name in shared_sections(objdump(tool, ["-h"], dll)):
            failures.append(f"{dll}: section {name} is marked shared")

    with open(production, "rb") as f:
        prod_bytes = f.read()
    with open(simhost, "rb") as f:
        sim_bytes = f.read()
    for text in ENDPOINT_TEXTS:
        for form in (text.encode("ascii"), text.encode("utf-16-le")):
            if form in prod_bytes:
                failures.append(
                    f"{production}: holds the endpoint text {text!r}")
        if text.encode("ascii") not in sim_bytes:
            failures.append(
                f"{simhost}: lacks the endpoint text {text!r}, so the check "
                f"of the production DLL proves nothing")

    for path in (production, simhost, *programs):
        failures.extend(version_failures(path))

    for line in failures:
        print("FAIL:", line)
    if failures:
        return 1
    print(f"ok: {len(wanted)} exports as listed, system imports only, "
          f"no endpoint texts in the production DLL, version "
          f"{VERSION_TEXT} in {2 + len(programs)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
