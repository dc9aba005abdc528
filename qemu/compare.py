#!/usr/bin/env python3
"""Host side of the machine test stage: unpacks what each boot of the emulated PC printed between its
markers and compares it, check by check, with lspci's view, with the shared-memory file as the host sees
it, with what the same programs print on a simulated machine without a card, and, for the cards that
kivsim qemu served to the guest, with what the same upgrade sequence prints and writes on the simulator.

    compare.py OUTDIR EXPECTDIR MODE...

OUTDIR/MODE/console.log is the serial console of one boot, OUTDIR/MODE/ivshmem.bin and .orig the shared
memory after and before it. EXPECTDIR holds NAME.out/.err/.status of the no-card runs on the simulator.
Writes OUTDIR/MODE/results/ and OUTDIR/MODE/report.txt; exit status 1 on any difference. The boots whose
kernel is locked down (iommu, lockdown, secureboot) are judged by check_locked_down."""
import base64
import io
import os
import re
import sys
import tarfile

LOCKDOWN_TEXT = "the kernel is locked down (integrity)"
# What a refusal under lockdown adds: the method that works, or without an IOMMU the remedy.
VFIO_WORKS_TEXT = "the vfio method reaches the cards"
NO_IOMMU_TEXT = "enable the IOMMU (intel_iommu=on"
LOCKED_DOWN_MODES = ("iommu", "lockdown", "secureboot")

HOST_PATTERN_LEN = 64
DEVMEM_TEXT = b"written by the guest through /dev/mem"
RESOURCE_TEXT = b"written by the guest through the resource file"


def hexlines(data):
    out = []
    for i in range(0, len(data), 16):
        out.append(" ".join("%02x" % b for b in data[i:i + 16]))
    return "\n".join(out) + "\n"


def functions(text, kivscan):
    """Function address -> list of dump lines, in order; None when the text is not a dump."""
    lines = text.splitlines()
    if kivscan:
        if not lines or not lines[0].startswith("method: "):
            return None
        lines = lines[1:]
    funcs = {}
    order = []
    cur = None
    for l in lines:
        if not l.strip():
            continue
        if re.match(r"^[0-9a-f]{2}:[0-9a-f]{2}\.[0-7] ", l):
            cur = l.split()[0]
            funcs[cur] = []
            order.append(cur)
        elif cur is not None and re.match(r"^[0-9a-f]{2,3}:( [0-9a-f]{2}){16}$", l):
            funcs[cur].append(l)
        else:
            return None
    return order, funcs


