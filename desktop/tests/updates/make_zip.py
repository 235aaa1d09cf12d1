"""Builds the ZIP fixtures of the portable-package tests: make_zip.py CASE OUT [ARGUMENT] ...

Each triple names a fixture, its output file and its argument (empty for none)."""
import json
import struct
import sys
import zipfile

DESCRIPTOR = json.dumps({"schema": "zav-desktop-release/1", "version": "1.4.0", "entry": "Corvane.exe",
                         "layout": "onefile/1"})


def good(z, descriptor=DESCRIPTOR, exe=b"MZ" + bytes(range(256)) * 40):
    z.writestr("Corvane/", b"")
    z.writestr(zipfile.ZipInfo("Corvane/application.json"), descriptor)
    z.writestr("Corvane/Corvane.exe", exe, compress_type=zipfile.ZIP_STORED)
    z.writestr("Corvane/data/语音.txt", "数据 " * 5000)
    z.writestr("Corvane/data/empty.bin", b"")


def patch_central(out, name, offset, fmt, value):
    data = bytearray(open(out, "rb").read())
    at = data.find(b"PK\x01\x02")
    while at >= 0:
        length = struct.unpack_from("<H", data, at + 28)[0]
        if data[at + 46:at + 46 + length] == name:
            struct.pack_into(fmt, data, at + offset, value)
        at = data.find(b"PK\x01\x02", at + 4)
    open(out, "wb").write(bytes(data))


def build(case, out, argument):
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as z:
        if case == "good":
            import hashlib
            exe = b"MZ" + bytes(range(256)) * 40
            good(z, json.dumps({"schema": "zav-desktop-release/1", "version": "1.4.0", "entry": "Corvane.exe",
                                "layout": "onefile/1",
                                "executable": {"size": len(exe), "sha256": hashlib.sha256(exe).hexdigest()}}), exe)
            import random
            noise = random.Random(7)
            with z.open("Corvane/big.bin", "w", force_zip64=True) as member:
                for i in range(64):
                    member.write(bytes([i]) * 32768 + noise.randbytes(32768))
        elif case == "bad-name":
            good(z)
            z.writestr(argument, b"x")
        elif case == "case-clash":
            good(z)
            z.writestr("Corvane/Data/A.txt", b"1")
            z.writestr("Corvane/data/a.TXT", b"2")
        elif case == "file-then-folder":
            good(z)
            z.writestr("Corvane/x", b"1")
            z.writestr("Corvane/X/y", b"2")
        elif case == "link":
            good(z)
            info = zipfile.ZipInfo("Corvane/link")
            info.create_system = 3
            info.external_attr = (0o120777 << 16)
            z.writestr(info, "/etc/passwd")
        elif case == "encrypted":
            good(z)
            info = zipfile.ZipInfo("Corvane/secret")
            info.flag_bits |= 1
            z.writestr(info, b"x")
        elif case == "bomb":
            good(z)
            z.writestr("Corvane/zeros", bytes(4 * 1024 * 1024), compresslevel=9)
            info = z.getinfo("Corvane/zeros")
            assert info.file_size > 1000 * info.compress_size, (info.file_size, info.compress_size)
        elif case == "many":
            pass  # written raw below
        elif case == "no-layout":
            z.writestr("Corvane/Corvane.exe", b"MZ")
        elif case == "onedir-without-runtime":
            good(z, json.dumps({"schema": "zav-desktop-release/1", "version": "1.4.0", "entry": "Corvane.exe"}))
        elif case == "overrun":
            good(z)
            z.writestr("Corvane/grows", b"a" * 5000)


    if case == "encrypted":
        patch_central(out, b"Corvane/secret", 8, "<H", 1)
    if case == "overrun":
        # Declare 100 bytes for a member that expands to 5,000 (within the ratio).
        patch_central(out, b"Corvane/grows", 24, "<I", 100)

    if case == "many":
        # 80,001 empty stored members, with the ZIP64 end records their count needs.
        body, central = bytearray(), bytearray()
        for i in range(80_001):
            name = f"Corvane/m/{i}".encode()
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0, 0, 0, 0, len(name), 0, 0, 0, 0, 0,
                                   len(body)) + name
            body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, 0, 0, 0, len(name), 0) + name
        end64 = len(body) + len(central)
        tail = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, 80_001, 80_001, len(central), len(body))
        tail += struct.pack("<IIQI", 0x07064B50, 0, end64, 1)
        tail += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, len(central), len(body), 0)
        open(out, "wb").write(bytes(body + central + tail))


for at in range(1, len(sys.argv), 3):
    build(sys.argv[at], sys.argv[at + 1], sys.argv[at + 2])
