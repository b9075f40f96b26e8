#!/usr/bin/env python3
"""A long packing run on a pseudo-terminal: the banner and each file's line appear while the run
goes on, a live progress line is drawn and erased, and once its drawings are taken out every
text is the same as through a pipe, with the closing line after it; -q shows no file lines and
no progress line, but the closing line. Through pipes nothing of this appears."""

import os
import re
import select
import subprocess
import sys
import tempfile
import time

PROGRAM = sys.argv[1]
failures = []
ENV = dict(os.environ, VORCASTRINE_THREADS="1")
ERASE = b"\r\x1b[K"
CLOSING = re.compile(rb"\d+ files? done, \d+ left out, \d+ failed; [^\n]* written in [^\n]*\n$")


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def on_terminal(args, cwd):
    """Runs with all three channels on a new pseudo-terminal; returns the status, all it showed,
    and what had been shown before the process ended."""
    master, slave = os.openpty()
    proc = subprocess.Popen([PROGRAM, *args], stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, cwd=cwd, env=ENV)
    os.close(slave)
    shown, while_running = b"", b""
    while True:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        if proc.poll() is None:
            while_running = shown
    os.close(master)
    return proc.wait(timeout=60), shown.replace(b"\r\n", b"\n"), while_running


def without_progress(shown):
    """The terminal's text with each drawing of the live line (text then its erase) taken out."""
    return re.sub(rb"\r?\d+/\d+ files, [^\r\n\x1b]*(\x1b\[K)?", b"", shown).replace(ERASE, b"")


def same_timings(text):
    return re.sub(rb"=> \d+ second", b"=> N second", text)


with tempfile.TemporaryDirectory() as work:
    os.mkdir(os.path.join(work, "big"))
    chunk = bytes(b & 0x3F for b in os.urandom(1 << 16)) * 64

    def add_files(first, last):
        for i in range(first, last):
            with open(os.path.join(work, "big", f"f{i:02d}"), "wb") as f:
                f.write(chunk)

    args = ["-i", "big", "-o", "p.pack"]
    # Enough files for about a second of work on this build (a sanitizer build is many times
    # slower), so that the progress line is drawn several times.
    add_files(0, 2)
    began = time.monotonic()
    subprocess.run([PROGRAM, *args], stdin=subprocess.DEVNULL, capture_output=True, cwd=work, env=ENV, timeout=60)
    per_file = max((time.monotonic() - began) / 2, 0.001)
    add_files(2, max(4, min(24, int(1.0 / per_file) + 1)))

    status, shown, early = on_terminal(args, work)
    check(status == 0, f"terminal: status 0, got {status}")
    check(b"=== Vorcastrine ====" in early, "terminal: the banner appears before the run ends")
    check(b"files, " in early and ERASE in early, "terminal: a progress line is drawn while the run goes on")
    pipe = subprocess.run([PROGRAM, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, cwd=work, env=ENV, timeout=60)
    check(ERASE not in pipe.stdout and CLOSING.search(pipe.stdout) is None, "pipe: no progress, no closing line")
    text = without_progress(shown)
    closing = CLOSING.search(text[:-1])  # the format's last newline follows it
    files = len(os.listdir(os.path.join(work, "big")))
    check(closing is not None and f"{files} files done".encode() in closing.group(0),
          f"terminal: the closing line, got {text[-200:]!r}")
    if closing is not None:
        text = text[:closing.start()] + text[closing.end():]
    a, b = same_timings(text), same_timings(pipe.stdout)
    at = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
    check(a == b, f"terminal: the format's texts intact, from byte {at}:\n{a[at - 80:at + 80]!r}\n{b[at - 80:at + 80]!r}")

    status, shown, _ = on_terminal(["-q", *args], work)
    check(status == 0, f"quiet: status 0, got {status}")
    check(b"Execute" not in shown and ERASE not in shown, f"quiet: no file lines, no progress, got {shown[:300]!r}")
    check(CLOSING.search(shown[:-1]) is not None, f"quiet: the closing line, got {shown[-200:]!r}")

if failures:
    sys.exit(1)
print("all passed")
