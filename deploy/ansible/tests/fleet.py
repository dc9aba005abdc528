#!/usr/bin/env python3
# A fleet of simulated hosts for the playbooks' test (scripts/test-fleet) and benchmark (bench/fleet-rollout):
# one simulated machine per host, an Ansible inventory that runs every host on this machine
# (ansible_connection=local, KIV_SIM set per host), the bundles, and what the checks read back from the
# machines (kivsim firmware and power, and the EEPROMs' state files).
#
#   fleet.py make WORK --hosts N [--no-faults] --bin DIR    machines, bundles and WORK/inventory.ini
#   fleet.py make ... --ssh-key KEY --ssh-ports FILE        the same hosts reached over SSH: host i at
#                                                           127.0.0.1, the i-th port of FILE (see sshd)
#   fleet.py sshd WORK --hosts N --key KEY                  one sshd per host on 127.0.0.1, each at its own
#                                                           port (written to WORK/ssh/ports), logging in
#                                                           with the key KEY.pub only; sshd-stop ends them
#   fleet.py snapshot WORK OUT --bin DIR                    digests of every card's whole EEPROM, as JSON
#   fleet.py check-... (see main)
import argparse
import csv
import hashlib
import json
import os
import pwd
import re
import signal
import socket
import time
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

NEW_VERSION = "5.0.2 (2011-06-20)"
# What the cards' FWL2 areas hold before the rollout (so that an erase, or a restore that only erases,
# shows), and what they run after a power cycle.
PREVIOUS_VERSION = "4.9.3 (2010-09-14)"
OLD_VERSION = "4.1.7 (factory, 2009-03-02)"  # the factory firmware in the first firmware area

# Faults of the 24-host fleet, by host number. The faulty card is the host's last one, so the cards
# before it are upgraded (nicflash ends a run at its first failing card).
NEVER_ERASES = 5  # its last card has a sector that never erases
K1_ONLY = 11  # gets a bundle without the firmware for K2 cards; its last card is a K2
NO_CARDS = 17  # a host without cards
NO_HEADER = 20  # made by make only: its last card runs a firmware without header, so its inventory fails


def host_name(i):
    return "h%02d" % i


def cards_of(i, faults):
    """(bus, model, fault) of each card of host i: one to four cards, K1 and K2."""
    if faults and i == NO_CARDS:
        return []
    n = 1 + (i * 7 + 3) % 4
    cards = []
    for c in range(n):
        model = "K1" if (i + c) % 2 == 0 else "K2"
        cards.append([2 + c, model, None])
    if faults and i == NEVER_ERASES:
        cards[-1][2] = "never_erases"
    if faults and i == K1_ONLY:
        if len(cards) < 2:
            cards.insert(0, [2, "K1", None])
            cards[1][0] = 3
        for c in cards[:-1]:
            c[1] = "K1"
        cards[-1][1] = "K2"
    return [tuple(c) for c in cards]


def machine_toml(i, cards, erase_ms=0):
    out = ["# host %s of the fleet test" % host_name(i), "[chipset]", "mmconfig_base = 0xE0000000", "",
           "[[function]]", 'address = "00:00.0"', "vendor = 0x8086", "device = 0x3590", "revision = 0x0c",
           "class = 0x060000", "config = [ { at = 0xCE, u16 = 0xE000 } ]", ""]
    for n, (bus, model, fault) in enumerate(cards):
        out += ["[[function]]", 'address = "00:%02x.0"' % (2 + n), "vendor = 0x8086", "device = 0x3595",
                "revision = 0x0c", "class = 0x060400", "header_type = 0x01", "secondary_bus = %d" % bus,
                "capability = [ { at = 0x50, id = 0x01 }, { at = 0x58, id = 0x05 }, "
                "{ at = 0x64, id = 0x10, body = [0x41, 0x00] } ]", ""]
    for n, (bus, model, fault) in enumerate(cards):
        sn = "%sH%02dC%d" % (model, i, n)
        mac = "00:0d:4f:%02x:%02x:%02x" % (0xa0 if model == "K1" else 0xb0, i, n)
        out += ["[[card]]", 'address = "%02x:00.0"' % bus, 'type = "tq"', "bar0 = 0x%x" % (0xD0000000 + n * 0x2000000),
                "bar2 = 0x%x" % (0xD1000000 + n * 0x100000), 'fw_model = "%s"' % model,
                'fw_version = "%s"' % OLD_VERSION,
                'fw_strings = ["PC=XB-CARD-10G-%s", "SN=%s", "MAC=%s"]' % (model, sn, mac),
                "eeprom_header = { string_specs_offset = 0x8000 }"]
        if erase_ms:
            # Each sector erase takes that much real time, as a real chip's does (benchmarks).
            out.append("eeprom_erase_ms = %d" % erase_ms)
        if fault == "never_erases":
            # The head of the K2 image: the previous bundle and the new one differ there, so even an upgrade
            # that erases only the differing sectors (--skip-equal, the module's default) must erase it.
            out.append("eeprom_never_erases = [ 0x140000 ]")
        out.append("")
    return "\n".join(out)


