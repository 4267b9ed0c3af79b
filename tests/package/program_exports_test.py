#!/usr/bin/env python3
"""The program's dynamic symbol table holds nothing of its own.

    program_exports_test.py PROGRAM...

Every symbol a program defines in its dynamic symbol table must be one that
the linker copied in from a library (an R_X86_64_COPY relocation at its
address: stderr, environ, the C++ run time's vtables), which the libraries
then use in place of their own. Anything else is a symbol of ours that the
dynamic loader would search at every start and keep in memory, or one that
a library would bind to instead of its own.
"""

import subprocess
import sys


def tool(*command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed: {done.stderr.strip()}")
    return done.stdout


def copied_addresses(program):
    addresses = set()
    for line in tool("readelf", "-W", "--relocs", program).splitlines():
        fields = line.split()
        if len(fields) > 2 and fields[2] == "R_X86_64_COPY":
            addresses.add(int(fields[0], 16))
    return addresses


def defined_symbols(program):
    symbols = []
    for line in tool("nm", "-D", "--defined-only", "-P", program).splitlines():
        fields = line.split()
        if len(fields) >= 3:
            symbols.append((fields[0], fields[1], int(fields[2], 16)))
    return symbols


def main(programs):
    failed = False
    for program in programs:
        copied = copied_addresses(program)
        symbols = defined_symbols(program)
        own = [name for name, _, address in symbols if address not in copied]
        print(f"{program}: {len(symbols)} defined dynamic symbols, {len(own)} not copied from a library")
        if own:
            failed = True
            shown = tool("c++filt", *own[:40]).splitlines()
            print("  exported of its own:\n    " + "\n    ".join(shown), file=sys.stderr)
            if len(own) > 40:
                print(f"    ... and {len(own) - 40} more", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1:]))
