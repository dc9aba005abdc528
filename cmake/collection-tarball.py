#!/usr/bin/env python3
"""Packs the tarball that `ansible-galaxy collection build` made again, so that the same collection always
gives the same bytes: ansible-galaxy lists the files in FILES.json in the order the file system returns
them, stamps MANIFEST.json and FILES.json with the time of the build, keeps each file's own time and writes
the time into the gzip header. Here FILES.json lists the files sorted by name (MANIFEST.json carries its new
checksum), the members are sorted by name, each has the given time, owner and group 0 and no names for
them, mode 0755 for directories and executables and 0644 for the rest, and the gzip header has neither
name nor time (as gzip -n). What ansible-galaxy installs from it is the same collection.

    collection-tarball.py GALAXY_TARBALL OUTPUT SOURCE_DATE_EPOCH
"""
import gzip
import hashlib
import io
import json
import os
import sys
import tarfile


def main():
    src, out, epoch = sys.argv[1], sys.argv[2], int(sys.argv[3])
    members = {}
    with tarfile.open(src, mode="r:gz") as tar:
        for info in tar.getmembers():
            if not (info.isfile() or info.isdir() or info.issym()):
                sys.exit(f"collection-tarball: {src}: unexpected member {info.name}")
            data = tar.extractfile(info).read() if info.isfile() else None
            members[info.name.rstrip("/")] = (info, data)

    for needed in ("MANIFEST.json", "FILES.json"):
        if needed not in members or members[needed][1] is None:
            sys.exit(f"collection-tarball: {src} has no {needed}")
    # ansible-galaxy writes both documents with json.dumps(..., indent=True): so are they written again.
    files = json.loads(members["FILES.json"][1])
    files["files"].sort(key=lambda entry: (entry["name"] != ".", entry["name"]))
    files_json = json.dumps(files, indent=True).encode()
    manifest = json.loads(members["MANIFEST.json"][1])
    manifest["file_manifest_file"]["chksum_sha256"] = hashlib.sha256(files_json).hexdigest()
    manifest_json = json.dumps(manifest, indent=True).encode()
    members["FILES.json"] = (members["FILES.json"][0], files_json)
    members["MANIFEST.json"] = (members["MANIFEST.json"][0], manifest_json)

    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name in sorted(members):
            old, data = members[name]
            info = tarfile.TarInfo(name)
            info.type = old.type
            info.mtime = epoch
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            if old.issym():
                info.linkname = old.linkname
                info.mode = 0o777
            else:
                info.mode = 0o755 if old.isdir() or old.mode & 0o100 else 0o644
            if data is not None:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
            else:
                tar.addfile(info)

    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=f, mtime=0) as gz:
            gz.write(raw.getvalue())
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