class Boot:
    def __init__(self, outdir, mode):
        self.mode = mode
        self.dir = os.path.join(outdir, mode)
        self.results = {}
        self.failures = []
        self.passed = 0
        self.bench = ""
        self.syscalls = ""
        self.verdicts = []  # (check, passed) in the order judged
        self.seconds = {}  # check -> seconds it took in the guest

    def unpack(self):
        try:
            console = open(os.path.join(self.dir, "console.log"), "rb").read().decode("latin-1")
        except OSError:
            return False
        m = re.search(r"==== KIV-RESULTS BEGIN[^\n]*\n(.*?)==== KIV-RESULTS END", console, re.S)
        if not m:
            return False
        data = base64.b64decode("".join(m.group(1).split()))
        self.console = console
        rdir = os.path.join(self.dir, "results")
        os.makedirs(rdir, exist_ok=True)
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as t:
            for member in t.getmembers():
                if not member.isfile():
                    continue
                name = os.path.basename(member.name)
                body = t.extractfile(member).read().decode("latin-1")
                self.results[name] = body
                with open(os.path.join(rdir, name), "w", encoding="latin-1") as f:
                    f.write(body)
        return True

    def timing(self):
        try:
            t0 = float(self.results["uptime-start"])
            t1 = float(self.results["uptime-end"])
            return " (kernel up in %.0fs, checks %.0fs)" % (t0, t1 - t0)
        except (KeyError, ValueError):
            return ""

    def get(self, name):
        if name + ".status" not in self.results:
            return None
        return (self.results.get(name + ".out", ""), self.results.get(name + ".err", ""),
                int(self.results[name + ".status"].strip() or -1))

    def ok(self, what):
        self.passed += 1
        self.verdicts.append((what, True))

    def fail(self, what, detail):
        self.failures.append("%s: %s" % (what, detail))
        self.verdicts.append((what, False))

    def checks_timed(self, console):
        # The guest notes the uptime at the start of each check; a check lasts until the next one starts.
        starts = [(float(t), n) for t, n in re.findall(r"kiv-guest: ([0-9.]+)s (\S+)", console)]
        try:
            starts.append((float(self.results["uptime-end"]), None))
        except (KeyError, ValueError):
            pass
        for (t, n), (t2, _) in zip(starts, starts[1:]):
            self.seconds[n] = t2 - t

    def print_checks(self):
        seen = set()
        for what, passed in self.verdicts:
            if (what, passed) in seen:
                continue
            seen.add((what, passed))
            t = self.seconds.get(what)
            print("machine: %s  %-24s %7s  %s" % (self.mode, what, "%.1fs" % t if t is not None else "host",
                                                 "ok" if passed else "FAILED"))

    def ran(self, name):
        r = self.get(name)
        if r is None:
            self.fail(name, "no result")
        return r

    def expect_run(self, name, out=None, err=None, status=0, err_re=None):
        r = self.ran(name)
        if r is None:
            return None
        o, e, s = r
        bad = []
        if s != status:
            bad.append("status %d, expected %d" % (s, status))
        if out is not None and o != out:
            bad.append("standard output differs:\n%s\n--- expected:\n%s" % (o, out))
        if err is not None and e != err:
            bad.append("standard error differs:\n%s\n--- expected:\n%s" % (e, err))
        if err_re is not None and not re.fullmatch(err_re, e, re.S):
            bad.append("standard error %r does not match %r" % (e, err_re))
        if bad:
            self.fail(name, "; ".join(bad))
        else:
            self.ok(name)
        return r

    def compare_dump(self, kname, lname, method, err=""):
        k = self.ran(kname)
        l = self.ran(lname)
        if k is None or l is None:
            return
        if k[2] != 0 or k[1] != err or l[2] != 0:
            self.fail(kname, "kivscan status %d, stderr %r; lspci status %d" % (k[2], k[1], l[2]))
            return
        if not k[0].startswith("method: %s\n" % method):
            self.fail(kname, "not the %s method: %r" % (method, k[0][:40]))
            return
        kf = functions(k[0], True)
        lf = functions(l[0], False)
        if kf is None or lf is None:
            self.fail(kname, "output is not a dump (see results/%s.out and %s.out)" % (kname, lname))
            return
        if not lf[0]:
            self.fail(kname, "lspci lists no function: nothing was compared (see results/%s.out)" % lname)
            return
        if kf[0] != lf[0]:
            self.fail(kname, "functions %s, lspci lists %s" % (kf[0], lf[0]))
            return
        for addr in lf[0]:
            kl, ll = kf[1][addr], lf[1][addr]
            if not ll:
                self.fail(kname, "lspci shows no configuration bytes of %s: nothing was compared" % addr)
                return
            if kl != ll:
                diff = next((i for i in range(min(len(kl), len(ll))) if kl[i] != ll[i]), min(len(kl), len(ll)))
                self.fail(kname, "%s differs from %s at line %d (%d lines, lspci %d)" %
                          (addr, lname, diff, len(kl), len(ll)))
                return
        self.ok(kname)


CARD_VENDOR_EXPECTED = 2
MACHINE_CARDS = ["0000:02:00.0", "0000:03:00.0"]


def card_names(guest):
    """Machine address -> the guest's, in both the long and the short form."""
    pairs = []
    for m, g in zip(MACHINE_CARDS, guest):
        pairs.append((m, g))
        pairs.append((m[5:], g[5:]))
    return pairs


def normalized(text):
    # Times the guest measures in real time, the simulator on its own clock.
    return re.sub(r"in \d+ms", "in Nms", text)


def guest_cards(b):
    """The guest's addresses of the two cards, or None (failed) when it sees another number."""
    guest = [l for l in b.results.get("cards", "").split() if l]
    if len(guest) != CARD_VENDOR_EXPECTED:
        b.fail("cards", "the guest sees %d Vorn cards (%s), expected 2" % (len(guest), guest))
        return None
    b.ok("cards")
    return guest