def run(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, universal_newlines=True, **kw).stdout


def make(args):
    work = os.path.abspath(args.work)
    args.bin = os.path.abspath(args.bin)
    kivsim = os.path.join(args.bin, "kivsim")
    kivbundle = os.path.join(args.bin, "kivbundle")
    os.makedirs(work, exist_ok=True)
    fw = os.path.join(work, "firmware")
    os.makedirs(fw, exist_ok=True)
    for t, m in ((0, "K1"), (1, "K2")):
        run([kivbundle, "sample", "-o", os.path.join(fw, "xb-%s.fw" % m.lower()), "-t", str(t), "-V", NEW_VERSION,
             "-s", "0x40000", "--pc", "XB-CARD-10G-" + m])
        run([kivbundle, "sample", "-o", os.path.join(fw, "prev-%s.fw" % m.lower()), "-t", str(t), "-V",
             PREVIOUS_VERSION, "-s", "0x40000", "--pc", "XB-CARD-10G-" + m])
    run([kivbundle, "build", "-o", os.path.join(fw, "vorn-previous.bin"), "-0", os.path.join(fw, "prev-k1.fw"),
         "-1", os.path.join(fw, "prev-k2.fw")])
    bundle = os.path.join(fw, "vorn-5.0.2.bin")
    k1only = os.path.join(fw, "vorn-5.0.2-k1-only.bin")
    run([kivbundle, "build", "-o", bundle, "-0", os.path.join(fw, "xb-k1.fw"), "-1", os.path.join(fw, "xb-k2.fw")])
    run([kivbundle, "build", "-o", k1only, "-0", os.path.join(fw, "xb-k1.fw")])
    ports = None
    if args.ssh_ports:
        with open(args.ssh_ports) as f:
            ports = [int(x) for x in f.read().split()]
        if len(ports) < args.hosts:
            raise SystemExit("%s has %d ports for %d hosts" % (args.ssh_ports, len(ports), args.hosts))
    fleet = {}
    lines = ["# %d simulated hosts, each its own machine (KIV_SIM), all run on this machine" % args.hosts, "[fleet]"]
    for i in range(1, args.hosts + 1):
        name = host_name(i)
        cards = cards_of(i, not args.no_faults)
        mdir = os.path.join(work, "hosts", name, "machine")
        os.makedirs(mdir, exist_ok=True)
        with open(os.path.join(mdir, "machine.toml"), "w") as f:
            f.write(machine_toml(i, cards, args.erase_ms))
        host = os.path.join(work, "hosts", name)
        env = json.dumps({"KIV_SIM": mdir}, separators=(",", ":"))
        line = "%s nic_firmware_environment='%s' nic_firmware_bundle_cache=%s/bundles" % (name, env, host)
        if ports:
            line += " ansible_host=127.0.0.1 ansible_port=%d" % ports[i - 1]
        if not args.no_faults and i == K1_ONLY:
            line += " nic_firmware_bundle=%s" % k1only
        lines.append(line)
        fleet[name] = {"number": i, "machine": mdir, "backup": os.path.join(work, "backup", name),
                       "cards": [{"address": "0000:%02x:00.0" % b, "model": "XB-CARD-" + m, "fault": f}
                                 for b, m, f in cards],
                       "bundle": k1only if (not args.no_faults and i == K1_ONLY) else bundle,
                       "no_header": not args.no_faults and i == NO_HEADER}
    if ports:
        # Every host an sshd of this machine on its own port, logged in as this user with the stage's key.
        conn = ["ansible_connection=ssh", "ansible_user=%s" % pwd.getpwuid(os.geteuid()).pw_name,
                "ansible_ssh_private_key_file=%s" % os.path.abspath(args.ssh_key),
                "ansible_ssh_common_args='-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                "-o LogLevel=ERROR -o BatchMode=yes'",
                # The hosts' keys are made by the stage: nothing to check them against (ansible-mitogen
                # reads this, not the ssh options).
                "ansible_host_key_checking=false"]
    else:
        conn = ["ansible_connection=local"]
    lines += ["", "[fleet:vars]"] + conn + [
              "ansible_python_interpreter=%s" % args.python,
              "nic_firmware_nicflash=%s" % os.path.abspath(args.nicflash or os.path.join(args.bin, "nicflash")),
              "nic_firmware_bundle=%s" % bundle, "nic_firmware_report_dir=%s/reports" % work,
              # Every host's backups under one directory, as on hosts that share a file system: the
              # role's default of one directory per inventory host below it.
              "nic_firmware_backup_dir=%s/backup/{{ inventory_hostname }}" % work,
              "nic_firmware_old_backup_dir=%s/backup" % work, ""]
    with open(os.path.join(work, "inventory.ini"), "w") as f:
        f.write("\n".join(lines))
    doc = {"hosts": fleet, "bundle": bundle, "previous": os.path.join(fw, "vorn-previous.bin"),
           "nicflash": os.path.abspath(args.nicflash or os.path.join(args.bin, "nicflash"))}
    with open(os.path.join(work, "fleet.json"), "w") as f:
        json.dump(doc, f, indent=1)
    prepare(doc, args.bin, True)


