#!/usr/bin/env python3
"""Picks kernel modules out of an unpacked Debian kernel package for the emulated PC's initramfs, with
the modules they depend on, in the order they must load.

    kmods.py MODULES_DIR OUT_DIR NAME...

MODULES_DIR is lib/modules/VERSION of the unpacked package. A name may be spelt with '-' or '_'. A
module the kernel has built in (modules.builtin) is left out; one that is neither built in nor shipped
is an error. Each module is copied whole (a compressed one is decompressed), so that the signature
appended to it survives: a kernel that is locked down loads no other. Writes OUT_DIR/NAME.ko and
OUT_DIR/order, the names one a line in load order, and prints the order."""
import lzma
import os
import shutil
import struct
import subprocess
import sys

SIGNATURE_MARK = b"~Module signature appended~\n"


def norm(name):
    return name.replace("-", "_")


def modinfo(data):
    """The module's .modinfo fields (name -> list of values), read from its ELF section table."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError("not a 64-bit little-endian ELF object")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)

    def section(i):
        name, _, _, _, off, size = struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
        return name, off, size

    _, stroff, _ = section(shstrndx)
    for i in range(shnum):
        name, off, size = section(i)
        end = data.index(b"\0", stroff + name)
        if data[stroff + name:end] == b".modinfo":
            fields = {}
            for item in data[off:off + size].split(b"\0"):
                if b"=" in item:
                    k, v = item.decode("latin-1").split("=", 1)
                    fields.setdefault(k, []).append(v)
            return fields
    raise ValueError("no .modinfo section")


def read_module(path):
    if path.endswith(".xz"):
        return lzma.open(path).read()
    if path.endswith(".zst"):
        return subprocess.run(["zstd", "-dc", path], check=True, stdout=subprocess.PIPE).stdout
    if path.endswith(".gz"):
        import gzip
        return gzip.open(path).read()
    return open(path, "rb").read()


def main():
    moddir, outdir, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    shipped = {}
    for top, _, files in os.walk(os.path.join(moddir, "kernel")):
        for f in files:
            for ext in (".ko", ".ko.xz", ".ko.zst", ".ko.gz"):
                if f.endswith(ext):
                    shipped[norm(f[:-len(ext)])] = os.path.join(top, f)
    builtin = set()
    try:
        for line in open(os.path.join(moddir, "modules.builtin")):
            builtin.add(norm(os.path.basename(line.strip())[:-3]))
    except OSError:
        pass

    order, data, seen = [], {}, set()

    def want(name, chain):
        n = norm(name)
        if n in seen:
            return
        if n in chain:
            raise SystemExit("kmods: %s depends on itself through %s" % (name, " ".join(chain)))
        if n not in shipped:
            if n in builtin:
                seen.add(n)
                print("kmods: %s is built into the kernel" % name, file=sys.stderr)
                return
            raise SystemExit("kmods: no module %s in %s" % (name, moddir))
        body = read_module(shipped[n])
        if not body.endswith(SIGNATURE_MARK):
            raise SystemExit("kmods: %s carries no signature" % shipped[n])
        for dep in ",".join(modinfo(body).get("depends", [""])).split(","):
            if dep:
                want(dep, chain + [n])
        seen.add(n)
        data[n] = body
        order.append(n)

    for name in names:
        want(name, [])
    if os.path.isdir(outdir):
        shutil.rmtree(outdir)
    os.makedirs(outdir)
    for n in order:
        with open(os.path.join(outdir, n + ".ko"), "wb") as f:
            f.write(data[n])
    with open(os.path.join(outdir, "order"), "w") as f:
        f.write("".join(n + "\n" for n in order))
    print(" ".join(order))


if __name__ == "__main__":
    main()