def check_sequence(b, outdir, guest, sequence="sequence", only=None, notes=None):
    """Each check of the card sequence prints what it printed on the simulator, with the guest's
    addresses. With only (step -> check), just those steps, each judged under the check's name; notes, a
    pattern of lines, must match at least one line of standard error, and those lines are left out of
    the comparison."""
    names = card_names(sorted(guest))
    ecards = os.path.join(outdir, "expected-cards")
    seq = [l.split()[0] for l in open(os.path.join(outdir, "initramfs", "cards", sequence)) if l.strip()]
    if only is not None:
        seq = [n for n in seq if n in only]
    for name in seq:
        check = "card-" + (only[name] if only else name)
        out, err, status = [open(os.path.join(ecards, name + s), encoding="latin-1").read()
                            for s in (".out", ".err", ".status")]
        for m, g in names:
            out, err = out.replace(m, g), err.replace(m, g)
        r = b.ran(check)
        if r is None:
            continue
        bad = []
        if r[2] != int(status):
            bad.append("status %d, on the simulator %s" % (r[2], status.strip()))
        if r[0] != out:
            bad.append("standard output differs from the simulator's:\n%s\n--- simulator:\n%s" % (r[0], out))
        got_err = r[1]
        if notes is not None:
            got_err, k = re.subn(notes, "", got_err, flags=re.M)
            if k == 0:
                bad.append("standard error has no line matching %r: %r" % (notes, r[1][-300:]))
        if normalized(got_err) != normalized(err):
            bad.append("standard error differs from the simulator's:\n%s\n--- simulator:\n%s" % (r[1], err))
        if bad:
            b.fail(check, "; ".join(bad))
        else:
            b.ok(check)


def good(b, name, text=None, status=0):
    r = b.ran(name)
    if r is None:
        return
    if r[2] != status or (text is not None and text not in r[0] + r[1]):
        b.fail(name, "status %d: %r" % (r[2], (r[0] + r[1])[-400:]))
    else:
        b.ok(name)


def check_nicdbgd(b):
    """nicdbgd in the guest, the debugger on the host."""
    r = b.ran("card-nicdbgd")
    try:
        # GDB writes what the server's monitor answers on its standard error.
        gdb_out = open(os.path.join(b.dir, "gdb.out"), encoding="latin-1").read() + \
            open(os.path.join(b.dir, "gdb.err"), encoding="latin-1").read()
        gdb_status = open(os.path.join(b.dir, "gdb.status")).read().strip()
    except OSError:
        gdb_out, gdb_status = "", "none"
    if r is not None:
        if r[2] != 0 or "Listening on 0.0.0.0:3000" not in r[1]:
            b.fail("card-nicdbgd", "status %d: %r" % (r[2], r[1][-300:]))
        elif gdb_status != "0" or "0x11223344" not in gdb_out or "TQ generation" not in gdb_out:
            b.fail("card-nicdbgd", "gdb-multiarch status %s: %r" % (gdb_status, gdb_out[-400:]))
        else:
            b.ok("card-nicdbgd")


def check_host(b, outdir, power_name="power.out", ref="reference/m"):
    """On the host afterwards: the power cycle boots what the guest wrote, and each card's EEPROM holds
    what the same sequence wrote on the simulator (ref), byte for byte."""
    try:
        power = open(os.path.join(b.dir, "power.out")).read()
    except OSError:
        power = ""
    want = open(os.path.join(outdir, "expected-cards", power_name)).read()
    if power != want:
        b.fail("host-power", "kivsim power shows:\n%s\n--- expected:\n%s" % (power, want))
    else:
        b.ok("host-power")
    for m in MACHINE_CARDS:
        f = "state/card-%s-eeprom.bin" % m[5:].replace(":", "-")
        try:
            got = open(os.path.join(b.dir, "cards", f), "rb").read()
            want = open(os.path.join(outdir, ref, f), "rb").read()
        except OSError as e:
            b.fail("host-eeprom", str(e))
            continue
        if got != want:
            diff = [hex(i) for i in range(min(len(got), len(want))) if got[i] != want[i]][:8]
            b.fail("host-eeprom", "%s differs from the simulator's at %s (sizes %d, %d)" %
                   (f, diff, len(got), len(want)))
        else:
            b.ok("host-eeprom")


