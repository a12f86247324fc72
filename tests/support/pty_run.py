#!/usr/bin/env python3
# pty_run.py LOG COMMAND...: runs COMMAND with its standard error on a pseudo-terminal (100
# columns, raw: bytes pass unchanged) while standard input and output stay as given, writes every
# byte written to the terminal to the file LOG and exits with the command's status.
import fcntl
import os
import pty
import struct
import subprocess
import sys
import termios
import tty

master, slave = pty.openpty()
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
tty.setraw(slave)
child = subprocess.Popen(sys.argv[2:], stderr=slave)
os.close(slave)
seen = bytearray()
while True:
    try:
        chunk = os.read(master, 4096)
    except OSError:  # EIO: the last writer has closed the terminal
        break
    if not chunk:
        break
    seen += chunk
with open(sys.argv[1], "wb") as log:
    log.write(seen)
sys.exit(child.wait())