SSHD_CONFIG = """# sshd of one simulated host of the fleet test: this machine's loopback only, the stage's key only
ListenAddress 127.0.0.1
Port {port}
HostKey {dir}/host_key
PidFile {dir}/sshd-{port}.pid
AuthorizedKeysFile {dir}/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
MaxStartups 200
MaxSessions 100
LogLevel ERROR
Subsystem sftp internal-sftp
"""


def free_ports(n):
    """n ports of 127.0.0.1 that nothing listens on now."""
    socks, ports = [], []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
            ports.append(s.getsockname()[1])
    finally:
        for s in socks:
            s.close()
    return ports


def sshd(args):
    """One sshd per host on 127.0.0.1, each at its own port; waits until every one answers."""
    d = os.path.join(os.path.abspath(args.work), "ssh")
    os.makedirs(d, exist_ok=True)
    os.makedirs("/run/sshd", exist_ok=True)  # sshd's privilege separation directory
    if not os.path.exists(os.path.join(d, "host_key")):
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, "host_key")])
    with open(args.key + ".pub") as f, open(os.path.join(d, "authorized_keys"), "w") as out:
        out.write(f.read())
    os.chmod(os.path.join(d, "authorized_keys"), 0o600)
    ports = free_ports(args.hosts)
    for port in ports:
        cfg = os.path.join(d, "sshd-%d.conf" % port)
        with open(cfg, "w") as f:
            f.write(SSHD_CONFIG.format(port=port, dir=d))
        subprocess.run(["/usr/sbin/sshd", "-f", cfg], check=True)
    deadline = time.monotonic() + 20
    for port in ports:
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise SystemExit("sshd at 127.0.0.1:%d does not answer" % port)
                time.sleep(0.05)
    with open(os.path.join(d, "ports"), "w") as f:
        f.write("\n".join(str(p) for p in ports) + "\n")
    print("-- %d sshd on 127.0.0.1, ports %d to %d" % (len(ports), min(ports), max(ports)))