def check_cards(b, outdir, expectdir):
    guest = guest_cards(b)
    if guest is None:
        return
    check_sequence(b, outdir, guest)
    good(b, "card-memsweep", "total errors = 0")
    good(b, "card-ramcheck")
    good(b, "card-mmiorate")
    exp = [open(os.path.join(expectdir, "linkfix" + s), encoding="latin-1").read() for s in (".out", ".err", ".status")]
    b.expect_run("card-linkfix-check", out=exp[0], err=exp[1], status=int(exp[2]))
    if b.mode == "relaxed":
        for m in ("iocf8", "mm"):
            good(b, "card-query-" + m, "5.0.2")
            good(b, "card-verify-" + m)
            good(b, "card-memsweep-" + m, "total errors = 0")

    check_nicdbgd(b)
    check_host(b, outdir)

    r = b.get("card-bench")
    if r is not None and r[2] == 0:
        b.bench = " ".join(r[0].split("\n")).strip()


def syscall_counts(text):
    """System call -> calls, from the table of strace -c ("total" included); None when there is none."""
    counts = {}
    for line in text.splitlines():
        f = line.split()
        if len(f) >= 5 and re.fullmatch(r"[0-9.]+", f[0]) and f[3].isdigit():
            counts[f[-1]] = int(f[3])
    return counts if "total" in counts else None


def syscall_cost(b):
    """The port-I/O method's system calls for a whole -xxxx dump, at most twice lspci's."""
    tables = {}
    for name in ("syscalls-iocf8", "syscalls-conf1"):
        r = b.ran(name)
        if r is None:
            return
        counts = syscall_counts(b.results.get(name + ".txt", ""))
        if r[2] != 0 or counts is None:
            b.fail(name, "status %d, no count of system calls: %r" % (r[2], (r[1] + b.results.get(name + ".txt", ""))[-400:]))
            return
        tables[name] = counts
    k, l = tables["syscalls-iocf8"], tables["syscalls-conf1"]
    ratio = k["total"] / max(l["total"], 1)
    b.syscalls = ("kivscan -m iocf8 -xxxx %d (flock %d, sched_yield %d), lspci -A intel-conf1 -nxxxx %d: "
                  "ratio %.2f" % (k["total"], k.get("flock", 0), k.get("sched_yield", 0), l["total"], ratio))
    if ratio > 2:
        b.fail("syscalls-iocf8", "more than twice lspci's system calls: " + b.syscalls)
    else:
        b.ok("syscalls-iocf8")


def eeprom_areas(text):
    """Card address -> the offset of its FWL2 area, from kivsim eeprom."""
    areas, card = {}, None
    for line in text.splitlines():
        m = re.match(r"^([0-9a-f]{2}:[0-9a-f]{2}\.[0-7]) EEPROM:", line)
        if m:
            card = m.group(1)
        m = re.match(r"^\s+fwl2_offset\s+(0x[0-9a-f]+)$", line)
        if m and card:
            areas[card] = int(m.group(1), 16)
    return areas


def check_fwl2(b, outdir, ref):
    """Each card's FWL2 area holds, byte for byte, the bundle that the same upgrade wrote on the simulator
    (ref), which is not what the card held before."""
    try:
        areas = eeprom_areas(open(os.path.join(b.dir, "eeprom.out")).read())
    except OSError:
        areas = {}
    for m in MACHINE_CARDS:
        if m[5:] not in areas:
            b.fail("host-fwl2", "kivsim eeprom gives no FWL2 area of %s" % m)
            continue
        at = areas[m[5:]]
        f = "state/card-%s-eeprom.bin" % m[5:].replace(":", "-")
        try:
            got = open(os.path.join(b.dir, "cards", f), "rb").read()[at:]
            want = open(os.path.join(outdir, ref, f), "rb").read()[at:]
            before = open(os.path.join(outdir, "reference-untouched", f), "rb").read()[at:]
        except OSError as e:
            b.fail("host-fwl2", str(e))
            continue
        if want == before:
            b.fail("host-fwl2", "the simulator's upgrade left the FWL2 area of %s as it was: nothing compared" % m)
        elif got != want:
            diff = [hex(at + i) for i in range(min(len(got), len(want))) if got[i] != want[i]][:8]
            b.fail("host-fwl2", "the FWL2 area of %s differs from the simulator's at %s" % (m, diff))
        else:
            b.ok("host-fwl2")


