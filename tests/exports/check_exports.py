#!/usr/bin/env python3
"""Checks the names that src/svfcapi2.def exports.

Allowed are the two registration functions under their plain names and the
ten version 2 functions under their MSVC-decorated names. Every decorated
name in the file must be exactly the one that scripts/decorated-names
computes for its function from the declarations over include/hba_std.h, and
the functions of REQUIRED must be listed. The ten computed names are
printed, each marked with whether the file exports it yet.

Usage: check_exports.py DECORATED_NAMES_SCRIPT SOURCE_DIR DEF_FILE
           [--clang CLANG++] [--nm LLVM-NM]
"""
import argparse
import subprocess
import sys

PLAIN_NAMES = {"HBA_RegisterLibrary", "HBA_RegisterLibraryV2"}

# Functions of the ten whose decorated names the file must list by now
# (the others are listed as their functions land).
REQUIRED = {"HBASendRLS", "HBASendRPL", "HBASendRPS"}

# Statements of a module definition file that end an EXPORTS section.
STATEMENTS = {"LIBRARY", "NAME", "DESCRIPTION", "HEAPSIZE", "STACKSIZE",
              "SECTIONS", "VERSION", "IMPORTS", "EXPORTS"}


def def_exports(path):
    """The exported names of a .def file in order: the first word of every
    line of an EXPORTS section, without quotes and without "=internal"."""
    names = []
    in_exports = False
    with open(path, encoding="ascii") as f:
        for raw in f:
            line = raw.split(";", 1)[0].strip()
            if not line:
                continue
            if line.startswith('"'):
                end = line.find('"', 1)
                if end < 0:
                    sys.exit("%s: unterminated quote: %s" % (path, raw.rstrip()))
                word = line[1:end]
            else:
                word = line.split()[0].split("=", 1)[0]
                if word in STATEMENTS:
                    in_exports = word == "EXPORTS"
                    rest = line[len(word):].strip()
                    if not (in_exports and rest):
                        continue
                    word = rest.split()[0].strip('"').split("=", 1)[0]
            if in_exports and word:
                names.append(word)
    return names


def computed_names(script, source_dir, clang, nm):
    cmd = [sys.executable, script, "--source-dir", source_dir]
    if clang:
        cmd += ["--clang", clang]
    if nm:
        cmd += ["--nm", nm]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("%s failed:\n%s%s" % (" ".join(cmd), done.stdout, done.stderr))
    names = {}
    for line in done.stdout.splitlines():
        function, _slot, decorated = line.split()
        names[function] = decorated
    if len(names) != 10:
        sys.exit("expected ten decorated names, %s printed %d" % (script, len(names)))
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("script")
    parser.add_argument("source_dir")
    parser.add_argument("def_file")
    parser.add_argument("--clang")
    parser.add_argument("--nm")
    args = parser.parse_args()

    expected = computed_names(args.script, args.source_dir, args.clang, args.nm)
    exported = def_exports(args.def_file)

    errors = []
    seen = set()
    for name in exported:
        if name in seen:
            errors.append("%s is listed twice" % name)
        seen.add(name)
        if name in PLAIN_NAMES:
            continue
        if name.startswith("?") and "@@" in name:
            function = name[1:name.index("@@")]
            if function not in expected:
                errors.append("%s: %s is not one of the ten functions exported by name"
                              % (name, function))
            elif expected[function] != name:
                errors.append("%s: decorated name of %s should be %s"
                              % (name, function, expected[function]))
            continue
        errors.append("%s may not be exported" % name)

    for function in sorted(REQUIRED):
        if expected.get(function) not in seen:
            errors.append("%s must be exported as %s" % (function, expected.get(function)))
    for function, decorated in expected.items():
        mark = "exported" if decorated in seen else "not yet exported"
        print("%-36s %-16s %s" % (function, mark, decorated))
    for name in sorted(PLAIN_NAMES):
        print("%-36s %s" % (name, "exported" if name in seen else "not yet exported"))
    for error in errors:
        print("error: " + error)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
