"""Reading the PNG files the program serves and installs, for both Python
suites (tests/blackbox, tests/install): chunks with their checksums checked,
the pixels of the two kinds the program makes, and what a QR code in one
says."""
import struct
import subprocess
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_chunks(data: bytes):
    """[(kind, body)] in file order; every chunk's CRC must hold."""
    assert data[:8] == SIGNATURE
    chunks, at = [], 8
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert crc == zlib.crc32(kind + body), kind
        chunks.append((kind.decode("ascii"), body))
        at += 12 + length
    return chunks


def _header(chunks):
    """(width, height, depth, colour type, interlace) of the IHDR chunk."""
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", dict(chunks)["IHDR"])
    return width, height, depth, colour, interlace


def bilevel_pixels(data: bytes):
    """Rows of 0/1 palette indices of an unfiltered 1-bit indexed PNG."""
    chunks = png_chunks(data)
    width, height, depth, colour, interlace = _header(chunks)
    assert (depth, colour, interlace) == (1, 3, 0)
    raw = zlib.decompress(dict(chunks)["IDAT"])
    stride = (width + 7) // 8
    rows = []
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        assert line[0] == 0, f"row {y} is filtered"
        rows.append([(line[1 + x // 8] >> (7 - x % 8)) & 1 for x in range(width)])
    return rows


def rgba_pixels(data: bytes):
    """(width, height, rows of (r, g, b, a)) of an 8-bit RGBA, non-interlaced
    PNG, its rows unfiltered."""
    chunks = png_chunks(data)
    width, height, depth, colour, interlace = _header(chunks)
    assert (depth, colour, interlace) == (8, 6, 0), "expected 8-bit RGBA"
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == "IDAT"))
    stride, bpp = width * 4, 4
    previous, rows = bytearray(stride), []
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
            else:
                assert kind == 0
        rows.append([tuple(line[x * 4:x * 4 + 4]) for x in range(width)])
        previous = line
    return width, height, rows


def zbar(png: bytes, tmp_path, name="qr.png") -> str:
    """What zbarimg reads from the QR code in png (written to tmp_path/name)."""
    path = tmp_path / name
    path.write_bytes(png)
    out = subprocess.run(["zbarimg", "-q", "--raw", str(path)], capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return out.stdout.decode().rstrip("\n")
