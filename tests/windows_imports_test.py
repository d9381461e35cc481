"""The Windows build must run without DLLs beside it: it may import only DLLs
that come with Windows itself.

Usage: windows_imports_test.py OBJDUMP PIBENCH_EXE
"""

import re
import subprocess
import sys

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "ntdll.dll",
               "ucrtbase.dll"}


def main():
    objdump, exe = sys.argv[1:3]
    dump = subprocess.run([objdump, "-p", exe], capture_output=True, text=True, check=True)
    dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump.stdout)}
    if not dlls:
        sys.exit(f"{exe}: no imports found; is it a Windows executable?")
    foreign = sorted(d for d in dlls if d not in SYSTEM_DLLS and not d.startswith("api-ms-win-"))
    print(f"{exe} imports: {', '.join(sorted(dlls))}")
    if foreign:
        sys.exit(f"{exe} needs DLLs that Windows does not ship: {', '.join(foreign)}")


if __name__ == "__main__":
    main()