def check_locked_down(b, outdir, expectdir):
    """The boots whose kernel is locked down. iommu: lockdown=integrity with QEMU's IOMMU; the vfio modules
    load, vfio-pci takes each card and gives it back, and the whole card sequence, the diagnostics and
    nicdbgd run with no method named, as on the simulator. lockdown: no IOMMU; every program refuses,
    naming lockdown, and no EEPROM byte changes. secureboot: UEFI Secure Boot locks the kernel down
    itself; the sequence through its first verify runs as in the iommu boot."""
    mode = b.mode
    iommu = mode in ("iommu", "secureboot")
    lock = b.results.get("lockdown", "")
    if "[integrity]" in lock.split():
        b.ok("lockdown")
    else:
        b.fail("lockdown", "/sys/kernel/security/lockdown reads %r, expected [integrity]" % lock.strip())
    dmesg = b.results.get("dmesg.txt", "")
    cmdline = b.results.get("cmdline", "").split()
    if mode == "secureboot":
        # Locked down by the firmware's Secure Boot, not by the command line.
        if "secureboot: Secure boot enabled" in dmesg and \
                "Kernel is locked down from EFI Secure Boot" in dmesg and \
                not any(a.startswith("lockdown=") for a in cmdline):
            b.ok("secure-boot")
        else:
            b.fail("secure-boot", "the kernel does not log \"Secure boot enabled\" and its lockdown, or was "
                   "told lockdown= (command line %s)" % " ".join(cmdline))
    guest = guest_cards(b)
    groups = dict(l.split() for l in b.results.get("groups", "").splitlines() if len(l.split()) == 2)
    if iommu:
        if "DMAR: IOMMU enabled" not in dmesg:
            b.fail("iommu", "the kernel does not log \"DMAR: IOMMU enabled\"")
        elif guest and all(groups.get(c, "none") != "none" for c in guest):
            b.ok("iommu")
        else:
            b.fail("iommu", "a card has no IOMMU group: %r" % groups)
        mods = [l.split() for l in b.results.get("modules", "").splitlines() if l.strip()]
        order = open(os.path.join(outdir, "initramfs", "lib", "vfio", "order")).read().split()
        if [m[0] for m in mods] == order and all(m[1:] == ["0"] for m in mods):
            b.ok("vfio-modules")
        else:
            b.fail("vfio-modules", "insmod %r: %r" % (mods, b.results.get("modules.err", "")[-300:]))
        # The kernel's own binding, by driver_override and drivers_probe, and its giving back.
        bind = b.results.get("bind", "")
        for c in guest or []:
            want = "%s bound vfio-pci /dev/vfio/%s present\n%s unbound none override (null)\n" % (
                c, groups.get(c), c)
            if want in bind:
                b.ok("vfio-bind")
            else:
                b.fail("vfio-bind", "%s: %r, expected %r" % (c, bind, want))
    else:
        if "DMAR" in dmesg and "IOMMU enabled" in dmesg:
            b.fail("no-iommu", "the kernel enabled an IOMMU")
        elif guest and all(groups.get(c) == "none" for c in guest):
            b.ok("no-iommu")
        else:
            b.fail("no-iommu", "a card has an IOMMU group: %r" % groups)

    # Configuration space through the kernel's files, which lockdown leaves readable; the bus scan of the
    # vfio method, chosen by itself, reads them too.
    b.compare_dump("sysfs-xxxx", "lspci-xxxx", "sysfs")
    b.compare_dump("kivscan-xxxx", "lspci-xxxx", "vfio")

    def refused(name, *texts):
        r = b.ran(name)
        if r is None:
            return
        missing = [t for t in texts if t not in r[1]]
        if r[2] == 0 or r[2] == 124 or missing:
            b.fail(name, "status %d, does not say %r: %r" % (r[2], missing, (r[0] + r[1])[-300:]))
        else:
            b.ok(name)

    if guest is None:
        return
    after = b.results.get("drivers-after", "")
    if iommu:
        good(b, "verbose-kivscan", "kiv: vfio: " + LOCKDOWN_TEXT)
        refused("refuse-kivscan-iocf8", LOCKDOWN_TEXT, VFIO_WORKS_TEXT)
        refused("refuse-query-sysfs", LOCKDOWN_TEXT, VFIO_WORKS_TEXT)
        check_sequence(b, outdir, guest, "sequence" if mode == "iommu" else "sequence-short")
        if mode == "iommu":
            good(b, "card-memsweep", "total errors = 0")
            good(b, "card-ramcheck")
            good(b, "card-mmiorate")
            check_nicdbgd(b)
            # Killed while it held the cards, nicdbgd left them bound; the next program gave them back
            # first, and printed what a query prints at the end of the sequence.
            killed = b.results.get("drivers-killed", "")
            if "Listening" in b.results.get("killed-nicdbgd.err", "") and " vfio-pci " in killed:
                b.ok("killed-bound")
            else:
                b.fail("killed-bound", "after nicdbgd was killed: %r (it printed %r)" %
                       (killed, b.results.get("killed-nicdbgd.err", "")[-300:]))
            check_sequence(b, outdir, guest, "sequence", only={"query-after": "query-killed"},
                           notes=r"^kiv: [0-9a-f:.]+: a run \(process \d+\) ended without giving the card back "
                           r"from vfio-pci: giving it back to no driver first\n")
        # Every program gave the cards back as it found them, driverless.
        want = "".join("%s none override (null)\n" % c for c in guest)
        if after == want:
            b.ok("given-back")
        else:
            b.fail("given-back", "drivers afterwards %r, expected %r" % (after, want))
        if mode == "iommu":
            check_host(b, outdir)
            check_fwl2(b, outdir, "reference/m")
        else:
            check_host(b, outdir, "power-short.out", "reference-short")
            check_fwl2(b, outdir, "reference-short")
        return

    # No IOMMU: each program refuses, names lockdown and the remedy, and fails.
    seq = [l.split()[0] for l in open(os.path.join(outdir, "initramfs", "cards", "sequence")) if l.strip()]
    names = (["refuse-kivscan-iocf8", "refuse-kivscan-mm"] + ["card-" + n for n in seq] +
             ["refuse-query-" + m for m in ("sysfs", "iocf8", "mm")] +
             ["refuse-" + p for p in ("memsweep", "ramcheck", "mmiorate", "nicdbgd")])
    for name in names:
        refused(name, LOCKDOWN_TEXT, NO_IOMMU_TEXT)
    exp = [open(os.path.join(expectdir, "linkfix" + s), encoding="latin-1").read() for s in (".out", ".err", ".status")]
    b.expect_run("linkfix", out=exp[0], err=exp[1], status=int(exp[2]))
    # Nothing was bound, nothing was written.
    want = "".join("%s none override (null)\n" % c for c in guest)
    if after == want:
        b.ok("left-alone")
    else:
        b.fail("left-alone", "drivers afterwards %r, expected %r" % (after, want))
    check_host(b, outdir, "power-untouched.out", "reference-untouched")


