#!/usr/bin/env python3
# Tests of the module kiv.nic.nic_firmware, run as Ansible runs it (the module file with its arguments in a
# JSON file), with a stand-in nicflash that answers from a scenario, and with the real nicflash on a
# simulated machine when --bin names the built programs. scripts/test-fleet runs it first.
#
#   test_nic_firmware.py [--bin DIR [--nicflash PROGRAM]] [unittest options]
import argparse
import hashlib
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE = os.path.join(HERE, "..", "collections", "ansible_collections", "kiv", "nic", "plugins", "modules",
                      "nic_firmware.py")
INFO_MODULE = os.path.join(os.path.dirname(MODULE), "nic_firmware_info.py")
BIN = None  # the built programs (kivsim, kivbundle), for the tests with the real nicflash
NICFLASH = None  # that nicflash (default: the one in BIN)

# The stand-in: answers each nicflash command line from the scenario in $FAKE_NICFLASH (a JSON file) and
# appends the command line to the scenario's log. --backup DIR writes a backup "new <address>" for each
# of the scenario's cards; the upgrade then prints its document, or kills itself ("upgrade": "kill").
FAKE = r'''#!PYTHON
import json, os, signal, sys
sc = json.load(open(os.environ["FAKE_NICFLASH"]))
argv = sys.argv[1:]
with open(sc["log"], "a") as f:
    f.write(json.dumps(argv) + "\n")
def answer(key):
    doc = sc.get(key)
    if doc is None:
        sys.stderr.write("nicflash stand-in: no answer for %s\n" % key)
        sys.exit(1)
    print(json.dumps(doc))
    sys.exit(sc.get(key + "_status", 0))
if "--query" in argv:
    answer("query")
if "--restore" in argv:
    old = argv[argv.index("--restore") + 1] == sc.get("old_dir")
    answer(("restore_dry_run" if "--dry-run" in argv else "restore") + ("_old" if old else ""))
if "--verify" in argv:
    answer("verify")
if "--backup" in argv:
    d = argv[argv.index("--backup") + 1]
    for c in sc["cards"]:
        with open(os.path.join(d, c["address"] + ".eeprom"), "w") as f:
            f.write("new " + c["address"])
    with open(os.path.join(d, "0000:09:00.0.eeprom.part"), "w") as f:
        f.write("half")
    if "--" not in argv:
        answer("backup")
    sys.stderr.write("Vorn device at 02:00.0:\nErasing sector 0x100000\n")
    if sc["upgrade"] == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    for c in sc["upgrade"]["cards"]:
        c["backup_file"] = os.path.join(d, c["address"] + ".eeprom")
    answer("upgrade")
answer("dry_run" if "--dry-run" in argv else "upgrade")
'''


def doc(operation, cards, result="ok"):
    return {"program": "nicflash", "version": "1.1.0 (test)", "schema": 1, "operation": operation,
            "cards": cards, "totals": {"cards": len(cards)}, "result": result}