def sshd_stop(args):
    """Ends the sshd processes that sshd started (by their pid files)."""
    d = os.path.join(os.path.abspath(args.work), "ssh")
    for n in sorted(os.listdir(d)) if os.path.isdir(d) else []:
        if n.startswith("sshd-") and n.endswith(".pid"):
            try:
                with open(os.path.join(d, n)) as f:
                    os.kill(int(f.read().split()[0]), signal.SIGTERM)
            except (OSError, ValueError, IndexError):
                pass


def state_file(h, card, what):
    """A card's state file in its machine (the simulator keeps the card's memories and EEPROM there)."""
    return os.path.join(h["machine"], "state", "card-%s-%s.bin" % (card["address"][5:].replace(":", "-"), what))


def prepare(fleet, bindir, no_header):
    """Every machine as at the start of a rollout: reset to the factory state, every card's FWL2 area
    programmed with the previous bundle, then power-cycled so that the cards run it. A card that cannot
    be programmed (a sector that never erases) gets the FWL2 area of a card of its model programmed
    before it. With no_header, the NO_HEADER host's last card then runs a firmware whose header cannot be
    found (until the next power cycle)."""
    kivsim = os.path.join(bindir, "kivsim")

    def one(item):
        name, h = item
        run([kivsim, "reset", h["machine"]])
        if not h["cards"]:
            return
        healthy = [c for c in h["cards"] if not c["fault"]]
        subprocess.run([fleet["nicflash"], "-s", ",".join(c["address"] for c in healthy), "--", fleet["previous"]],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=dict(os.environ, KIV_SIM=h["machine"]))
        for c in h["cards"]:
            if c["fault"]:
                model = next(m for m in healthy if m["model"] == c["model"])
                with open(state_file(h, model, "eeprom"), "rb") as f:
                    f.seek(0x100000)
                    fwl2 = f.read()
                with open(state_file(h, c, "eeprom"), "r+b") as f:
                    f.seek(0x100000)
                    f.write(fwl2)
        run([kivsim, "power", h["machine"]])
        if no_header and h["no_header"]:
            # The running image's header pointer (SRAM 0x3C, BAR0 from 0) reads 0.
            with open(state_file(h, h["cards"][-1], "bar0"), "r+b") as f:
                f.seek(0x3C)
                f.write(bytes(4))

    with ThreadPoolExecutor(4) as pool:
        list(pool.map(one, sorted(fleet["hosts"].items())))


def reset(args):
    """Every machine back to the start of a rollout (prepare, without the NO_HEADER fault), the hosts'
    backups gone."""
    import shutil
    fleet = load(args.work)
    shutil.rmtree(os.path.join(os.path.abspath(args.work), "backup"), ignore_errors=True)
    prepare(fleet, args.bin, False)


def power(args):
    """Power-cycles every machine (a card whose erase hung answers again afterwards)."""
    fleet = load(args.work)
    for name, h in sorted(fleet["hosts"].items()):
        if h["cards"]:
            run([os.path.join(args.bin, "kivsim"), "power", h["machine"]])


def load(work):
    with open(os.path.join(work, "fleet.json")) as f:
        return json.load(f)


SECTOR = 0x10000


def eeprom_digests(h, card):
    """The digest of each 64 KiB sector of a card's whole EEPROM (its state file holds the chip's bytes)."""
    with open(state_file(h, card, "eeprom"), "rb") as f:
        data = f.read()
    if len(data) != 0x200000:
        raise SystemExit("%s: %d bytes, not a 2 MiB EEPROM" % (state_file(h, card, "eeprom"), len(data)))
    return [hashlib.sha256(data[o:o + SECTOR]).hexdigest()[:32] for o in range(0, len(data), SECTOR)]


def take_snapshot(work, bindir):
    """{"<host> <address>": sector digests} of every card."""
    fleet = load(work)
    return dict(("%s %s" % (name, c["address"]), eeprom_digests(h, c))
                for name, h in sorted(fleet["hosts"].items()) for c in h["cards"])