def check_open(b, outdir, expectdir):
    """The strict and relaxed boots: every method against lspci, the physical mappings, the stand-in
    card, the programs without a card, and the cards."""
    mode = b.mode
    for x in ("x", "xxx", "xxxx"):
        b.compare_dump("sysfs-" + x, "lspci-" + x, "sysfs")
    for x in ("x", "xxx"):
        b.compare_dump("iocf8-" + x, "lspci-" + x, "iocf8")
    b.compare_dump("iocf8-xxxx", "lspci-conf1-xxxx", "iocf8")

    refusal = (r"cannot map the window at 0xb0000000 \(256 MiB\) through /dev/mem: Operation not permitted; "
               r"the kernel keeps it for itself \(boot with iomem=relaxed\), or use the sysfs method "
               r"\(KIV_PCI=sysfs\)")
    if mode == "relaxed":
        # Chosen by its probe (no KIV_MM_BASE in the guest), then compared.
        b.compare_dump("mm-x", "lspci-x", "mm", err="kiv: Ignoring method: sysfs\nkiv: Choosing: mm\n")
        for x in ("xxx", "xxxx"):
            b.compare_dump("mm-" + x, "lspci-" + x, "mm")
    else:
        b.expect_run("mm-x", out="", status=1,
                     err_re=r"kiv: Ignoring method: sysfs\nkiv: mm: " + refusal +
                     r"\nkiv: Ignoring mm, probe failed\nkiv: Ignoring method: iocf8\n"
                     r"ERROR:kiv_pci\.cpp:\d+:KIV: No PCI access method available\n")

    # Shared memory, seen from both sides.
    orig = open(os.path.join(b.dir, "ivshmem.orig"), "rb").read()
    after = open(os.path.join(b.dir, "ivshmem.bin"), "rb").read()
    pattern = hexlines(orig[:HOST_PATTERN_LEN])
    b.expect_run("phys-devmem-read", out=pattern, err="")
    b.expect_run("phys-devmem-write", out="", err="")
    b.expect_run("phys-resource-read", out=pattern, err="")
    b.expect_run("phys-resource-write", out="", err="")
    b.expect_run("phys-resource-readback", out=hexlines(DEVMEM_TEXT), err="")
    want = bytearray(orig)
    want[0x1000:0x1000 + len(DEVMEM_TEXT)] = DEVMEM_TEXT
    want[0x2000:0x2000 + len(RESOURCE_TEXT)] = RESOURCE_TEXT
    if bytes(want) == after:
        b.ok("shared-file")
    else:
        diff = [i for i in range(min(len(want), len(after))) if want[i] != after[i]][:8]
        b.fail("shared-file", "the host's file differs from what the guest wrote at offsets %s (sizes %d, %d)"
               % ([hex(i) for i in diff], len(want), len(after)))

    # The stand-in card: no errors under either method.
    for name in ("card-memsweep-sysfs", "card-memsweep-iocf8"):
        r = b.ran(name)
        if r is None:
            continue
        if r[2] != 0 or r[1] != "" or "\nFinished: total errors = 0\n" not in r[0]:
            b.fail(name, "status %d, errors: %r" % (r[2], (r[0] + r[1])[-400:]))
        else:
            b.ok(name)

    # Without a card: as on the simulated machine, and linkfix names the q35 host bridge.
    for name in sorted(f[:-7] for f in os.listdir(expectdir) if f.endswith(".status")):
        exp = [open(os.path.join(expectdir, name + s), encoding="latin-1").read() for s in (".out", ".err", ".status")]
        b.expect_run("nocard-" + name, out=exp[0], err=exp[1], status=int(exp[2]))
    r = b.get("nocard-linkfix")
    if r and "(8086:29c0)" not in r[1]:
        b.fail("nocard-linkfix", "does not name the q35 host bridge 8086:29c0: %r" % r[1])
    if mode == "relaxed":
        exp = [open(os.path.join(expectdir, "linkfix" + s), encoding="latin-1").read() for s in (".out", ".err", ".status")]
        b.expect_run("linkfix-nosysfs", out=exp[0], err=exp[1], status=int(exp[2]))
    else:
        b.expect_run("linkfix-nosysfs", out="", status=1,
                     err_re=r"ERROR:linkfix\.cpp:\d+:no access to configuration space beyond 256 bytes: "
                     r"sysfs: no PCI directory in sysfs; mm: " + refusal + r"\n")

    syscall_cost(b)

    # The cards, served by kivsim qemu through QEMU's proxy device.
    check_cards(b, outdir, expectdir)


