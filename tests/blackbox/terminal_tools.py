"""Pseudo-terminals for the program's terminal output, and reading its
half-block QR code back into an image that zbarimg decodes.

The program draws two module rows per text line: U+2580 (upper half) for
dark over light, U+2584 (lower half) for light over dark, U+2588 for both
dark and a blank for both light, every line between the SGR codes below.
"""
import fcntl
import os
import pty
import select
import struct
import subprocess
import termios
import time
import zlib

from conftest import binary_path
from png_tools import zbar

DARK_ON_LIGHT = "\x1b[38;5;16;48;5;231m"
RESET = "\x1b[0m"
GLYPHS = {" ": (0, 0), "\u2580": (1, 0), "\u2584": (0, 1), "\u2588": (1, 1)}


def open_pty():
    """(master, slave) of a fresh pseudo-terminal, 120 columns wide."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 60, 120, 0, 0))
    return master, slave


def read_until(master, done, timeout=20.0, proc=None) -> str:
    """Reads the terminal until done(text) holds, the writer is gone, or the
    time is up; gives the text with the line discipline's CRs taken out."""
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        text = data.decode("utf-8", "replace")
        if done(text):
            break
        ready, _, _ = select.select([master], [], [], 0.1)
        if not ready:
            if proc is not None and proc.poll() is not None:
                # Whatever the writer left is in the buffer already.
                ready, _, _ = select.select([master], [], [], 0)
                if not ready:
                    break
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: every slave end is closed
            break
        if not chunk:
            break
        data += chunk
    return data.decode("utf-8", "replace").replace("\r\n", "\n")


def start_on_terminal(flitz, master_slave):
    """Starts a Flitz instance (made with wait=None) with its standard
    output on the terminal's slave end and standard error in its log."""
    _, slave = master_slave
    flitz._log = open(flitz.log_path, "wb")
    flitz.proc = subprocess.Popen([str(binary_path())], env=flitz.env, cwd=flitz.cwd,
                                  stdin=subprocess.DEVNULL, stdout=slave, stderr=flitz._log)
    flitz.wait_listening()
    return flitz


def qr_lines(text: str):
    """The half-block lines of the (first) QR code in text."""
    return [line for line in text.split("\n") if line.startswith(DARK_ON_LIGHT)]


def qr_complete(text: str) -> bool:
    """True once a QR code and the blank line after it have arrived."""
    return RESET + "\n\n" in text


def module_rows(lines):
    """Module rows (0 light, 1 dark) of half-block lines, quiet zone included."""
    rows = []
    for line in lines:
        assert line.startswith(DARK_ON_LIGHT) and line.endswith(RESET), repr(line)
        cells = line[len(DARK_ON_LIGHT):-len(RESET)]
        pairs = [GLYPHS[c] for c in cells]
        rows.append([top for top, _ in pairs])
        rows.append([bottom for _, bottom in pairs])
    return rows


def png_of(rows, scale=8) -> bytes:
    """An 8-bit grey PNG of module rows, each module scale x scale pixels."""
    width, height = len(rows[0]) * scale, len(rows) * scale
    raw = b""
    for row in rows:
        line = b"\x00" + b"".join((b"\x00" if dark else b"\xff") * scale for dark in row)
        raw += line * scale

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def decode_terminal_qr(text: str, tmp_path) -> str:
    """What zbarimg reads from the first QR code drawn in text."""
    lines = qr_lines(text)
    assert lines, f"no QR code in {text!r}"
    rows = module_rows(lines)
    # The symbol has its quiet zone of four light modules on every side.
    assert all(not any(r) for r in rows[:4]), "top quiet zone"
    assert all(not any(r[:4]) and not any(r[-4:]) for r in rows), "side quiet zones"
    return zbar(png_of(rows), tmp_path, "terminal-qr.png")
