"""Checks a release build's compile commands: every translation unit is compiled
with -ffp-contract=off, which keeps GCC from fusing a * b + c (the engine's
fixed arithmetic depends on it, and GCC fuses by default on aarch64 as on x86-64
with FMA), and for aarch64 by the cross compiler against the arm64 sysroot.

    python tools/check_compile_commands.py ARCH BUILD/compile_commands.json
"""
import json
import shlex
import sys
from pathlib import Path


def faults(arch, entries):
    for entry in entries:
        args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        source = Path(entry["file"]).name
        # GCC takes the last of several settings.
        contract = [arg for arg in args if arg.startswith("-ffp-contract=")]
        if contract[-1:] != ["-ffp-contract=off"]:
            yield f"{source}: compiled with {contract[-1] if contract else 'the default -ffp-contract=fast'}"
        cross = Path(args[0]).name == "bullseye_aarch64_cxx.sh"
        if (arch == "aarch64") != cross:
            yield f"{source}: compiled by {args[0]}"
        if arch == "aarch64" and not any(arg.startswith("--sysroot=") and arg.endswith("/opt/arm64-sysroot")
                                         for arg in args):
            yield f"{source}: compiled without the arm64 sysroot"


def main(arch, path):
    entries = json.loads(Path(path).read_text())
    found = list(faults(arch, entries))
    if not entries or found:
        print(f"{path}: " + ("no compile commands" if not entries else "\n  ".join(found)), file=sys.stderr)
        return 1
    print(f"{arch}: all {len(entries)} translation units compiled with -ffp-contract=off")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