class ModuleRun(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kiv-nic-module-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def module(self, args, check=False, diff=False, env=None, cwd=None, module=MODULE):
        """Runs the module; returns its result."""
        a = dict(args)
        a.update(_ansible_check_mode=check, _ansible_diff=diff, _ansible_tmpdir=self.dir,
                 _ansible_remote_tmp=self.dir, _ansible_keep_remote_files=False)
        with open(self.path("args.json"), "w") as f:
            json.dump({"ANSIBLE_MODULE_ARGS": a}, f)
        e = dict(os.environ)
        e.update(env or {})
        p = subprocess.run([sys.executable, module, self.path("args.json")], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True, env=e, cwd=cwd or self.dir)
        try:
            return json.loads(p.stdout)
        except ValueError:
            self.fail("module printed no result (status %d): %s %s" % (p.returncode, p.stdout, p.stderr))


class WithStandIn(ModuleRun):
    """The module's own decisions, with nicflash's answers given."""

    def scenario(self, **sc):
        sc.setdefault("log", self.path("log"))
        with open(self.path("scenario.json"), "w") as f:
            json.dump(sc, f)
        fake = self.path("nicflash")
        with open(fake, "w") as f:
            f.write(FAKE.replace("PYTHON", sys.executable))
        os.chmod(fake, 0o755)
        return {"FAKE_NICFLASH": self.path("scenario.json")}

    def commands(self):
        with open(self.path("log")) as f:
            return [json.loads(line) for line in f]

    def backups(self, d):
        """{file name: contents} of the backup directory; the names of what else it holds."""
        files, other = {}, []
        for n in sorted(os.listdir(d)):
            if os.path.isfile(os.path.join(d, n)):
                with open(os.path.join(d, n)) as f:
                    files[n] = f.read()
            else:
                other.append(n)
        return files, other

    def upgrade(self, results, older, states=None, killed=False):
        """An upgrade with backup_dir: the cards' results in nicflash's document (None: the card has no object
        in it), the addresses with an older backup, their FWL2 states before the run. Returns the module's
        result and the backup directory's files."""
        bk = self.path("backup")
        os.makedirs(bk)
        for a in older:
            with open(os.path.join(bk, a + ".eeprom"), "w") as f:
                f.write("old " + a)
        with open(self.path("v5.bin"), "w") as f:
            f.write("bundle")
        cards = [{"address": a} for a in sorted(results)]
        upgraded = [dict(c, result=results[c["address"]][0], sectors_erased=results[c["address"]][1])
                    for c in cards if results[c["address"]] is not None]
        query = doc("query", [{"address": a, "fwl2": {"state": s}, "result": "ok"}
                              for a, s in sorted((states or {}).items())])
        env = self.scenario(cards=cards, query=query, upgrade="kill" if killed else doc("upgrade", upgraded),
                            upgrade_status=1, verify=doc("verify", []))
        res = self.module({"bundle": self.path("v5.bin"), "backup_dir": bk, "nicflash": self.path("nicflash"),
                           "verify": False}, env=env)
        files, other = self.backups(bk)
        self.assertEqual(other, [], "the staging directory stays: %s" % res)
        return res, files

    def test_killed_nicflash_leaves_every_backup_it_took(self):
        res, files = self.upgrade({"0000:02:00.0": None, "0000:03:00.0": None}, ["0000:02:00.0"],
                                  {"0000:02:00.0": "valid", "0000:03:00.0": "valid"}, killed=True)
        self.assertEqual(files, {"0000:02:00.0.eeprom": "new 0000:02:00.0", "0000:03:00.0.eeprom": "new 0000:03:00.0"})
        self.assertTrue(res.get("failed"))
        self.assertEqual(res["msg"], "nicflash failed: Erasing sector 0x100000 (killed by signal 9)")
        self.assertEqual(sorted((b["address"], b["kept"]) for b in res["backups"]),
                         [("0000:02:00.0", "new"), ("0000:03:00.0", "new")])

    def test_which_backup_each_card_keeps(self):
        # (result, sectors erased) in nicflash's document; which backup the card keeps.
        cases = {
            "0000:02:00.0": (("programmed", 5), "new"),
            "0000:03:00.0": (("failed", 1), "new"),  # failed after its first erase
            "0000:04:00.0": (("failed", 0), "new"),  # its first erase never completed
            "0000:05:00.0": (None, "new"),  # no result at all
            "0000:06:00.0": (("skipped", 0), "old"),
            "0000:07:00.0": (("refused", 0), "old"),
            "0000:08:00.0": (("not_started", None), "old"),
        }
        res, files = self.upgrade(dict((a, r) for a, (r, _) in cases.items()), list(cases),
                                  dict((a, "valid") for a in cases))
        self.assertEqual(files, dict((a + ".eeprom", "%s %s" % (k, a)) for a, (_, k) in cases.items()))
        kept = dict((c["address"], c["backup_kept"]) for c in res["cards"])
        self.assertEqual(kept, dict((a, "new" if k == "new" else "previous") for a, (r, k) in cases.items() if r))

    def test_first_backup_is_kept_whatever_the_result(self):
        res, files = self.upgrade({"0000:02:00.0": ("refused", 0), "0000:03:00.0": ("skipped", 0)}, [])
        self.assertEqual(files, {"0000:02:00.0.eeprom": "new 0000:02:00.0", "0000:03:00.0.eeprom": "new 0000:03:00.0"})
        # The one query reads back the refused card's FWL2 area for its row; none before, with no backup to keep.
        self.assertEqual([c for c in self.commands() if "--query" in c],
                         [["--query", "--json", "--no-crc", "-s", "0000:02:00.0"]])

    def test_backup_of_a_half_written_area_does_not_replace_a_kept_one(self):
        # The FWL2 state before the run; whether the new backup replaces the kept one. "erased" is what
        # nicflash says of an area whose first sector is erased, whatever follows it.
        cases = {"0000:02:00.0": ("valid", True), "0000:03:00.0": ("invalid", False),
                 "0000:04:00.0": ("erased", False), "0000:05:00.0": (None, False)}
        res, files = self.upgrade(dict((a, ("failed", 1)) for a in cases), list(cases),
                                  dict((a, st) for a, (st, _) in cases.items() if st))
        for a, (st, replaced) in sorted(cases.items()):
            self.assertEqual(files.pop(a + ".eeprom"), ("new " if replaced else "old ") + a, st)
            if not replaced:
                (aside, text), = [(n, t) for n, t in files.items() if n.startswith(a)]
                self.assertRegex(aside, r"^%s\.eeprom\.\d{8}T\d{6}Z$" % a.replace(".", "\\."))
                self.assertEqual(text, "new " + a)
                files.pop(aside)
        self.assertEqual(files, {})
        self.assertEqual([(b["address"], b["kept"], "new_backup" in b) for b in res["backups"]],
                         [(a, "new" if r else "previous", not r) for a, (_, r) in sorted(cases.items())])

    def test_bundle_after_the_options(self):
        with open(self.path("-v5.bin"), "w") as f:
            f.write("bundle")
        card = {"address": "0000:02:00.0", "result": "equal"}
        env = self.scenario(cards=[], verify=doc("verify", [dict(card, result="different")]),
                            dry_run=doc("dry-run", [dict(card, result="checked", sectors_to_erase=3)]),
                            upgrade=doc("upgrade", [dict(card, result="programmed")]))
        for check in (True, False):
            res = self.module({"bundle": "-v5.bin", "nicflash": self.path("nicflash"), "verify": False},
                              check=check, env=env)
            self.assertFalse(res.get("failed"), res)
        for argv in self.commands():
            if "-v5.bin" in argv and "--verify" not in argv:
                self.assertEqual(argv[-2:], ["--", "-v5.bin"])

    def test_a_card_that_fails_its_verification_fails_the_task(self):
        # The upgrade itself succeeded on both cards; the verification after it finds the second different:
        # the task fails, naming that card, and each card carries its verification's result.
        with open(self.path("v5.bin"), "w") as f:
            f.write("bundle")
        a, b = "0000:02:00.0", "0000:03:00.0"
        for first_differs in (False, True):
            bad, good = (a, b) if first_differs else (b, a)
            results = {bad: "different", good: "equal"}
            env = self.scenario(
                cards=[], upgrade=doc("upgrade", [{"address": a, "result": "programmed"},
                                                  {"address": b, "result": "programmed"}]),
                dry_run=doc("dry-run", [{"address": a, "result": "checked"}, {"address": b, "result": "checked"}]),
                verify=doc("verify", [{"address": x, "result": results[x], "differing_bytes": 3 if x == bad else 0}
                                      for x in (a, b)], result="failed"),
                verify_status=1)
            res = self.module({"bundle": self.path("v5.bin"), "nicflash": self.path("nicflash")}, env=env)
            self.assertTrue(res.get("failed"), res)
            self.assertTrue(res["msg"].startswith("verification after the upgrade: "), res["msg"])
            self.assertIn(bad + ": different", res["msg"])
            self.assertNotIn(good, res["msg"])
            self.assertEqual([(c["address"], c.get("verify")) for c in res["cards"]],
                             [(a, results[a]), (b, results[b])])
            verify = [c for c in self.commands() if "--verify" in c][-1]
            self.assertEqual(verify[verify.index("-s") + 1], a + "," + b)

    def test_check_mode_of_restore_asks_nicflash(self):
        bk = self.path("backup")
        os.makedirs(bk)
        cards = [{"address": "0000:02:00.0", "backup_file": bk + "/0000:02:00.0.eeprom", "sectors_to_write": 3,
                  "sectors_equal": 13, "result": "would_restore"},
                 {"address": "0000:03:00.0", "backup_file": bk + "/0000:03:00.0.eeprom", "sectors_to_write": 0,
                  "sectors_equal": 16, "result": "equal"}]
        refused = {"address": "0000:04:00.0", "result": "refused", "message": "two backups match: a, b"}
        env = self.scenario(cards=[], restore_dry_run=doc("restore-dry-run", cards))
        res = self.module({"state": "restored", "backup_dir": bk, "nicflash": self.path("nicflash"),
                           "cards": ["0000:02:00.0", "0000:03:00.0"]}, check=True, diff=True, env=env)
        # nicflash chooses the backups; the query only describes the cards for the report.
        self.assertEqual(self.commands(), [["--restore", bk, "--json", "-s", "0000:02:00.0,0000:03:00.0",
                                            "--dry-run"],
                                           ["--query", "--json", "--no-crc", "-s", "0000:02:00.0,0000:03:00.0"]])
        self.assertFalse(res.get("failed"), res)
        self.assertIs(res["changed"], True)
        self.assertEqual([c["result"] for c in res["cards"]], ["would_restore", "equal"])
        self.assertEqual(res["diff"]["after"], "0000:02:00.0 FWL2 from %s/0000:02:00.0.eeprom (3 sectors)\n" % bk)

        env = self.scenario(cards=[], restore_dry_run=doc("restore-dry-run", cards + [refused], "failed"),
                            restore_dry_run_status=1)
        res = self.module({"state": "restored", "backup_dir": bk, "nicflash": self.path("nicflash")}, check=True,
                          env=env)
        self.assertTrue(res.get("failed"))
        self.assertEqual(res["msg"], "0000:04:00.0: refused: two backups match: a, b")

    def test_backups_taken_by_the_parallel_run_itself(self):
        bk = self.path("backup")
        with open(self.path("v5.bin"), "w") as f:
            f.write("bundle")
        cards = [{"address": "0000:02:00.0"}, {"address": "0000:03:00.0"}]
        env = self.scenario(cards=cards,
                            upgrade=doc("upgrade", [dict(c, result="programmed", sectors_erased=2) for c in cards]))
        res = self.module({"bundle": self.path("v5.bin"), "backup_dir": bk, "nicflash": self.path("nicflash"),
                           "verify": False, "jobs": 2}, env=env)
        self.assertFalse(res.get("failed"), res)
        (upgrade,) = self.commands()
        self.assertIn("--backup", upgrade)
        self.assertEqual(upgrade[upgrade.index("--jobs") + 1], "2")
        self.assertEqual(sorted(os.listdir(bk)), ["0000:02:00.0.eeprom", "0000:03:00.0.eeprom"])
        # A backup that fails programs no card: the one run reports it, and the backups it took are kept.
        shutil.rmtree(bk)
        n = len(self.commands())
        # nicflash's rows name the bundle's version; the query after the run tells what the EEPROMs hold.
        held = {"address": "0000:02:00.0", "fwl2": {"state": "valid", "firmware": {"version": "4.9.3"}}}
        env = self.scenario(cards=cards, upgrade=doc("upgrade", [dict(cards[0], result="not_started", new_version="5.0.2"),
                                                               dict(cards[1], result="failed", message="unreadable",
                                                                    new_version="5.0.2")],
                                                     "failed"), upgrade_status=1, query=doc("query", [held]))
        res = self.module({"bundle": self.path("v5.bin"), "backup_dir": bk, "nicflash": self.path("nicflash"),
                           "verify": False, "jobs": 2}, env=env)
        self.assertTrue(res.get("failed"))
        # One summary: the card, its result, what its FWL2 area holds now (read again: here unreadable), the
        # reason and the next step; the cards not started are counted.
        self.assertEqual(res["msg"], "0000:03:00.0: failed (FWL2 area: unreadable): unreadable; next: run the upgrade "
                         "again, or restore %s/0000:03:00.0.eeprom (rollback.yml); 1 cards not started" % bk)
        self.assertEqual(len(self.commands()), n + 2)
        self.assertEqual(self.commands()[-1], ["--query", "--json", "--no-crc", "-s", "0000:02:00.0,0000:03:00.0"])
        self.assertEqual([(c["new_version"], c.get("fwl2_state")) for c in res["cards"]],
                         [("4.9.3", "valid"), ("", "unreadable")])
        self.assertEqual(sorted(os.listdir(bk)), ["0000:02:00.0.eeprom", "0000:03:00.0.eeprom"])

    def test_bundle_sent_from_the_controller(self):
        # What the action plugin leaves for the module: first no copy (cache_only), then, when the module asks
        # for it, the copy in Ansible's temporary directory; always the controller's SHA-256.
        sent = self.path("tmp-bundle")
        with open(sent, "w") as f:
            f.write("bundle 5.0.2")
        sha = hashlib.sha256(b"bundle 5.0.2").hexdigest()
        cache = self.path("host", "bundles")
        dest = os.path.join(cache, sha)
        card = {"address": "0000:02:00.0", "old_version": "4.9.3", "new_version": "5.0.2"}
        env = self.scenario(cards=[], dry_run=doc("dry-run", [dict(card, result="checked", sectors_to_erase=0)]),
                            upgrade=doc("upgrade", [dict(card, result="skipped")]))
        probe = {"src": "/srv/vorn-5.0.2.bin", "cache_only": True, "bundle_cache": cache, "bundle_sha256": sha,
                 "nicflash": self.path("nicflash"), "verify": False}
        args = dict(probe, cache_only=False, transferred=sent)
        # Check mode keeps nothing, makes no cache: nicflash reads the copy in the temporary directory.
        for check in (True, False):
            res = self.module(probe, check=check, env=env)
            self.assertEqual((res.get("need_bundle"), res.get("changed"), res.get("failed")), (True, False, None), res)
        self.assertFalse(os.path.exists(self.path("host")), "check mode or a probe made the cache")
        res = self.module(args, check=True, env=env)
        self.assertFalse(res.get("failed"), res)
        self.assertEqual(res["bundle_copy"], {"dest": dest, "sha256": sha, "result": "would_copy"})
        self.assertIs(res["changed"], True)
        self.assertEqual(res["cards"][0]["result"], "equal")
        self.assertEqual(self.commands()[-1][-2:], ["--", sent])
        self.assertIn(["--sha256", sha], [self.commands()[-1][i:i + 2] for i in range(len(self.commands()[-1]))])
        self.assertFalse(os.path.exists(self.path("host")), "check mode made the cache")
        # The real run keeps it in a cache only its owner may write; the next one finds it there and needs no copy.
        res = self.module(args, env=env)
        self.assertFalse(res.get("failed"), res)
        self.assertEqual(res["bundle_copy"], {"dest": dest, "sha256": sha, "result": "copied"})
        self.assertIs(res["changed"], True)
        self.assertEqual(stat.S_IMODE(os.stat(cache).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(dest).st_mode), 0o600)
        for a in (probe, args):
            res = self.module(a, env=env)
            self.assertFalse(res.get("failed"), res)
            self.assertNotIn("need_bundle", res)
            self.assertEqual(res["bundle_copy"]["result"], "equal")
            self.assertIs(res["changed"], False)
            self.assertEqual(self.commands()[-1][-2:], ["--", dest])
        self.assertEqual(os.listdir(cache), [sha])
        # A damaged copy is refused before nicflash runs, and the kept bundle stays.
        os.unlink(dest)
        with open(sent, "w") as f:
            f.write("bundle 5.0.3")
        n = len(self.commands())
        res = self.module(args, env=env)
        self.assertTrue(res.get("failed"))
        self.assertIn("not %s of the controller's file" % sha, res["msg"])
        self.assertEqual(len(self.commands()), n)
        # A cached file whose bytes changed is not used: removed, and the bundle asked for again.
        with open(dest, "w") as f:
            f.write("bundle 6.6.6")
        res = self.module(probe, env=env)
        self.assertTrue(res.get("need_bundle"), res)
        self.assertFalse(os.path.exists(dest))
        self.assertEqual(len(self.commands()), n)

    def test_bundle_cache_that_another_user_could_change_is_refused(self):
        sha = hashlib.sha256(b"bundle 5.0.2").hexdigest()
        env = self.scenario(cards=[])
        other = self.path("other")
        os.makedirs(other)

        def group_writable(d):
            os.makedirs(d)
            os.chmod(d, 0o770)

        def link(d):
            os.symlink(other, d)

        def foreign(d):
            os.makedirs(d, 0o700)
            os.chown(d, 12345, 12345)

        def plain_file(d):
            with open(d, "w") as f:
                f.write("")
        cases = [(group_writable, "group or others may write it (mode 770)"), (link, "it is a symbolic link"),
                 (plain_file, "it is not a directory")]
        if os.geteuid() == 0:
            cases.append((foreign, "it is owned by uid 12345, not by root or this module's user (uid 0)"))
        for make, why in cases:
            d = self.path("cache-" + make.__name__)
            make(d)
            for check in (False, True):
                res = self.module({"src": "/srv/v5.bin", "cache_only": True, "bundle_cache": d, "bundle_sha256": sha,
                                   "nicflash": self.path("nicflash")}, check=check, env=env)
                self.assertTrue(res.get("failed"), (make.__name__, res))
                self.assertIn("bundle cache %s refused: %s" % (d, why), res["msg"])
        self.assertFalse(os.path.exists(self.path("log")), "nicflash ran")
        # A file of another user in the cache, under the bundle's name, is not taken: the bundle is sent again.
        if os.geteuid() == 0:
            d = self.path("cache")
            os.makedirs(d, 0o700)
            planted = os.path.join(d, sha)
            with open(planted, "w") as f:
                f.write("bundle 5.0.2")
            os.chown(planted, 12345, 12345)
            res = self.module({"src": "/srv/v5.bin", "cache_only": True, "bundle_cache": d, "bundle_sha256": sha,
                               "nicflash": self.path("nicflash")}, env=env)
            self.assertTrue(res.get("need_bundle"), res)
            self.assertFalse(os.path.exists(planted))

    def test_every_nicflash_run_checks_the_bundle_it_reads(self):
        # A bundle on the host: its SHA-256 read by the module goes to every run that reads it, so that a file
        # swapped after the check is refused by nicflash itself.
        with open(self.path("v5.bin"), "w") as f:
            f.write("bundle")
        sha = hashlib.sha256(b"bundle").hexdigest()
        card = {"address": "0000:02:00.0", "old_version": "4.9.3", "new_version": "5.0.2"}
        env = self.scenario(cards=[card], dry_run=doc("dry-run", [dict(card, result="checked", sectors_to_erase=1)]),
                            upgrade=doc("upgrade", [dict(card, result="programmed", sectors_erased=1)]),
                            verify=doc("verify", [dict(card, result="equal")]), query=doc("query", []))
        for check in (False, True):
            res = self.module({"bundle": self.path("v5.bin"), "backup_dir": self.path("bk"),
                               "nicflash": self.path("nicflash")}, check=check, env=env)
            self.assertFalse(res.get("failed"), res)
        readers = [c for c in self.commands() if self.path("v5.bin") in c]
        self.assertEqual(len(readers), 3, readers)  # the upgrade and its verify; check mode's comparison
        for c in readers:
            self.assertEqual(c[c.index("--sha256") + 1], sha, c)
        # An expected SHA-256 that is not one is refused before nicflash runs.
        n = len(self.commands())
        res = self.module({"bundle": self.path("v5.bin"), "bundle_sha256": "xyz", "nicflash": self.path("nicflash")},
                          env=env)
        self.assertIn("is not 64 hexadecimal digits", res["msg"])
        self.assertEqual(len(self.commands()), n)

    def test_rerun_backs_up_and_upgrades_only_the_cards_that_differ(self):
        # With backups kept already: nicflash compares first; the card equal to the bundle gets no new backup
        # and is left out of the upgrade; when every card is equal, no upgrade runs at all.
        bk = self.path("backup")
        os.makedirs(bk)
        for a in ("0000:02:00.0", "0000:03:00.0"):
            with open(os.path.join(bk, a + ".eeprom"), "w") as f:
                f.write("old " + a)
        with open(self.path("v5.bin"), "w") as f:
            f.write("bundle")
        a, b = {"address": "0000:02:00.0", "new_version": "5.0.2"}, {"address": "0000:03:00.0", "new_version": "5.0.2"}
        cases = [
            # sectors to erase per card; the cards nicflash upgrades (None: no upgrade run); results.
            ((0, 0), None, ["skipped", "skipped"]),
            ((0, 3), "0000:03:00.0", ["skipped", "programmed"]),
            ((2, 0), "0000:02:00.0", ["programmed", "skipped"]),
            ((1, 1), None, ["programmed", "programmed"]),
        ]
        for (ea, eb), upgraded, results in cases:
            if os.path.exists(self.path("log")):
                os.unlink(self.path("log"))
            ups = [dict(c, result="programmed", sectors_erased=2) for c, e in ((a, ea), (b, eb)) if e]
            env = self.scenario(cards=[c for c, e in ((a, ea), (b, eb)) if e],
                                dry_run=doc("dry-run", [dict(a, result="checked", sectors_to_erase=ea),
                                                        dict(b, result="checked", sectors_to_erase=eb)]),
                                query=doc("query", [dict(c, fwl2={"state": "valid"}) for c in (a, b)]),
                                upgrade=doc("upgrade", ups))
            res = self.module({"bundle": self.path("v5.bin"), "backup_dir": bk, "nicflash": self.path("nicflash"),
                               "verify": False}, env=env)
            self.assertFalse(res.get("failed"), res)
            self.assertEqual([c["result"] for c in res["cards"]], results, res)
            self.assertEqual(res["changed"], any((ea, eb)))
            runs = [c for c in self.commands() if "--dry-run" not in c and "--query" not in c]
            if ea == eb == 0:
                self.assertEqual(runs, [], "an upgrade ran with nothing to do")
                self.assertEqual(res["backups"], [])
            else:
                (up,) = runs
                self.assertIn("--backup", up)
                if upgraded:
                    self.assertEqual(up[up.index("-s") + 1], upgraded)
                else:
                    self.assertNotIn("-s", up)
            files, _ = self.backups(bk)
            for addr, e in (("0000:02:00.0", ea), ("0000:03:00.0", eb)):
                self.assertEqual(files[addr + ".eeprom"], ("new " if e else "old ") + addr)
            for addr in ("0000:02:00.0", "0000:03:00.0"):
                with open(os.path.join(bk, addr + ".eeprom"), "w") as f:
                    f.write("old " + addr)
        # A host without cards, its (empty) backup directory made by the first run: no upgrade runs again.
        empty = self.path("backup-empty")
        os.makedirs(empty)
        os.unlink(self.path("log"))
        env = self.scenario(cards=[], dry_run=doc("dry-run", []), upgrade=doc("upgrade", []))
        res = self.module({"bundle": self.path("v5.bin"), "backup_dir": empty, "nicflash": self.path("nicflash"),
                           "verify": False}, env=env)
        self.assertEqual((res.get("failed"), res["changed"], res["cards"], res["msg"]), (None, False, [], "no card"))
        self.assertEqual([c for c in self.commands() if "--dry-run" not in c], [])

    def test_restore_reads_the_old_shared_directory_for_cards_without_a_backup(self):
        bk, old = self.path("backup", "h01"), self.path("backup")
        os.makedirs(bk)
        for d, a in ((bk, "0000:02:00.0"), (old, "0000:03:00.0")):
            with open(os.path.join(d, a + ".eeprom"), "w") as f:
                f.write("backup")
        restored = {"address": "0000:02:00.0", "result": "restored", "sectors_written": 2,
                    "backup_file": bk + "/0000:02:00.0.eeprom"}
        none = {"address": "0000:03:00.0", "result": "refused", "message": "no backup of 0000:03:00.0 (SN X) in " + bk}
        from_old = {"address": "0000:03:00.0", "result": "restored", "sectors_written": 1,
                    "backup_file": old + "/0000:03:00.0.eeprom"}
        query = doc("query", [{"address": a, "model": "XB-CARD-K1", "identity": {"SN": "SN" + a[6]},
                               "running": {"version": "5.0.2"}, "fwl2": {"state": "valid", "firmware": {"version": v}},
                               "result": "ok"} for a, v in (("0000:02:00.0", "4.9.3"), ("0000:03:00.0", "5.0.2"))])
        env = self.scenario(cards=[], old_dir=old, restore=doc("restore", [restored, none], "failed"), restore_status=1,
                            restore_old=doc("restore", [from_old]), query=query)
        args = {"state": "restored", "backup_dir": bk, "old_backup_dir": old, "nicflash": self.path("nicflash")}
        res = self.module(args, env=env)
        self.assertFalse(res.get("failed"), res)
        self.assertEqual([c[:2] for c in self.commands()], [["--restore", bk], ["--restore", old], ["--query", "--json"]])
        self.assertEqual(self.commands()[1][2:], ["--json", "-s", "0000:03:00.0"])
        self.assertEqual([(c["result"], c["backup_file"], c["sn"], c["old_version"], c["new_version"],
                           c["power_cycle_pending"]) for c in res["cards"]],
                         [("restored", bk + "/0000:02:00.0.eeprom", "SN2", "5.0.2", "4.9.3", True),
                          ("restored", old + "/0000:03:00.0.eeprom", "SN3", "5.0.2", "5.0.2", False)])
        # Without the old directory the card without a backup fails the task.
        del args["old_backup_dir"]
        res = self.module(args, env=env)
        self.assertTrue(res.get("failed"))
        self.assertEqual(res["msg"], "0000:03:00.0: refused: " + none["message"])

    def test_info_returns_the_cards(self):
        cards = [{"address": "0000:02:00.0", "running": {"version": "4.9.3"}, "result": "ok",
                  "fwl2": {"state": "valid", "firmware": {"version": "5.0.2"}}},
                 {"address": "0000:03:00.0", "running": {"version": "5.0.2"}, "result": "ok",
                  "fwl2": {"state": "valid", "firmware": {"version": "5.0.2"}}},
                 {"address": "0000:04:00.0", "running": {"version": "5.0.2"}, "result": "ok", "fwl2": {"state": "erased"}}]
        env = self.scenario(cards=[], query=doc("query", cards))
        res = self.module({"crc": False, "nicflash": self.path("nicflash")}, check=True, env=env, module=INFO_MODULE)
        self.assertFalse(res.get("failed") or res["changed"], res)
        self.assertNotIn("ansible_facts", res)
        self.assertEqual([c["power_cycle_pending"] for c in res["cards"]], [True, False, False])
        self.assertEqual(self.commands(), [["--query", "--json", "--no-crc"]])
        bad = dict(cards[0], result="failed", message="Cannot find fwl-hdr, hdr_off=0x0")
        env = self.scenario(cards=[], query=doc("query", [bad], "failed"), query_status=1)
        res = self.module({"nicflash": self.path("nicflash")}, env=env, module=INFO_MODULE)
        self.assertTrue(res.get("failed"))
        self.assertEqual(res["msg"], "0000:02:00.0: failed: Cannot find fwl-hdr, hdr_off=0x0")
        # The upgrade module's state=query still sets the fact, and says it is deprecated.
        env = self.scenario(cards=[], query=doc("query", cards))
        res = self.module({"state": "query", "nicflash": self.path("nicflash")}, env=env)
        self.assertEqual(len(res["ansible_facts"]["kiv_nic_cards"]), 3)
        self.assertIn("nic_firmware_info", res["deprecations"][0]["msg"])


def digest_state(machine):
    """A digest of the machine's EEPROMs (their state files hold the chips' bytes)."""
    h = hashlib.sha256()
    for n in sorted(os.listdir(os.path.join(machine, "state"))):
        if not n.endswith("-eeprom.bin"):
            continue
        with open(os.path.join(machine, "state", n), "rb") as f:
            h.update(n.encode() + b"\0" + f.read())
    return h.hexdigest()


@unittest.skipUnless(BIN or "--bin" in sys.argv, "needs --bin")
class WithNicflash(ModuleRun):
    """The module with the real nicflash on a simulated machine with two cards whose FWL2 areas hold a bundle."""

    def run_bin(self, *argv, **kw):
        env = dict(os.environ, KIV_SIM=self.path("m"))
        prog = NICFLASH if argv[0] == "nicflash" else os.path.join(BIN, argv[0])
        return subprocess.run([prog] + list(argv[1:]), check=True, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, **kw).stdout

    def setUp(self):
        ModuleRun.setUp(self)
        self.run_bin("kivsim", "create", self.path("m"), "tq2")
        for v in ("4.9.3 (2010-09-14)", "5.0.2 (2011-06-20)"):
            name = v.split()[0]
            for t, m in ((0, "K1"), (1, "K2")):
                self.run_bin("kivbundle", "sample", "-o", self.path("%s-%s.fw" % (name, m)), "-t", str(t), "-V", v,
                             "-s", "0x20000", "--pc", "XB-CARD-10G-" + m)
            self.run_bin("kivbundle", "build", "-o", self.path("-%s.bin" % name), "-0",
                         self.path("%s-K1.fw" % name), "-1", self.path("%s-K2.fw" % name))
        self.run_bin("nicflash", "--", self.path("-4.9.3.bin"))
        self.run_bin("kivsim", "power", self.path("m"))
        self.env = {"KIV_SIM": self.path("m")}

    def test_upgrade_and_restore(self):
        before = digest_state(self.path("m"))
        nicflash = NICFLASH
        bk = self.path("backup")
        # A relative bundle path that starts with "-"; both cards at once, each saved first.
        args = {"bundle": "-5.0.2.bin", "backup_dir": bk, "nicflash": nicflash, "jobs": 2}
        res = self.module(args, check=True, env=self.env)
        self.assertEqual([c["result"] for c in res["cards"]], ["would_program", "would_program"], res)
        self.assertEqual(digest_state(self.path("m")), before, "check mode wrote")
        res = self.module(args, env=self.env)
        self.assertFalse(res.get("failed"), res)
        self.assertEqual([(c["result"], c["backup_kept"], c["power_cycle_pending"]) for c in res["cards"]],
                         [("programmed", "new", True), ("programmed", "new", True)])
        res = self.module(args, check=True, env=self.env)
        self.assertEqual([(c["result"], c["power_cycle_pending"]) for c in res["cards"]],
                         [("equal", True), ("equal", True)], res)

        args = {"state": "restored", "backup_dir": bk, "nicflash": nicflash}
        upgraded = digest_state(self.path("m"))
        res = self.module(args, check=True, env=self.env)
        self.assertFalse(res.get("failed"), res)
        self.assertEqual([c["result"] for c in res["cards"]], ["would_restore", "would_restore"])
        self.assertEqual(digest_state(self.path("m")), upgraded, "check mode wrote")
        res = self.module(args, env=self.env)
        self.assertEqual([c["result"] for c in res["cards"]], ["restored", "restored"], res)
        # The cards run 4.9.3 (the upgrade was not followed by a power cycle): nothing pending.
        self.assertEqual([(c["model"], c["sn"] != "", c["old_version"], c["new_version"], c["power_cycle_pending"])
                          for c in res["cards"]],
                         [(m, True, "4.9.3 (2010-09-14)", "4.9.3 (2010-09-14)", False)
                          for m in ("XB-CARD-K1", "XB-CARD-K2")])
        # Every byte as before the upgrade.
        self.assertEqual(digest_state(self.path("m")), before)
        res = self.module(args, check=True, env=self.env)
        self.assertEqual([c["result"] for c in res["cards"]], ["equal", "equal"], res)

    def test_history_rows_of_its_runs(self):
        # The upgrade of setUp left a row of its own, which is not the module's; another run's row is
        # written while the module runs (here: before it, with a later time).
        import sqlite3
        db = sqlite3.connect(self.path("m", "history.db"))
        db.execute("INSERT INTO writes (started, ended, state, operation, address, options, result, erase_started,"
                   " pid) VALUES ('9999-12-31T23:59:59Z', '9999-12-31T23:59:59Z', 'ended', 'upgrade',"
                   " '0000:09:00.0', '-- other.bin', 'programmed', 1, 1)")
        db.commit()
        db.close()
        bk = self.path("backup")
        args = {"bundle": self.path("-5.0.2.bin"), "backup_dir": bk, "nicflash": NICFLASH, "jobs": 2}
        res = self.module(args, env=self.env)
        self.assertFalse(res.get("failed"), res)
        rows = res["history"]
        self.assertEqual(sorted(r["address"] for r in rows), ["0000:02:00.0", "0000:03:00.0"], rows)
        upgrade = res["commands"][-2] if "--verify" in res["commands"][-1] else res["commands"][-1]
        for r in rows:
            self.assertEqual((r["state"], r["operation"], r["result"], r["erase_started"]),
                             ("ended", "upgrade", "programmed", True), r)
            self.assertEqual(r["version_after"], "5.0.2 (2011-06-20)")
            self.assertEqual(r["file"], self.path("-5.0.2.bin"))
            self.assertIsInstance(r["id"], int)
            self.assertIsInstance(r["pid"], int)
            self.assertEqual(r["options"].split(" -- ")[-1], self.path("-5.0.2.bin"))
            self.assertIn("--backup", r["options"])
            self.assertEqual(r["options"].split()[0], upgrade[1])
        info = self.module({"crc": False, "nicflash": NICFLASH}, env=self.env, module=INFO_MODULE)
        self.assertFalse(info.get("failed"), info)
        by_id = dict((r["address"], r["id"]) for r in rows)
        self.assertEqual([(c["address"], c["last_write"]["id"]) for c in info["cards"]], sorted(by_id.items()))

        # A second run writes nothing: its comparison finds both cards equal, so no nicflash run that may write
        # takes place and no row is its own; the last completed write stays the upgrade.
        again = self.module(args, env=self.env)
        self.assertFalse(again.get("failed"), again)
        self.assertEqual(again["history"], [], again)
        self.assertEqual([c["result"] for c in again["cards"]], ["skipped", "skipped"], again)
        # A --skip-equal run of nicflash itself writes a row per card that erased nothing: no write to count.
        self.run_bin("nicflash", "--skip-equal", "--", self.path("-5.0.2.bin"))
        info = self.module({"crc": False, "nicflash": NICFLASH}, env=self.env, module=INFO_MODULE)
        self.assertEqual([(c["address"], c["last_write"]["id"]) for c in info["cards"]], sorted(by_id.items()))

        res = self.module({"state": "restored", "backup_dir": bk, "nicflash": NICFLASH}, env=self.env)
        self.assertFalse(res.get("failed"), res)
        self.assertEqual([(r["operation"], r["result"]) for r in res["history"]],
                         [("restore", "restored"), ("restore", "restored")], res["history"])
        info = self.module({"crc": False, "nicflash": NICFLASH}, env=self.env, module=INFO_MODULE)
        self.assertEqual([c["last_write"]["operation"] for c in info["cards"]], ["restore", "restore"])


class ReportRows(unittest.TestCase):
    """The rollout report's rows, from hosts' results as the role leaves them."""

    def test_each_kind_of_host_gets_its_row(self):
        import importlib.util
        path = os.path.join(os.path.dirname(MODULE), "..", "filter", "report.py")
        found = importlib.util.spec_from_file_location("kiv_report", path)
        report = importlib.util.module_from_spec(found)
        found.loader.exec_module(report)

        def listed(addr, runs, holds):
            return {"address": addr, "model": "XB-CARD-K1", "identity": {"SN": "SN-" + addr},
                    "running": {"version": runs}, "fwl2": {"state": "valid", "firmware": {"version": holds}}}

        def card(result, old="4.9.3", new="5.0.2", **more):
            return dict({"address": "0000:02:00.0", "model": "XB-CARD-K1", "old_version": old, "new_version": new,
                         "result": result}, **more)

        inv = {"cards": [listed("0000:02:00.0", "4.9.3", "4.9.3")]}
        hostvars = {
            "programmed": {"nic_firmware_result": {"cards": [card("programmed", verify="equal")]},
                           "nic_firmware_inventory": inv},
            "current": {"nic_firmware_result": {"cards": [card("skipped", old="5.0.2")]}},
            "would": {"nic_firmware_result": {"cards": [card("would_program", sectors_to_erase=4)]}},
            # Refused: the area holds what it held, a bundle the card does not run yet.
            "refused": {"nic_firmware_result": {"cards": [card("refused", new="", message="no K2 image")]},
                        "nic_firmware_inventory": {"cards": [listed("0000:02:00.0", "4.9.3", "5.0.1")]}},
            "restored": {"nic_firmware_result": {"cards": [card("restored", old="5.0.2", new="4.9.3", sn="S1",
                                                                power_cycle_pending=True, sectors_written=3,
                                                                backup_file="/b/0000:02:00.0.eeprom")]}},
            "inventory-failed": {"nic_firmware_failure": "inventory failed, no card upgraded: no header"},
            "no-cards": {"nic_firmware_result": {"cards": [], "msg": "no card"}},
            "unreached-listed": {"nic_firmware_inventory": inv},
            "unreached": {},
            "lost-listed": {"nic_firmware_inventory": inv},
            "lost": {},
        }
        # Hosts that left the play: those without a result or failure of the role's were unreachable.
        rows = report.report_rows(hostvars, list(hostvars), unreachable=["inventory-failed", "lost-listed", "lost"])
        self.assertEqual([(r["host"], r["address"], r["sn"], r["old_version"], r["result"], r["message"],
                           r["power_cycle_pending"]) for r in rows], [
            ("programmed", "0000:02:00.0", "SN-0000:02:00.0", "4.9.3", "programmed",
             "verified: FWL2 equal to the bundle", True),
            ("current", "0000:02:00.0", "", "5.0.2", "skipped", "", False),
            ("would", "0000:02:00.0", "", "4.9.3", "would_program", "would erase and program 4 sectors", False),
            ("refused", "0000:02:00.0", "SN-0000:02:00.0", "4.9.3", "refused", "no K2 image", True),
            ("restored", "0000:02:00.0", "S1", "5.0.2", "restored", "3 sectors written from /b/0000:02:00.0.eeprom",
             True),
            ("inventory-failed", "", "", "", "failed", "inventory failed, no card upgraded: no header", False),
            ("no-cards", "", "", "", "no_cards", "no card", False),
            ("unreached-listed", "0000:02:00.0", "SN-0000:02:00.0", "4.9.3", "not_started",
             "not reached by the rollout", False),
            ("unreached", "", "", "", "not_started", "not reached by the rollout", False),
            ("lost-listed", "0000:02:00.0", "SN-0000:02:00.0", "4.9.3", "unreachable", report.UNREACHABLE, False),
            ("lost", "", "", "", "unreachable", report.UNREACHABLE, False),
        ])
        self.assertEqual(list(rows[0]), report.COLUMNS)
        text = report.report_csv(rows[:1])
        self.assertEqual(text.splitlines()[0], ",".join(report.COLUMNS))
        self.assertTrue(text.splitlines()[1].endswith(",true"), text)


    def test_power_cycle_pending_by_result(self):
        import importlib.util
        path = os.path.join(os.path.dirname(MODULE), "..", "filter", "report.py")
        found = importlib.util.spec_from_file_location("kiv_report", path)
        report = importlib.util.module_from_spec(found)
        found.loader.exec_module(report)
        # The inventory before the run: the card runs 4.9.3, its FWL2 area holds 5.0.1.
        inv = {"cards": [{"address": "0000:02:00.0", "running": {"version": "4.9.3"},
                          "fwl2": {"state": "valid", "firmware": {"version": "5.0.1"}}}]}
        cases = [
            # (name, the card's result, with the inventory, pending)
            ("programmed anew", dict(result="programmed", old_version="4.9.3", new_version="5.0.2"), False, True),
            ("programmed, the same version", dict(result="programmed", old_version="5.0.2", new_version="5.0.2"),
             False, False),
            ("skipped, holds a newer one", dict(result="skipped", old_version="4.9.3", new_version="5.0.2"),
             False, True),
            ("skipped, runs it", dict(result="skipped", old_version="5.0.2", new_version="5.0.2"), False, False),
            ("equal, holds a newer one", dict(result="equal", old_version="4.9.3", new_version="5.0.2"), False,
             True),
            ("failed before any erase", dict(result="failed", sectors_erased=0), True, True),
            ("failed before any erase, no inventory", dict(result="failed", sectors_erased=0), False, False),
            ("failed after an erase", dict(result="failed", sectors_erased=2), True, False),
            ("refused", dict(result="refused"), True, True),
            ("said by the module", dict(result="restored", power_cycle_pending=False), True, False),
        ]
        hostvars = {}
        for name, c, with_inv, _ in cases:
            hostvars[name] = {"nic_firmware_result": {"cards": [dict(c, address="0000:02:00.0")]}}
            if with_inv:
                hostvars[name]["nic_firmware_inventory"] = inv
        rows = report.report_rows(hostvars, [n for n, _, _, _ in cases])
        self.assertEqual([(r["host"], r["power_cycle_pending"]) for r in rows],
                         [(n, pending) for n, _, _, pending in cases])
        for r in rows:
            self.assertIsInstance(r["power_cycle_pending"], bool)
        text = report.report_csv(rows).splitlines()
        self.assertEqual([line.rsplit(",", 1)[1] for line in text[1:]],
                         ["true" if pending else "false" for _, _, _, pending in cases])


class ReportCsv(unittest.TestCase):
    """The report's CSV: a cell that a spreadsheet would take for a formula starts with a single quote."""

    def test_formula_cells_are_quoted(self):
        import csv
        import importlib.util
        path = os.path.join(os.path.dirname(MODULE), "..", "filter", "report.py")
        found = importlib.util.spec_from_file_location("kiv_report", path)
        report = importlib.util.module_from_spec(found)
        found.loader.exec_module(report)
        cases = [
            ("=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"),
            ("+1+2", "'+1+2"),
            ("-2+3", "'-2+3"),
            ("@SUM(A1)", "'@SUM(A1)"),
            ("==", "'=="),
            ("", ""),
            ("5.0.2", "5.0.2"),
            ("a=b", "a=b"),  # only the first character counts
            (" =1", " =1"),
            ("'=1", "'=1"),
            ("\t=1", "\t=1"),
            ("0000:02:00.0", "0000:02:00.0"),
        ]
        for text, cell in cases:
            for column in report.COLUMNS[:-1]:
                with self.subTest(text=text, column=column):
                    row = dict((k, "x") for k in report.COLUMNS[:-1])
                    row[column] = text
                    row["power_cycle_pending"] = False
                    lines = list(csv.reader(io.StringIO(report.report_csv([row]), newline="")))
                    self.assertEqual(lines[0], report.COLUMNS)
                    want = dict((k, "x") for k in report.COLUMNS[:-1])
                    want[column] = cell
                    want["power_cycle_pending"] = "false"
                    self.assertEqual(lines[1], [want[k] for k in report.COLUMNS])
        # A row as report_rows makes it: the message of a failed card that starts with a minus sign.
        rows = report.report_rows({"=h": {"nic_firmware_failure": "-x failed"}}, ["=h"])
        self.assertEqual(report.report_csv(rows).splitlines()[1], "'=h,,,,,,failed,'-x failed,false")


class ActionPlugin(unittest.TestCase):
    """The action plugin kiv.nic.nic_firmware: what it sends to the host and what it leaves in a failed result,
    with Ansible's connection and module runs stood in for."""

    def plugin(self, answers, verbosity=0, args=None, tmpdir="/remote/tmp"):
        import importlib.util
        from types import SimpleNamespace
        from unittest import mock
        from ansible.plugins.action import ActionBase
        path = os.path.join(os.path.dirname(MODULE), "..", "action", "nic_firmware.py")
        found = importlib.util.spec_from_file_location("kiv_action_nic_firmware", path)
        action = importlib.util.module_from_spec(found)
        found.loader.exec_module(action)
        bundle = os.path.join(self.dir, "vorn-5.0.2.bin")
        with open(bundle, "wb") as f:
            f.write(b"bundle 5.0.2")
        calls, sent = [], []
        plugin = object.__new__(action.ActionModule)
        plugin._task = SimpleNamespace(args=dict(args or {"src": bundle}))
        plugin._display = SimpleNamespace(verbosity=verbosity)
        plugin._connection = SimpleNamespace(_shell=SimpleNamespace(tmpdir=tmpdir,
                                                                    join_path=lambda *a: "/".join(a)))
        made = []

        def make_tmp_path():
            # Each a round trip to the host (mkdir), and one more to remove it after the task.
            made.append("/remote/tmp")
            plugin._connection._shell.tmpdir = "/remote/tmp"
            return "/remote/tmp"

        plugin._make_tmp_path = make_tmp_path
        self.made = made
        plugin._execute_module = lambda module_name, module_args, task_vars: (calls.append(module_args) or
                                                                              dict(answers[len(calls) - 1]))
        plugin._transfer_file = lambda local, remote: sent.append((local, remote))
        plugin._fixup_perms2 = lambda paths: None
        plugin._remove_tmp_path = lambda path: None
        plugin._find_needle = lambda kind, name: name
        def base_run(self, tmp=None, task_vars=None):
            # Ansible's own rule: a temporary directory before the action when the plugin says it sends files.
            if self._connection._shell.tmpdir is None and self._early_needs_tmp_path():
                self._make_tmp_path()
            return {}

        with mock.patch.object(ActionBase, "run", base_run):
            res = plugin.run(task_vars={})
        return res, calls, sent, hashlib.sha256(b"bundle 5.0.2").hexdigest()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kiv-nic-action-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_bundle_sent_only_when_the_host_cache_lacks_it(self):
        # The host's cache holds it: one module run, nothing sent.
        res, calls, sent, sha = self.plugin([{"changed": False, "msg": "1 skipped"}])
        self.assertEqual(sent, [])
        self.assertEqual([(c.get("cache_only"), c.get("transferred"), c["bundle_sha256"]) for c in calls],
                         [(True, None, sha)])
        # It lacks it: sent into Ansible's temporary directory, then the module runs with it.
        res, calls, sent, sha = self.plugin([{"need_bundle": True}, {"changed": True, "msg": "1 programmed"}])
        self.assertEqual(len(sent), 1)
        self.assertEqual(sent[0][1], "/remote/tmp/bundle")
        self.assertEqual([(c.get("cache_only"), c.get("transferred")) for c in calls],
                         [(True, None), (None, "/remote/tmp/bundle")])
        self.assertEqual(res["msg"], "1 programmed")
        self.assertNotIn("need_bundle", res)

    def test_no_remote_temporary_directory_unless_the_bundle_is_sent(self):
        # Pipelined (no temporary directory yet): a host whose cache holds the bundle, or a task without src,
        # gets none; one that lacks it gets one, for the bundle sent.
        cases = [
            ({"src": None}, [{"changed": False, "msg": "1 skipped"}], []),
            ({"bundle": "/b"}, [{"changed": False, "msg": "1 skipped"}], []),
            ({"src": None}, [{"need_bundle": True}, {"changed": True, "msg": "1 programmed"}], ["/remote/tmp"]),
        ]
        for args, answers, made in cases:
            if "src" in args:
                args = None
            res, calls, sent, _ = self.plugin(answers, args=args, tmpdir=None)
            self.assertEqual((self.made, len(sent), len(calls)), (made, len(made), len(answers)), args)
            if sent:
                self.assertEqual(sent[0][1], "/remote/tmp/bundle")

    def test_failed_result_without_nicflash_output_unless_verbose(self):
        failed = {"failed": True, "msg": "0000:02:00.0: failed", "cards": [{"address": "0000:02:00.0"}],
                  "stderr": "x" * 5000, "stderr_lines": ["x" * 5000], "stdout": "{}", "stdout_lines": ["{}"]}
        for verbosity, kept in ((0, False), (1, True), (3, True)):
            res, _, _, _ = self.plugin([failed], verbosity=verbosity, args={"bundle": "/b"})
            self.assertEqual(("stderr" in res, "stderr_lines" in res, "stdout" in res), (kept,) * 3, verbosity)
            self.assertEqual((res["msg"], res["cards"]), (failed["msg"], failed["cards"]))
        # A result that did not fail keeps what the module gave.
        res, _, _, _ = self.plugin([dict(failed, failed=False)], args={"bundle": "/b"})
        self.assertIn("stderr", res)

if __name__ == "__main__":
    ap = argparse.ArgumentParser(add_help=False)
    ap.add_argument("--bin")
    ap.add_argument("--nicflash")
    a, rest = ap.parse_known_args()
    BIN = a.bin and os.path.abspath(a.bin)
    NICFLASH = os.path.abspath(a.nicflash or os.path.join(BIN or "", "nicflash"))
    unittest.main(argv=[sys.argv[0]] + rest)
