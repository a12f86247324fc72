#!/usr/bin/env python3
# pty_run.py LOG COMMAND...: runs COMMAND with its standard error on a pseudo-terminal (100
# columns, raw: bytes pass unchanged) while standard input and output stay as given, writes every
# byte written to the terminal to the file LOG and exits with the command's status (128 + N when
# signal N ended it, as a shell reports it).
# With PTY_RUN_INTERRUPT_AFTER=SECONDS, sends SIGINT to the command's process group after that
# long, as Ctrl-C on a terminal does to the foreground job.
import fcntl
import os
import pty
import select
import signal
import struct
import subprocess
import sys
import termios
import time
import tty

interrupt_after = os.environ.pop("PTY_RUN_INTERRUPT_AFTER", None)
master, slave = pty.openpty()
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
tty.setraw(slave)
child = subprocess.Popen(sys.argv[2:], stderr=slave, start_new_session=interrupt_after is not None)
os.close(slave)
deadline = None if interrupt_after is None else time.monotonic() + float(interrupt_after)
seen = bytearray()
while True:
    if deadline is not None:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([master], [], [], left)[0]:
            if time.monotonic() >= deadline:
                os.killpg(child.pid, signal.SIGINT)
                deadline = None
            continue
    try:
        chunk = os.read(master, 4096)
    except OSError:  # EIO: the last writer has closed the terminal
        break
    if not chunk:
        break
    seen += chunk
with open(sys.argv[1], "wb") as log:
    log.write(seen)
status = child.wait()
sys.exit(128 - status if status < 0 else status)
