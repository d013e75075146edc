#!/usr/bin/env python3
"""Checks the import and export tables of the Windows DLLs.

The production SVFCAPI2.dll must
  - import from system DLLs only (the C++ runtime and the threads library
    are linked in, never imported),
  - export exactly the names that svfcapi2.def lists, from an export
    directory that names the module "SVFCAPI2.dll",
  - keep its shared data area in a section marked shared,
  - contain nothing of the simulated-host build: none of the adapter-host
    endpoint's texts, which the simulated-host DLL does contain.

Usage: check_dll.py OBJDUMP DEF_FILE PRODUCTION_DLL SIMHOST_DLL
"""
import re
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

SHARED_SECTION = ".shared"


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


def section_flags(dump, name):
    """The flag words objdump -h prints for the section, or None."""
    lines = dump.splitlines()
    for i, line in enumerate(lines):
        cols = line.split()
        if len(cols) >= 2 and cols[1] == name and i + 1 < len(lines):
            return {f.strip() for f in lines[i + 1].split(",")}
    return None


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    tool, def_file, production, simhost = sys.argv[1:]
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

        flags = section_flags(objdump(tool, ["-h"], dll), SHARED_SECTION)
        if flags is None:
            failures.append(f"{dll}: no {SHARED_SECTION} section")
        elif "SHARED" not in flags:
            failures.append(
                f"{dll}: section {SHARED_SECTION} is not marked shared")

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

    for line in failures:
        print("FAIL:", line)
    if failures:
        return 1
    print(f"ok: {len(wanted)} exports as listed, system imports only, "
          f"no endpoint texts in the production DLL")
    return 0


if __name__ == "__main__":
    sys.exit(main())
