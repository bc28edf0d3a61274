"""Checks that the SIMD kernel objects share no code with the rest of the library.

Files named *_avx2.cpp / *_avx512.cpp are compiled with wider target flags. An
inline or template function they instantiate (a std::vector method, say) is a
weak symbol; the linker keeps one copy of it for the whole program and may pick
the one compiled with AVX2, which then runs on the portable path too and fails
on processors without those instructions. The kernels must therefore define
only strong symbols of their own.
"""
import argparse
import glob
import os
import subprocess
import sys


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools-dir", required=True)
    args = parser.parse_args()

    objects = sorted(
        glob.glob(os.path.join(args.tools_dir, "**", "*_avx2.cpp.o"), recursive=True)
        + glob.glob(os.path.join(args.tools_dir, "**", "*_avx512.cpp.o"), recursive=True)
    )
    if not objects:
        print("no SIMD kernel objects found under", args.tools_dir)
        return 1
    bad = []
    for obj in objects:
        out = subprocess.run(
            ["nm", "-C", "--defined-only", obj], capture_output=True, text=True, check=True
        ).stdout
        for line in out.splitlines():
            parts = line.split(maxsplit=2)
            # DW.ref.* are exception-handling data pointers, not code.
            if len(parts) == 3 and parts[1] in ("W", "V", "u") and not parts[2].startswith("DW.ref."):
                bad.append(f"{os.path.basename(obj)}: {parts[2]}")
    for b in bad:
        print("weak symbol in a SIMD kernel object:", b)
    print(f"{len(objects)} SIMD kernel objects checked, {len(bad)} shared symbols")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
