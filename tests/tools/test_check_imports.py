"""scripts/check-imports over objdump listings: a program that imports only
known system DLLs passes (its delay-loaded DLLs do not count), one that imports
any other DLL fails and names it; and the real Windows program passes when it
has been built."""
import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-imports"
PROGRAM = ROOT / "build" / "windows" / "halvard-counter.exe"


def listing(*dlls: str) -> str:
    """What `objdump -p` prints, cut down to the parts the check reads."""
    parts = ["", "The Data Directory", "Entry 1 0000000000031000 00001134 Import Directory [parts of .idata]",
             "Entry d 00000000000a2000 00000120 Delay Import Directory", "",
             "There is an import table in .idata at 0x140031000", "",
             "The Import Tables (interpreted .idata section contents)",
             " vma:            Hint    Time      Forward  DLL       First",
             "                 Table   Stamp     Chain    Name      Thunk"]
    for i, dll in enumerate(dlls):
        parts += [f" 000310{i:02x}\t00031068 00000000 00000000 00031f2c 00031430", "", f"\tDLL Name: {dll}",
                  "\tvma:  Hint/Ord Member-Name Bound-To", "\t317f8\t   99  SomeFunction", ""]
    parts += [" 00031028\t00000000 00000000 00000000 00000000 00000000", "",
              "The Function Table (interpreted .pdata section contents)",
              "vma:\t\t\tBeginAddress\t EndAddress\t  UnwindData",
              "PE File Base Relocations (interpreted .reloc section contents)", "",
              "\tDLL Name: winhttp.dll  (a name outside the import table is not an import)"]
    return "\n".join(parts) + "\n"


def run(tmp_path: Path, text: str, status: int = 0) -> subprocess.CompletedProcess:
    fake = tmp_path / "objdump"
    (tmp_path / "listing.txt").write_text(text)
    fake.write_text(f"#!/bin/sh\n[ \"$1\" = -p ] || exit 9\ncat '{tmp_path / 'listing.txt'}'\nexit {status}\n")
    fake.chmod(fake.stat().st_mode | stat.S_IXUSR)
    env = dict(os.environ, OBJDUMP=str(fake))
    return subprocess.run([sys.executable, str(SCRIPT), "program.exe"], capture_output=True, text=True, env=env)


def test_known_system_dlls_and_api_sets_pass(tmp_path):
    r = run(tmp_path, listing("ADVAPI32.dll", "KERNEL32.dll", "msvcrt.dll", "WS2_32.dll", "USER32.dll",
                              "api-ms-win-core-synch-l1-2-0.dll"))
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("dll", ["WINHTTP.dll", "IPHLPAPI.DLL", "mswsock.dll", "bcrypt.dll", "libstdc++-6.dll",
                                 "zlib1.dll"])
def test_any_other_import_fails_and_is_named(tmp_path, dll):
    r = run(tmp_path, listing("KERNEL32.dll", dll, "msvcrt.dll"))
    assert r.returncode == 1
    assert f"imports {dll}," in r.stderr
    assert r.stderr.count(" imports ") == 1


def test_no_import_table_or_a_failing_objdump_is_an_error(tmp_path):
    assert run(tmp_path, "not a PE listing\n").returncode == 2
    r = run(tmp_path, listing("KERNEL32.dll"), status=1)
    assert r.returncode == 2 and "objdump failed" in r.stderr
    assert subprocess.run([sys.executable, str(SCRIPT)], capture_output=True).returncode == 2


@pytest.mark.skipif(not PROGRAM.exists(), reason="the Windows program is not built (cmake --preset windows)")
def test_the_windows_program_imports_only_known_system_dlls():
    r = subprocess.run([sys.executable, str(SCRIPT), str(PROGRAM)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
