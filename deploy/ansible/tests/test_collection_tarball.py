#!/usr/bin/env python3
"""The collection's tarball as the build packs it (cmake/collection-tarball.py) is the same bytes however
ansible-galaxy made it: two copies of the collection whose files were written in opposite orders (so that
the file system lists them differently) and carry different times, built by ansible-galaxy a second apart,
give the same tarball. That tarball holds exactly ansible-galaxy's files with their contents, sorted, each
with the given time, owner 0 and normalised modes, a FILES.json sorted by name whose checksum MANIFEST.json
carries, and a gzip header without name or time; ansible-galaxy installs it and verifies it.

    test_collection_tarball.py ANSIBLE_GALAXY COLLECTION_DIR PACK_SCRIPT
"""
import gzip
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

EPOCH = 1767225600  # 2026-01-01 00:00:00 UTC


def fail(msg):
    print(f"FAILED: {msg}")
    sys.exit(1)


def copy_tree(src, dst, reverse, mtime):
    """Copies src to dst, writing each directory's entries in sorted or reversed order."""
    os.makedirs(dst)
    for name in sorted(os.listdir(src), reverse=reverse):
        if name == "__pycache__" or name.endswith(".tar.gz"):
            continue
        s, d = os.path.join(src, name), os.path.join(dst, name)
        if os.path.isdir(s):
            copy_tree(s, d, reverse, mtime)
        else:
            shutil.copy2(s, d)
            os.utime(d, (mtime, mtime))
    os.utime(dst, (mtime, mtime))


def members(path):
    with tarfile.open(path, mode="r:gz") as tar:
        return [(m, tar.extractfile(m).read() if m.isfile() else None) for m in tar.getmembers()]


def main():
    galaxy, collection, pack = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="kiv-collection-")
    try:
        made = []
        for i, (reverse, mtime) in enumerate([(False, 1600000000), (True, 1700000000)]):
            tree = os.path.join(work, f"src{i}", "nic")
            copy_tree(collection, tree, reverse, mtime)
            dist = os.path.join(work, f"dist{i}")
            if i:
                time.sleep(1.1)  # ansible-galaxy stamps its two documents with the time in seconds
            subprocess.run([galaxy, "collection", "build", "--output-path", dist, tree], check=True,
                           stdout=subprocess.DEVNULL)
            (name,) = os.listdir(dist)
            out = os.path.join(work, f"packed{i}.tar.gz")
            subprocess.run([sys.executable, pack, os.path.join(dist, name), out, str(EPOCH)], check=True)
            made.append((os.path.join(dist, name), out))

        galaxy_bytes = [open(g, "rb").read() for g, _ in made]
        packed = [open(p, "rb").read() for _, p in made]
        if galaxy_bytes[0] == galaxy_bytes[1]:
            print("note: ansible-galaxy itself made the same bytes twice")
        if packed[0] != packed[1]:
            fail("the two packed tarballs differ")

        # The gzip header: no name (FLG.FNAME unset), time 0; then the tar members.
        raw = packed[0]
        if raw[:2] != b"\x1f\x8b" or raw[3] & 0x08 or int.from_bytes(raw[4:8], "little") != 0:
            fail(f"gzip header carries a name or a time: {raw[:10].hex()}")
        got = members(made[0][1])
        orig = {m.name.rstrip("/"): (m, d) for m, d in members(made[0][0])}
        names = [m.name.rstrip("/") for m, _ in got]
        if names != sorted(names):
            fail(f"members not sorted: {names}")
        if sorted(names) != sorted(orig):
            fail(f"members {sorted(names)} are not ansible-galaxy's {sorted(orig)}")
        for m, data in got:
            name = m.name.rstrip("/")
            om, odata = orig[name]
            if (m.mtime, m.uid, m.gid, m.uname, m.gname) != (EPOCH, 0, 0, "", ""):
                fail(f"{name}: time {m.mtime}, owner {m.uid}/{m.gid} {m.uname!r}/{m.gname!r}")
            if m.type != om.type:
                fail(f"{name}: type {m.type!r}, ansible-galaxy's {om.type!r}")
            want_mode = 0o755 if om.isdir() or om.mode & 0o100 else 0o644
            if m.mode != want_mode:
                fail(f"{name}: mode {m.mode:o}, not {want_mode:o}")
            if name not in ("FILES.json", "MANIFEST.json") and data != odata:
                fail(f"{name}: contents differ from ansible-galaxy's")

        docs = {m.name: d for m, d in got if m.name in ("FILES.json", "MANIFEST.json")}
        files, manifest = json.loads(docs["FILES.json"]), json.loads(docs["MANIFEST.json"])
        entries = [e["name"] for e in files["files"]]
        if entries[0] != "." or entries[1:] != sorted(entries[1:]):
            fail(f"FILES.json not sorted: {entries}")
        orig_files = json.loads(orig["FILES.json"][1])
        if sorted(orig_files["files"], key=lambda e: e["name"]) != sorted(files["files"], key=lambda e: e["name"]):
            fail("FILES.json lists other entries than ansible-galaxy's")
        if manifest["file_manifest_file"]["chksum_sha256"] != hashlib.sha256(docs["FILES.json"]).hexdigest():
            fail("MANIFEST.json does not carry FILES.json's checksum")
        orig_manifest = json.loads(orig["MANIFEST.json"][1])
        orig_manifest["file_manifest_file"]["chksum_sha256"] = None
        manifest["file_manifest_file"]["chksum_sha256"] = None
        if manifest != orig_manifest:
            fail("MANIFEST.json differs from ansible-galaxy's beyond the checksum")
        with gzip.open(made[0][1]) as f:
            f.read()

        coll = os.path.join(work, "collections")
        env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=coll, ANSIBLE_LOCAL_TEMP=os.path.join(work, "tmp"))
        for cmd in (["install", "--offline", "-p", coll, made[0][1]], ["verify", "--offline", "-p", coll, "kiv.nic"]):
            r = subprocess.run([galaxy, "collection", *cmd], env=env, capture_output=True, text=True)
            if r.returncode != 0:
                fail(f"ansible-galaxy collection {cmd[0]}: {r.stdout}{r.stderr}")
        print(f"the same {len(packed[0])} bytes from two builds; {len(got)} members; installed and verified")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