def main():
    outdir, expectdir, modes = sys.argv[1], sys.argv[2], sys.argv[3:]
    failed = False
    for mode in modes:
        b = Boot(outdir, mode)
        if not b.unpack():
            print("machine: %s boot: NO RESULTS (the guest printed none; see %s/console.log)" %
                  (mode, b.dir))
            failed = True
            continue
        if b.results.get("mode", "").strip() != mode:
            b.fail("mode", "the guest ran %r" % b.results.get("mode"))

        if mode in LOCKED_DOWN_MODES:
            check_locked_down(b, outdir, expectdir)
        else:
            check_open(b, outdir, expectdir)

        b.checks_timed(getattr(b, "console", ""))
        b.print_checks()
        report = os.path.join(b.dir, "report.txt")
        with open(report, "w") as f:
            f.write("%d checks as expected, %d failed\n" % (b.passed, len(b.failures)))
            for x in b.failures:
                f.write("FAILED " + x + "\n")
        if b.failures:
            failed = True
            print("machine: %s boot: %d checks as expected, %d FAILED%s:" %
                  (mode, b.passed, len(b.failures), b.timing()))
            for x in b.failures:
                print("  " + x.splitlines()[0][:300])
        else:
            print("machine: %s boot: %d checks, all as expected%s" % (mode, b.passed, b.timing()))
        if b.syscalls:
            print("machine: %s boot: system calls of a whole dump through the ports: %s" % (mode, b.syscalls))
        if b.bench:
            print("machine: %s boot: one forwarded access through the proxy (in the guest): %s" % (mode, b.bench))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