def snapshot(args):
    """Every card's whole EEPROM, as the digests of its sectors."""
    with open(args.out, "w") as f:
        json.dump(take_snapshot(args.work, args.bin), f, indent=0, sort_keys=True)


def differences(before, now):
    """"<host> <address> (sectors 0x..., ...)" for each card whose EEPROM differs from the snapshot."""
    out = []
    for k in sorted(before):
        if before[k] != now.get(k):
            secs = [i for i, d in enumerate(before[k]) if i >= len(now.get(k, [])) or now[k][i] != d]
            out.append("%s (sectors %s)" % (k, ", ".join("0x%x" % (i * SECTOR) for i in secs)))
    return out


def firmware_after_power(bindir, machine):
    """Power-cycles the machine and returns {address: (version, from FWL2?)} from kivsim firmware."""
    run([os.path.join(bindir, "kivsim"), "power", machine])
    text = run([os.path.join(bindir, "kivsim"), "firmware", machine])
    out = {}
    cur = None
    for line in text.splitlines():
        m = re.match(r"^(\S+:\S+\.\d) ", line)
        if m:
            cur = "0000:" + m.group(1) if m.group(1).count(":") == 1 else m.group(1)
            continue
        m = re.match(r"^\s+running\s+VXFW (.*?) \(type \d\), from (.*)$", line)
        if m and cur:
            out[cur] = (m.group(1), m.group(2))
    return out


def read_report(path):
    with open(path) as f:
        doc = json.load(f)
    with open(path[:-5] + ".csv", newline="") as f:
        rows = list(csv.DictReader(f))
    # The CSV quotes a cell that would start a formula.
    cell = lambda v: "'" + v if v[:1] in ("=", "+", "-", "@") else v
    as_text = [dict((k, cell(v)) for k, v in dict(r, power_cycle_pending="true" if r["power_cycle_pending"]
                                                  else "false").items()) for r in doc["cards"]]
    if [dict(r) for r in rows] != as_text:
        raise SystemExit("%s and its CSV differ" % path)
    return doc


def host_files(work):
    """{path: (type, size, mode, mtime, digest)} of every file and directory the hosts have outside their
    simulated machines (the firmware directories, the backups)."""
    out = {}
    roots = [os.path.join(work, "hosts"), os.path.join(work, "backup")]
    for root in roots:
        for d, dirs, files in os.walk(root):
            dirs[:] = sorted(x for x in dirs if not (d == os.path.join(work, "hosts", os.path.basename(d)) and
                                                     x == "machine"))
            for n in sorted(dirs) + sorted(files):
                p = os.path.join(d, n)
                st = os.lstat(p)
                digest = ""
                if os.path.isfile(p) and not os.path.islink(p):
                    with open(p, "rb") as f:
                        digest = hashlib.sha256(f.read()).hexdigest()[:16]
                out[os.path.relpath(p, work)] = "%o %d %d %s" % (st.st_mode, st.st_size, st.st_mtime_ns, digest)
    return out


def listing(args):
    """The hosts' files (host_files) as JSON."""
    with open(args.out, "w") as f:
        json.dump(host_files(os.path.abspath(args.work)), f, indent=0, sort_keys=True)


def check_listing(args):
    """No file or directory of any host was made, removed or changed since the listing --before."""
    with open(args.before) as f:
        before = json.load(f)
    now = host_files(os.path.abspath(args.work))
    diff = sorted(set(before) ^ set(now)) + sorted(k for k in before if k in now and before[k] != now[k])
    if diff:
        fail("the hosts' files changed: %s" % ", ".join(diff[:20]))
    print("-- no file of any host made, removed or changed (%d files and directories)" % len(now))


def fail(msg):
    print("test-fleet: FAILED: " + msg, file=sys.stderr)
    sys.exit(1)


