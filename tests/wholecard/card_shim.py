#!/usr/bin/env python3
"""The program's copy for the whole-card suite and its shim's exports.

  card_shim.py def OBJDUMP PROGRAM OUTPUT   module definition of the shim:
      the three calls it answers, every other KERNEL32 import of PROGRAM
      forwarded to KERNEL32
  card_shim.py copy PROGRAM OUTPUT          PROGRAM with its import of
      KERNEL32.dll taken from CARDSHIM.dll instead, nothing else changed
"""
import re
import subprocess
import sys

OWN = {"CreateFileA": "ShimCreateFileA", "CloseHandle": "ShimCloseHandle",
       "DeviceIoControl": "ShimDeviceIoControl", "WriteFile": "ShimWriteFile"}


def kernel32_imports(objdump, program):
    text = subprocess.run([objdump, "-p", program], check=True, capture_output=True, text=True).stdout
    names, inside = [], False
    for line in text.splitlines():
        if "DLL Name:" in line:
            inside = line.split("DLL Name:")[1].strip().upper() == "KERNEL32.DLL"
            continue
        if inside:
            if not line.strip():
                inside = False
                continue
            m = re.match(r"\s*[0-9a-fA-F]+\s+\d+\s+(\S+)\s*$", line)
            if m:
                names.append(m.group(1))
    if not names:
        sys.exit(f"{program}: no KERNEL32 imports found")
    return names


def write_def(objdump, program, output):
    lines = ["LIBRARY CARDSHIM.dll", "EXPORTS"]
    for name in sorted(set(kernel32_imports(objdump, program)) | set(OWN)):
        lines.append(f"  {name}={OWN[name]}" if name in OWN else f"  {name}=KERNEL32.{name}")
    with open(output, "w") as f:
        f.write("\n".join(lines) + "\n")


def write_copy(program, output):
    data = open(program, "rb").read()
    old, new = b"KERNEL32.dll\0", b"CARDSHIM.dll\0"
    if data.count(old) != 1:
        sys.exit(f"{program}: KERNEL32.dll named {data.count(old)} times, want once")
    with open(output, "wb") as f:
        f.write(data.replace(old, new))


if __name__ == "__main__":
    if sys.argv[1:2] == ["def"] and len(sys.argv) == 5:
        write_def(*sys.argv[2:])
    elif sys.argv[1:2] == ["copy"] and len(sys.argv) == 4:
        write_copy(*sys.argv[2:])
    else:
        sys.exit(__doc__)
