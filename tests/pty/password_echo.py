#!/usr/bin/env python3
"""Runs the password driver, then the program itself, on a pseudo-terminal as its controlling
terminal and checks that the password is typed with echo off (line editing still on, the Enter
still shown), that echo is back afterwards, and that an interrupt while the prompt waits restores
echo as well."""

import fcntl
import os
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time

DRIVER = sys.argv[1]
PROGRAM = sys.argv[2] if len(sys.argv) > 2 else None
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def password_hash(text):
    h = 0
    for b in text.encode():
        h = (h * 5 + (b - 256 if b >= 128 else b)) & 0xFFFFFFFF
    if h >= 1 << 31:
        h -= 1 << 32
    if h < 0:
        h = ~h
    return h % 65535


class Session:
    def __init__(self, *args, command=None, cwd=None):
        self.master, self.slave = os.openpty()

        def own_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(command or [DRIVER, *args], stdin=self.slave, stdout=self.slave,
                                     stderr=self.slave, preexec_fn=own_terminal, cwd=cwd)
        self.seen = b""

    def wait_for(self, text, timeout=10.0):
        """Reads terminal output up to and including the next text; returns what was read."""
        deadline = time.monotonic() + timeout
        while text not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise TimeoutError(f"no {text!r} in {self.seen!r}")
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                raise EOFError(f"no {text!r} in {self.seen!r}")
            self.seen += chunk
        head, _, tail = self.seen.partition(text)
        self.seen = tail
        return head + text

    def lflag(self):
        return termios.tcgetattr(self.slave)[3]

    def type(self, text):
        os.write(self.master, text)

    def finish(self):
        status = self.proc.wait(timeout=10)
        flags = self.lflag()
        os.close(self.master)
        os.close(self.slave)
        return status, flags


def typed_password_is_hidden(form, lines):
    s = Session(form)
    shown = b""
    for line in lines:
        shown += s.wait_for(b"Password: ")
        flags = s.lflag()
        check(not flags & termios.ECHO, f"{form}: echo is off at the prompt")
        check(flags & termios.ICANON, f"{form}: line editing stays on at the prompt")
        s.type(line + b"\n")
    shown += s.wait_for(b"]\r\n")
    check(b"hunter2" not in shown, f"{form}: password not shown, got {shown!r}")
    check(b"Password: \r\n[hash" in shown, f"{form}: the Enter is shown, got {shown!r}")
    check(f"[hash {password_hash('hunter2')}][echo on]".encode() in shown,
          f"{form}: hash reported and echo back on, got {shown!r}")
    s.type(b"visible\n")
    shown = s.wait_for(b"[line visible]")
    check(b"visible\r\n" in shown, f"{form}: an ordinary line is echoed again, got {shown!r}")
    status, flags = s.finish()
    check(status == 0, f"{form}: exit status 0, got {status}")
    check(flags & termios.ECHO and not flags & termios.ECHONL, f"{form}: terminal settings restored")


def interrupt_restores_echo(how, send):
    s = Session("setting")
    s.wait_for(b"Password: ")
    s.type(b"hunt")  # half a password, then the interrupt
    time.sleep(0.2)
    check(not s.lflag() & termios.ECHO, f"{how}: echo is off while typing")
    send(s)
    status, flags = s.finish()
    check(status == -signal.SIGINT if how == "ctrl-c" else status == -signal.SIGTERM,
          f"{how}: ended by the signal, got {status}")
    check(flags & termios.ECHO, f"{how}: echo restored after the interrupt")
    check(not flags & termios.ECHONL, f"{how}: newline echo setting restored")


def program_hides_passwords():
    """-l asks for a new password twice, a later view asks for it once; Ctrl-C at that prompt
    ends the run and leaves echo on."""
    with tempfile.TemporaryDirectory() as work:
        os.mkdir(os.path.join(work, "d"))
        with open(os.path.join(work, "d", "a.txt"), "w") as f:
            f.write("hello")
        s = Session(command=[PROGRAM, "-i", "d", "-o", "p", "-l"], cwd=work)
        shown = b""
        for _ in range(2):
            shown += s.wait_for(b"Password: ")
            check(not s.lflag() & termios.ECHO, "program: echo is off at the prompt")
            s.type(b"hunter2\n")
        status, flags = s.finish()
        check(status == 0, f"program: packing with a lock ends with 0, got {status}")
        check(b"hunter2" not in shown + s.seen, f"program: password not shown, got {shown + s.seen!r}")
        check(flags & termios.ECHO, "program: echo back on after packing")

        s = Session(command=[PROGRAM, "-v", "-i", "p"], cwd=work)
        s.wait_for(b"Password: ")
        s.type(b"hun")
        time.sleep(0.2)
        s.type(b"\x03")
        status, flags = s.finish()
        check(status == -signal.SIGINT, f"program: Ctrl-C ends the view by the signal, got {status}")
        check(flags & termios.ECHO and not flags & termios.ECHONL, "program: echo restored after Ctrl-C")


typed_password_is_hidden("checking", [b"hunter2"])
typed_password_is_hidden("setting", [b"hunter2", b"hunter2"])
interrupt_restores_echo("ctrl-c", lambda s: s.type(b"\x03"))
interrupt_restores_echo("sigterm", lambda s: s.proc.send_signal(signal.SIGTERM))
if PROGRAM:
    program_hides_passwords()

if failures:
    sys.exit(f"{len(failures)} check(s) failed")
print("all terminal checks passed")