def check_rollout(args):
    """(a): every healthy card runs the new firmware from FWL2 after a power cycle; every faulty card is in the
    report with nicflash's message; the report has a row for every card."""
    fleet = load(args.work)
    doc = read_report(args.report)
    rows = dict(((r["host"], r["address"]), r) for r in doc["cards"])
    healthy = bad = 0
    for name, h in sorted(fleet["hosts"].items()):
        if not h["cards"]:
            r = rows.get((name, ""))
            if not r or r["result"] != "no_cards":
                fail("%s has no cards but its report row is %s" % (name, r))
            continue
        fw = firmware_after_power(args.bin, h["machine"])
        k2_refused = h["bundle"] != fleet["bundle"]
        for c in h["cards"]:
            r = rows.get((name, c["address"]))
            if r is None:
                fail("%s %s is not in the report" % (name, c["address"]))
            faulty = c["fault"] or (k2_refused and c["model"].endswith("K2"))
            ver, where = fw.get(c["address"], (None, None))
            if faulty:
                bad += 1
                if r["result"] not in ("failed", "refused") or not r["message"]:
                    fail("%s %s is faulty, yet its report row is %s" % (name, c["address"], r))
                # new_version: what the card's FWL2 area holds (what it runs from there after the power cycle),
                # empty when it holds no valid bundle.
                holds = ver if where and "FWL2" in where else ""
                if r["new_version"] != holds:
                    fail("%s %s: new_version %r, but its FWL2 area holds %r" % (name, c["address"], r["new_version"],
                                                                            holds))
                if ver == NEW_VERSION:
                    fail("%s %s is faulty, yet runs %s" % (name, c["address"], ver))
                continue
            healthy += 1
            if ver != NEW_VERSION or "FWL2" not in where:
                fail("%s %s runs %s from %s, not %s from FWL2" % (name, c["address"], ver, where, NEW_VERSION))
            if r["result"] not in ("programmed", "skipped") or r["new_version"] != NEW_VERSION:
                fail("%s %s: report row %s" % (name, c["address"], r))
    print("-- %d healthy cards run %s from FWL2 after a power cycle; %d faulty cards in the report:" %
          (healthy, NEW_VERSION, bad))
    for r in doc["cards"]:
        if r["result"] in ("failed", "refused"):
            print("   %s %s %s: %s" % (r["host"], r["address"], r["result"], r["message"]))


def check_truthful(args):
    """The report tells what happened to each card, whatever the strategy: a card whose EEPROM changed since
    --before is reported programmed or failed, one reported programmed changed, one reported not_started is
    as it was; and at least one host was reached and one not (the rollout stopped)."""
    fleet = load(args.work)
    with open(args.before) as f:
        before = json.load(f)
    doc = read_report(args.report)
    rows = dict(((r["host"], r["address"]), r) for r in doc["cards"])
    now = take_snapshot(args.work, args.bin)
    seen = {}
    for name, h in sorted(fleet["hosts"].items()):
        for c in h["cards"]:
            key = "%s %s" % (name, c["address"])
            r = rows.get((name, c["address"]))
            if r is None and not h["no_header"]:
                fail("%s is not in the report" % key)
            result = r["result"] if r else "failed"
            changed = now[key] != before[key]
            seen[result] = seen.get(result, 0) + 1
            if changed and result not in ("programmed", "failed"):
                fail("%s was written, yet the report says %s" % (key, r))
            if result == "programmed" and not changed:
                fail("%s is reported programmed, yet its EEPROM is as it was" % key)
            if result == "not_started" and changed:
                fail("%s is reported not_started, yet it was written" % key)
    if not seen.get("programmed") or not seen.get("not_started"):
        fail("the rollout did not stop part way: %s" % seen)
    print("-- the report matches every EEPROM: %s" % ", ".join("%s %d" % kv for kv in sorted(seen.items())))


