#!/usr/bin/env python3
"""Runs the program on a pseudo-terminal and through pipes on a packfile whose names hold
terminal control sequences: on the terminal every name is shown escaped (the listing, the
progress lines, the frames), so no control byte reaches it; through pipes the bytes are exact."""

import os
import struct
import subprocess
import sys
import tempfile

PROGRAM = sys.argv[1]
failures = []

RED = b"\x1b[31mred"  # a colour change
TITLE = b"\x1b]0;owned\x07"  # sets the window title, then rings the bell
DIR = b"d\x07"
NESTED = b"f\x1b[2J"  # clears the screen
SPOOFED = "invoice\u202etxt.exe".encode()  # a right-to-left override: shows as "invoiceexe.txt"


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def lzss_literals(content):
    out = b""
    for i in range(0, len(content), 8):
        out += b"\x00" + content[i:i + 8]
    return out


def packfile():
    """RED and DIR/NESTED hold "hello" (LZSS); TITLE has an algorithm code without a decoder."""
    data = b""
    header = b""

    def record(name, content, code=2):
        nonlocal data, header
        packed = lzss_literals(content)
        header += b"F" + name + b"\x00" + struct.pack(">III", len(content), 8 + len(data), len(packed) + 1)
        header += bytes([code])
        data += packed

    record(RED, b"hello")
    header += b"D" + DIR + b"\x00\x00"
    record(NESTED, b"hello")
    header += b"*"
    record(SPOOFED, b"hello")
    record(TITLE, b"hello", code=5)
    header += b"*\x00"
    return b"HUF\x02" + struct.pack(">I", 8 + len(data)) + data + header


def on_terminal(args, cwd, env=None):
    """Runs with all three channels on a new pseudo-terminal; returns the status and all it showed."""
    master, slave = os.openpty()
    proc = subprocess.Popen([PROGRAM, *args], stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, cwd=cwd,
                            env=env)
    os.close(slave)
    shown = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's last user closed it
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    return proc.wait(timeout=30), shown


def through_pipes(args, cwd):
    r = subprocess.run([PROGRAM, *args], stdin=subprocess.DEVNULL, capture_output=True, cwd=cwd, timeout=30)
    return r.returncode, r.stdout, r.stderr


def no_control_bytes(shown, what):
    # What the program prints itself holds newlines only (a terminal shows them as CR LF).
    stray = sorted({b for b in shown if (b < 0x20 and b not in b"\r\n") or b == 0x7F})
    check(not stray, f"{what}: no control byte reaches the terminal, got {stray} in {shown!r}")


with tempfile.TemporaryDirectory() as work:
    with open(os.path.join(work, "p.pack"), "wb") as f:
        f.write(packfile())

    status, shown = on_terminal(["-v", "-i", "p.pack"], work)
    check(status == 0, f"view on a terminal: status 0, got {status}")
    no_control_bytes(shown, "view")
    check(b"\r\n + \\033[31mred size: 5" in shown, f"view: the name escaped, got {shown!r}")
    check(b"\r\n + f\\033[2J size: 5" in shown, f"view: the nested name escaped, got {shown!r}")
    check(b"\r\n + invoice\\342\\200\\256txt.exe size: 5" in shown, f"view: the override escaped, got {shown!r}")
    check("\u202e".encode() not in shown, f"view: no override reaches the terminal, got {shown!r}")

    # The value of the thread setting is shown as a name is.
    env = dict(os.environ, VORCASTRINE_THREADS="2\x1b[2J\u202e")
    status, shown = on_terminal(["-v", "-i", "p.pack"], work, env)
    no_control_bytes(shown, "thread setting")
    check(b'VORCASTRINE_THREADS="2\\033[2J\\342\\200\\256" is not' in shown,
          f"thread setting: its value escaped, got {shown!r}")

    status, shown = on_terminal(["-i", "p.pack", "-o", "out"], work)
    check(status == 1, f"unpacking on a terminal: status 1 for the entry without a decoder, got {status}")
    no_control_bytes(shown, "unpacking")
    check(b"\\033[31mred: Execute " in shown, f"unpacking: the progress line's name escaped, got {shown!r}")
    check(b"not extracted: \\033]0;owned\\007" in shown, f"unpacking: the frame's path escaped, got {shown!r}")
    check(os.path.exists(os.path.join(work.encode(), b"out", DIR, NESTED)), "unpacking: the exact names on disk")

    status, shown = on_terminal(["-i", "out", "-o", "again.pack"], work)
    check(status == 0, f"packing on a terminal: status 0, got {status}")
    no_control_bytes(shown, "packing")
    check(b"f\\033[2J: Execute " in shown, f"packing: the progress line's name escaped, got {shown!r}")

    status, out, err = through_pipes(["-v", "-i", "p.pack"], work)
    check(status == 0, f"view through a pipe: status 0, got {status}")
    check(b"\n + " + RED + b" size: 5" in out, f"view through a pipe: the exact bytes, got {out!r}")
    check(b"\n + " + NESTED + b" size: 5" in out, f"view through a pipe: the exact nested name, got {out!r}")
    check(b"\n + " + SPOOFED + b" size: 5" in out, f"view through a pipe: the exact override, got {out!r}")

    status, out, err = through_pipes(["-i", "p.pack", "-o", "out2"], work)
    check(status == 1, f"unpacking through a pipe: status 1, got {status}")
    check(RED + b": Execute " in err, f"unpacking through a pipe: the exact progress line, got {err!r}")
    check(b"not extracted: " + TITLE in err, f"unpacking through a pipe: the exact path in the frame, got {err!r}")

if failures:
    sys.exit(f"{len(failures)} check(s) failed")
print("all terminal name checks passed")