def check_stopped(args):
    """(b): hosts up to the failing batch were worked on, every later host's EEPROMs are as before."""
    fleet = load(args.work)
    with open(args.before) as f:
        before = json.load(f)
    doc = read_report(args.report)
    by_host = {}
    for r in doc["cards"]:
        by_host.setdefault(r["host"], []).append(r)
    names = sorted(fleet["hosts"])
    stop = names.index(args.stop_after)
    now = take_snapshot(args.work, args.bin)
    for n, name in enumerate(names):
        h = fleet["hosts"][name]
        for c in h["cards"]:
            key = "%s %s" % (name, c["address"])
            same = now[key] == before[key]
            if n > stop and not same:
                fail("%s was written although the rollout stopped after %s" % (key, args.stop_after))
            if n <= stop and same and not c["fault"]:
                fail("%s was not upgraded although its batch ran" % key)
        no_header_row(h, by_host.get(name, []))
        results = set(r["result"] for r in by_host.get(name, []))
        if n > stop and not h["no_header"] and results != {"not_started"}:
            fail("%s: report rows %s after the stop" % (name, by_host.get(name)))
    print("-- stopped after %s's batch: %d later hosts untouched (EEPROMs byte for byte), reported not_started "
          "(the host whose inventory failed: failed)" % (args.stop_after, len(names) - stop - 1))


def faulty_card(fleet, h, c):
    """A card the upgrade cannot program: its own fault, or a K2 given a bundle without K2 firmware."""
    return bool(c["fault"]) or (h["bundle"] != fleet["bundle"] and c["model"].endswith("K2"))


def check_small(args):
    """(s): every host of the small fleet was reached: each healthy card programmed (its EEPROM written, its
    row says a power cycle is pending), each faulty one in the report with nicflash's message."""
    fleet = load(args.work)
    with open(args.before) as f:
        before = json.load(f)
    now = take_snapshot(args.work, args.bin)
    rows = dict(((r["host"], r["address"]), r) for r in read_report(args.report)["cards"])
    names = args.hosts.split(",")
    for name in names:
        h = fleet["hosts"][name]
        for c in h["cards"]:
            key = "%s %s" % (name, c["address"])
            r = rows.get((name, c["address"]))
            if r is None:
                fail("%s is not in the report" % key)
            if faulty_card(fleet, h, c):
                if r["result"] not in ("failed", "refused") or not r["message"]:
                    fail("%s is faulty, yet its report row is %s" % (key, r))
                continue
            if now[key] == before[key] or r["result"] != "programmed" or r["power_cycle_pending"] is not True:
                fail("%s was not upgraded, its report row is %s" % (key, r))
            if not r["sn"] or r["new_version"] != NEW_VERSION or r["old_version"] != PREVIOUS_VERSION:
                fail("%s: report row %s" % (key, r))
    print("-- %s: every healthy card programmed (power cycle pending), the faulty one reported" % ", ".join(names))


def check_rollback_report(args):
    """(r), (e): every card of the rollback's report has its model, SN and versions; in check mode it would be
    restored or equals its backup; restored, its FWL2 area holds the previous bundle, and a power cycle is
    pending when the card runs another."""
    doc = read_report(args.report)
    check = doc["check_mode"] in (True, "True")
    n = 0
    for r in doc["cards"]:
        if not r["address"]:
            if r["result"] != "no_cards":
                fail("rollback report row %s" % r)
            continue
        n += 1
        if not (r["model"] and r["sn"] and r["old_version"]):
            fail("rollback report row without model, SN or version: %s" % r)
        if check:
            ok = (r["result"] == "would_restore" and r["message"]) or (
                r["result"] == "equal" and r["new_version"] == PREVIOUS_VERSION)
        else:
            ok = (r["result"] == "restored" and r["new_version"] == PREVIOUS_VERSION and
                  r["power_cycle_pending"] is (r["old_version"] != PREVIOUS_VERSION))
        if not ok:
            fail("rollback report row %s" % r)
    print("-- rollback%s report: %d cards, %s" % (" check" if check else "", n,
                                                 ", ".join("%s %d" % kv for kv in sorted(doc["totals"].items()))))


def no_header_row(h, rows):
    """The host whose inventory failed has one row, failed, with nicflash's message."""
    if not h["no_header"]:
        return
    if [(r["result"], "Cannot find fwl-hdr" in r["message"]) for r in rows] != [("failed", True)]:
        fail("the host whose inventory failed has the report rows %s" % rows)


def check_same(args):
    """(c), (d): no EEPROM byte differs from the snapshot; with --report, the host whose inventory failed
    is in it."""
    with open(args.before) as f:
        before = json.load(f)
    changed = differences(before, take_snapshot(args.work, args.bin))
    if changed:
        fail("EEPROMs changed: %s" % "; ".join(changed))
    print("-- no EEPROM byte changed on %d cards" % len(before))
    if args.report:
        rows = read_report(args.report)["cards"]
        for name, h in sorted(load(args.work)["hosts"].items()):
            no_header_row(h, [r for r in rows if r["host"] == name])


def check_rolled_back(args):
    """(e): every card's EEPROM equals the snapshot taken before the upgrade, byte for byte, and after a
    power cycle every card runs the previous bundle from FWL2 again."""
    fleet = load(args.work)
    with open(args.before) as f:
        before = json.load(f)
    changed = differences(before, take_snapshot(args.work, args.bin))
    if changed:
        fail("EEPROMs differ from before the upgrade: %s" % "; ".join(changed))
    for name, h in sorted(fleet["hosts"].items()):
        if h["cards"]:
            for addr, (ver, where) in sorted(firmware_after_power(args.bin, h["machine"]).items()):
                if ver != PREVIOUS_VERSION or "FWL2" not in where:
                    fail("%s %s runs %s from %s after the rollback" % (name, addr, ver, where))
    print("-- %d cards: every EEPROM byte as before the upgrade; after a power cycle all run %s from FWL2 "
          "again" % (len(before), PREVIOUS_VERSION))


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("make")
    p.add_argument("work")
    p.add_argument("--hosts", type=int, default=24)
    p.add_argument("--no-faults", action="store_true")
    p.add_argument("--bin", required=True)
    p.add_argument("--python", default="/usr/bin/python3")
    p.add_argument("--nicflash", help="the nicflash the hosts run (default: the one in --bin)")
    p.add_argument("--ssh-key", help="with --ssh-ports: the private key Ansible logs in with")
    p.add_argument("--ssh-ports", help="a file of ports, one per host: the hosts are reached over SSH")
    p.add_argument("--erase-ms", type=int, default=0,
                   help="real time each sector erase of the cards takes (eeprom_erase_ms; default 0)")
    p = sub.add_parser("sshd")
    p.add_argument("work")
    p.add_argument("--hosts", type=int, required=True)
    p.add_argument("--key", required=True)
    p = sub.add_parser("sshd-stop")
    p.add_argument("work")
    p = sub.add_parser("snapshot")
    p.add_argument("work")
    p.add_argument("out")
    p.add_argument("--bin", required=True)
    p = sub.add_parser("listing")
    p.add_argument("work")
    p.add_argument("out")
    p = sub.add_parser("check-listing")
    p.add_argument("work")
    p.add_argument("--before", required=True)
    for name in ("reset", "power"):
        p = sub.add_parser(name)
        p.add_argument("work")
        p.add_argument("--bin", required=True)
    for name in ("check-rollout", "check-truthful", "check-stopped", "check-same", "check-rolled-back", "check-small",
                 "check-rollback-report"):
        p = sub.add_parser(name)
        p.add_argument("work")
        p.add_argument("--bin", required=True)
        p.add_argument("--report")
        p.add_argument("--before")
        p.add_argument("--stop-after")
        p.add_argument("--hosts")
    a = ap.parse_args()
    {"make": make, "sshd": sshd, "sshd-stop": sshd_stop, "check-truthful": check_truthful, "snapshot": snapshot, "reset": reset, "power": power, "check-rollout": check_rollout, "check-stopped": check_stopped,
     "check-same": check_same, "check-rolled-back": check_rolled_back, "listing": listing, "check-small": check_small,
     "check-rollback-report": check_rollback_report,
     "check-listing": check_listing}[a.cmd](a)


if __name__ == "__main__":
    main()
