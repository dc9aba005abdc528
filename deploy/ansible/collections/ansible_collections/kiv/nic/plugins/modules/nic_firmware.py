#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright kiv developers
# Apache License 2.0 (see LICENSE at the top of the kiv source tree)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: nic_firmware
short_description: Upgrade, list and restore the firmware of Vorn network cards with nicflash
version_added: "1.0.0"
description:
  - Runs C(nicflash) on the managed host to write a firmware bundle into the second firmware area
    (FWL2) of the EEPROM of every selected Vorn XB-CARD* network card, to list the cards, or to write
    saved EEPROM backups back.
  - With C(state=present) only the EEPROM sectors whose bytes differ from the bundle are erased and
    programmed (C(nicflash --skip-equal)); a card whose FWL2 area already holds exactly the bundle is left
    alone and reported unchanged, so running the module again changes nothing.
  - The arguments are passed to C(nicflash) as an argument list, never through a shell.
  - C(nicflash) must run as a user that may reach the cards (normally root, so use I(become)).
options:
  state:
    description:
      - C(present) upgrades the selected cards with I(bundle).
      - C(query) lists the selected cards (C(nicflash --query --json)) and returns them as the fact
        C(kiv_nic_cards); it never writes anything. Deprecated, use M(kiv.nic.nic_firmware_info)
        instead, which returns the cards as module data.
      - C(restored) writes the FWL2 area of each selected card's backup in I(backup_dir) back to the card
        it was taken from (C(nicflash --restore)); sectors that already equal the backup are not written.
    type: str
    choices: [present, query, restored]
    default: present
  bundle:
    description:
      - Path on the managed host of the firmware bundle file (C(kivbundle build)) or legacy image file.
      - Required with C(state=present), unless I(src) is given; not used with I(src), whose bundle is kept in
        I(bundle_cache).
      - The module reads the file's SHA-256 (and checks it against I(bundle_sha256) when given) and passes it
        to every C(nicflash) run (C(nicflash --sha256)), which refuses the file, before it opens any card,
        unless the bytes it reads have that SHA-256, so a file that changes after the check is never programmed.
    type: path
  src:
    description:
      - Path on the controller of the bundle file. The module keeps it on the host in I(bundle_cache), as the
        file named by its SHA-256, and sends it there itself (no separate C(copy) task) only when the cache does
        not hold it yet, so a re-run sends nothing. A file sent is checked there against the controller's SHA-256
        (or I(bundle_sha256)) before it is kept; a file in the cache is hashed again before each use and
        removed when its bytes differ. C(nicflash) reads the cached file with C(--sha256).
      - In check mode a bundle that the cache lacks is only sent into Ansible's temporary directory on the
        host, which Ansible removes after the task, and the checks run with it; nothing is kept, the result's
        C(bundle_copy) says whether it would be.
    type: path
  bundle_cache:
    description:
      - With I(src), the directory on the host where bundles are kept, one file per SHA-256 (the 64 hexadecimal
        digits as its name). Only its owner may write it. It is made with mode 0700 when missing (not in check
        mode), and refused, like C(nicflash)'s lock directory, when it is a symbolic link, is owned by a user
        other than root or the module's user, or may be written by group or others. Files in it must be
        regular files of the module's user.
      - The role sets it from C(nic_firmware_bundle_cache). Tests on simulated machines, which run as any user
        on one host, point it at a directory beside each host's machine.
    type: path
    default: /var/lib/kiv/bundles
  transferred:
    description:
      - Set by the action plugin when it sent I(src) to the host; not for playbooks.
    type: path
  bundle_sha256:
    description:
      - The SHA-256 the bundle file must have (64 hexadecimal digits). The file on the host is checked
        against it before C(nicflash) reads it, and nothing is done when it differs; C(nicflash) checks the
        bytes it reads once more (C(--sha256)).
    type: str
  cache_only:
    description:
      - Set by the action plugin when it has not sent I(src) (the module asks for it when the cache lacks the
        bundle); not for playbooks.
    type: bool
    default: false
  cards:
    description:
      - PCI addresses (C([DOMAIN:]BUS:DEV.FN), as C(lspci) shows them) of the cards to handle, in this
        order (C(nicflash -s)). Default is every card.
    type: list
    elements: str
    default: []
  features:
    description:
      - Feature bits to set in the bundle written to each card.
      - C(no_vornexd_handoff) is C(-S), C(bar0_not_prefetchable) C(-B), C(msix_32) C(-x),
        C(mps_128) C(-P).
    type: list
    elements: str
    choices: [no_vornexd_handoff, bar0_not_prefetchable, msix_32, mps_128]
    default: []
  option_rom_slot:
    description:
      - Name of the bundle's option-ROM slot to burn with the firmware (C(nicflash -p)), for example
        C(pxe), C(efi) or C(efi-64).
      - Mutually exclusive with I(option_rom_files).
    type: str
  option_rom_files:
    description:
      - Option-ROM image files on the managed host, merged in this order (C(nicflash -R)).
      - Mutually exclusive with I(option_rom_slot).
    type: list
    elements: path
  handoff:
    description:
      - Load the new firmware into each card and hand over to it before programming (C(nicflash -l)).
      - A card whose port is in use by a driver is then refused.
    type: bool
    default: false
  backup_dir:
    description:
      - Directory on the managed host for the cards' EEPROM backups, one C(<address>.eeprom) file per card.
        Hosts that share a file system (several simulated machines on one host, a shared C(/var)) need a
        directory each, since the files are named by PCI address; the role uses one per inventory host.
      - With C(state=present) each selected card's whole EEPROM is saved there before anything is erased.
        The backup taken replaces the one kept for the card whenever nicflash may have written the card
        (programmed, failed, or no result because nicflash was killed). A card that nicflash shows untouched
        (skipped because it already held the bundle, refused before any erase, not started) keeps its older
        backup, so that it still holds what the card had before its upgrade. A backup taken of a card whose
        FWL2 area did not hold a valid bundle (an earlier run may have stopped part way) does not replace
        a kept one either, it is put beside it as C(<address>.eeprom.<time>). A kept backup is only ever
        replaced by renaming the new one over it. The directory is created when missing.
      - Required with C(state=restored).
    type: path
  old_backup_dir:
    description:
      - With C(state=restored), a directory also read for the cards that have no backup in I(backup_dir)
        (for example the single directory that earlier versions of the role used for every host). nicflash
        chooses a backup there by the card's SN and MAC like in I(backup_dir), and refuses one of another card.
    type: path
  force:
    description:
      - With C(state=restored), also write a backup that was taken from another card (C(nicflash --force)).
    type: bool
    default: false
  verify:
    description:
      - With C(state=present), compare the FWL2 area of every programmed card with the bundle once more
        after the upgrade (C(nicflash --verify)) and fail when one differs.
    type: bool
    default: true
  crc:
    description:
      - With C(state=query), read each card's whole FWL2 bundle to check its CRC. C(false) is C(--no-crc).
    type: bool
    default: true
  jobs:
    description:
      - Number of cards programmed at once on the host (C(nicflash --jobs), 1 to 64); the role sets it to the
        number of the host's cards.
    type: int
    default: 1
  skip_equal:
    description:
      - With C(true), erase and program only the sectors that differ (C(nicflash --skip-equal)); with
        C(false), every sector of the bundle on a card that does not hold exactly the bundle
        (C(nicflash --skip-current)). The EEPROM ends the same either way.
      - With I(backup_dir) already there (a re-run), the cards are first compared with the bundle
        (C(nicflash --dry-run --skip-equal)); a card that already holds it is neither backed up again nor
        passed to the upgrade, and is reported C(skipped).
    type: bool
    default: true
  nicflash:
    description:
      - The C(nicflash) program to run. A bare name is looked up on the host's C(PATH) and in the usual
        system directories.
    type: path
    default: nicflash
notes:
  - Supports check mode. With C(state=present) it makes every check of the upgrade and compares each card
    with the bundle (C(nicflash --dry-run --skip-equal)); nothing is written on the host (with I(src), see
    there).
    With C(state=restored) it runs C(nicflash --restore --dry-run), which chooses each card's backup as the
    real run does and compares it with the card.
  - Supports diff mode for C(state=present) and C(state=restored), one line per card that changes.
  - The simulated machine of the kiv tests is selected with the environment variable C(KIV_SIM); set it with
    the task's C(environment) keyword.
  - On failure the result's C(msg) sums up each card that was not handled (its address, its result, what its
    FWL2 area holds now, nicflash's reason and the next step); nicflash's whole C(stderr) is in the result
    only with C(-v) (the action plugin leaves it out otherwise, so that a failed host fits on a screen).
seealso:
  - name: nicflash manual page
    description: C(man 8 nicflash) on the managed host.
    link: https://example.invalid/kiv/nicflash.8
author:
  - kiv developers (@kiv)
"""

EXAMPLES = r"""
- name: Upgrade every card with the bundle and its PXE option ROM, saving the EEPROMs first
  kiv.nic.nic_firmware:
    bundle: /var/lib/kiv/firmware/vorn-5.0.2.bin
    option_rom_slot: pxe
    backup_dir: /var/lib/kiv/backup
  become: true
  register: upgrade

- name: Only the card at 0000:03:00.0, with BAR0 not prefetchable and 32 MSI-X entries
  kiv.nic.nic_firmware:
    bundle: /var/lib/kiv/firmware/vorn-5.0.2.bin
    cards: ["0000:03:00.0"]
    features: [bar0_not_prefetchable, msix_32]
  become: true

- name: List the cards; the list becomes the fact kiv_nic_cards
  kiv.nic.nic_firmware:
    state: query
    crc: false
  become: true

- name: Show each card's model and the firmware in its FWL2 area
  ansible.builtin.debug:
    msg: "{{ item.address }} {{ item.model }} {{ item.fwl2.firmware.version | default(item.fwl2.state) }}"
  loop: "{{ kiv_nic_cards }}"

- name: Write the backups back
  kiv.nic.nic_firmware:
    state: restored
    backup_dir: /var/lib/kiv/backup
  become: true

- name: Use a nicflash that is not installed, on a simulated machine
  kiv.nic.nic_firmware:
    bundle: /tmp/vorn-5.0.2.bin
    nicflash: /opt/kiv/usr/sbin/nicflash
  environment:
    KIV_SIM: /tmp/machine
"""

RETURN = r"""
cards:
  description:
    - One object per selected card, in the order nicflash handled them, as C(nicflash --json) gives it
      (C(address), C(result), C(message) on failure, C(model), C(old_version), C(new_version),
      C(bundle_length), C(crc), C(sectors_erased), C(backup_file), ...).
    - With C(state=present) C(result) is C(programmed), C(skipped) (already held the bundle), C(refused)
      (stopped before any erase, the EEPROM is as it was), C(failed) or C(not_started); in check mode
      C(equal) (already holds the bundle), C(would_program) or C(refused). After the upgrade C(verify)
      holds the result of the second comparison (C(equal), C(different)).
    - C(power_cycle_pending) is true when the card's FWL2 area holds firmware that the card does not run
      yet (it runs it after its next power cycle).
    - C(new_version) is the version of the firmware in the card's FWL2 area after the run; for a card that
      was not programmed or skipped (failed, refused, not started) it is read from the card again
      (C(nicflash --query)), and empty when the area holds no valid bundle or cannot be read. C(fwl2_state)
      then tells the area's state.
    - With C(state=present) and I(backup_dir), C(backup_file) is the card's backup in I(backup_dir) and
      C(backup_kept) says which one it is, C(new) (taken by this run) or C(previous); C(new_backup) names
      the backup taken by this run when it was put beside the kept one.
    - With C(state=restored) C(result) is C(restored), C(refused) or C(failed), and C(sectors_written) tells
      how many sectors were written; in check mode C(result) is C(would_restore), C(equal) or C(refused)
      (nicflash's C(--restore --dry-run)), with C(sectors_to_write). C(model), C(sn), C(old_version) (what the
      card runs) and C(new_version) (what its FWL2 area holds afterwards, which it runs after a power cycle)
      come from C(nicflash --query).
    - With C(state=query), the listing of each card (see the fact C(kiv_nic_cards)).
  returned: always
  type: list
  elements: dict
  sample:
    - address: "0000:02:00.0"
      result: programmed
      model: XB-CARD-K1
      old_version: "4.1.7 (factory, 2009-03-02)"
      new_version: "5.0.2 (2011-06-20)"
      bundle_length: 262156
      crc: 1672934864
      sectors_erased: 5
      backup_file: /var/lib/kiv/backup/0000:02:00.0.eeprom
      verify: equal
bundle_copy:
  description:
    - With I(src), the bundle's file in I(bundle_cache), C(dest), C(sha256), and C(result) C(copied) (sent and
      kept), C(equal) (the cache held it, nothing was sent) or, in check mode, C(would_copy).
  returned: with src
  type: dict
  sample: {"dest": "/var/lib/kiv/bundles/5d41402abc4b2a76b9719d911017c592ae5b3f5c0e2b9e7d1d3f0a8f5e6c7b8a",
           "result": "equal"}
backups:
  description:
    - With C(state=present) and I(backup_dir), one object per backup nicflash took (C(address),
      C(backup_file), C(kept) C(new) or C(previous), C(new_backup)); also when nicflash ended without its
      document.
  returned: when backup_dir is set and nicflash ran
  type: list
  elements: dict
  sample: [{"address": "0000:02:00.0", "backup_file": "/var/lib/kiv/backup/0000:02:00.0.eeprom", "kept": "new"}]
totals:
  description: The number of cards and the number of cards with each result word.
  returned: when nicflash ran
  type: dict
  sample: {"cards": 2, "programmed": 1, "skipped": 1, "refused": 0, "failed": 0, "not_started": 0}
operation:
  description: What nicflash did, C(upgrade), C(dry-run), C(query), C(restore) or C(restore-dry-run).
  returned: when nicflash ran
  type: str
  sample: upgrade
nicflash_version:
  description: The version of the nicflash that ran.
  returned: when nicflash ran
  type: str
  sample: "1.1.0 (8f0e14e)"
commands:
  description: Every nicflash command line the module ran, as argument lists.
  returned: always
  type: list
  elements: list
  sample: [["/usr/sbin/nicflash", "--skip-equal", "--json", "--sha256", "5d41...7b8a", "--", "/var/lib/kiv/bundles/5d41...7b8a"]]
msg:
  description: What happened; on failure nicflash's message.
  returned: always
  type: str
  sample: "1 of 2 cards programmed, 1 already held the bundle"
ansible_facts:
  description: With C(state=query), the cards.
  returned: when C(state=query)
  type: complex
  contains:
    kiv_nic_cards:
      description: The card listing of C(nicflash --query --json), one object per card.
      type: list
      elements: dict
    kiv_nicflash_version:
      description: The version of the nicflash that listed them.
      type: str
"""

import errno
import json
import os
import re
import shutil
import stat
import tempfile
import time

from ansible.module_utils.basic import AnsibleModule

FEATURE_FLAGS = {
    "no_vornexd_handoff": "-S",
    "bar0_not_prefetchable": "-B",
    "msix_32": "-x",
    "mps_128": "-P",
}

# The result words that mean a card was handled as asked, per operation.
GOOD = {
    "upgrade": ("programmed", "skipped"),
    "dry-run": ("checked",),
    "verify": ("equal",),
    "query": ("ok",),
    "backup": ("saved",),
    "restore": ("restored",),
    "restore-dry-run": ("would_restore", "equal"),
}

BACKUP_SUFFIX = ".eeprom"
# Results after which nicflash has shown that it wrote nothing to the card.
UNTOUCHED = ("skipped", "equal", "not_started", "refused")
# The FWL2 state (nicflash --query) of a card whose backup may replace a kept one. Not "erased": a backup of
# an erased area holds no firmware to go back to.
GOOD_FWL2 = ("valid",)


class Nicflash(object):
    """Runs nicflash with --json and keeps every command line."""

    def __init__(self, module):
        self.module = module
        self.commands = []
        name = module.params["nicflash"]
        if "/" in name:
            if not (os.path.isfile(name) and os.access(name, os.X_OK)):
                module.fail_json(msg="nicflash program %s is not an executable file" % name, commands=[])
            self.path = name
        else:
            self.path = module.get_bin_path(name, required=False, opt_dirs=["/usr/sbin", "/usr/local/sbin", "/sbin"])
            if not self.path:
                module.fail_json(msg="%s not found on the host (install the kiv package or set nicflash)" % name,
                                 commands=[])

    def run(self, args, need_document=True):
        """Runs nicflash with args and --json; returns (status, document, stderr). Without a document (nicflash
        killed, or refused its command line) the module fails, unless need_document is false: then the
        document is None and self.ended says how nicflash ended."""
        argv = [self.path] + args
        self.commands.append(argv)
        rc, out, err = self.module.run_command(argv, use_unsafe_shell=False, environ_update={"LC_ALL": "C"})
        try:
            doc = json.loads(out)
        except ValueError:
            doc = None
        if not isinstance(doc, dict) or "cards" not in doc:
            # nicflash's own message (a usage error is followed by the usage), else its last progress line.
            lines = [line.strip() for line in (err or out).splitlines() if line.strip()]
            own = [line for line in lines if line.startswith(("ERROR", "nicflash:"))]
            why = (own or lines or [ended_by(rc)])[-1]
            if rc < 0 and lines:
                why += " (%s)" % ended_by(rc)
            self.ended = dict(msg="nicflash failed: %s" % why, rc=rc, stdout=out, stderr=err)
            if need_document:
                self.module.fail_json(commands=self.commands, **self.ended)
            return rc, None, err
        return rc, doc, err

    def fail(self, doc, err, **extra):
        self.module.fail_json(msg=failure_message(doc, err), cards=doc.get("cards", []), totals=doc.get("totals"),
                              operation=doc.get("operation"), nicflash_version=doc.get("version"),
                              stderr=err, commands=self.commands, **extra)


def ended_by(rc):
    return "killed by signal %d" % -rc if rc < 0 else "status %d" % rc


def failure_message(doc, err):
    """nicflash's own message: the run's, else each card's that was not handled."""
    if doc.get("message"):
        return doc["message"]
    good = GOOD.get(doc.get("operation"), ())
    lines = []
    for card in doc.get("cards", []):
        if card.get("result") not in good and card.get("result") != "not_started":
            lines.append("%s: %s: %s" % (card.get("address") or "(no card)", card.get("result"),
                                         card.get("message", "")))
    if lines:
        return "; ".join(lines)
    tail = [line for line in err.splitlines() if line.strip()]
    return tail[-1] if tail else "nicflash failed"


def selection(params):
    cards = params["cards"] or []
    for a in cards:
        if not a or "," in a or a.startswith("-"):
            raise ValueError("%r is not a PCI address" % a)
    return ["-s", ",".join(cards)] if cards else []


def upgrade_options(params):
    """The options that shape the bundle written to each card (they also apply to --verify)."""
    args = []
    for f in params["features"] or []:
        args.append(FEATURE_FLAGS[f])
    if params["option_rom_slot"]:
        args += ["-p", params["option_rom_slot"]]
    if params["option_rom_files"]:
        for f in params["option_rom_files"]:
            if "," in f:
                raise ValueError("option-ROM file name %s contains a comma, which nicflash -R cannot take" % f)
        args += ["-R", ",".join(params["option_rom_files"])]
    return args


def card_line(card, version_key):
    return "%s %s %s\n" % (card.get("address"), card.get("model", "?"), card.get(version_key) or "?")


def count_words(cards, words):
    n = {}
    for c in cards:
        n[c.get("result")] = n.get(c.get("result"), 0) + 1
    return ", ".join("%d %s" % (n[w], w) for w in words if n.get(w))


def fsync_path(path, flags=os.O_RDONLY):
    fd = os.open(path, flags)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def backup_names(backup_dir):
    """The backup files in backup_dir (what nicflash --restore reads)."""
    try:
        return [n for n in os.listdir(backup_dir) if n.endswith(BACKUP_SUFFIX)]
    except OSError:
        return []


def keep_backups(staging, backup_dir, cards, fwl2_before):
    """Moves the backups that nicflash has just taken (in staging) into backup_dir.

    A card's new backup replaces the one kept for it whenever nicflash may have written the card: it was
    programmed, failed (also before its first erase completed), or has no result at all (nicflash killed).
    Only a card that nicflash shows untouched (skipped, equal, not started, refused before any erase) keeps
    its older backup, which holds what the card had before its upgrade. A new backup of a card whose FWL2
    area did not hold a valid bundle (an earlier run may have stopped part way) does not replace a kept
    one either: it is put beside it, <address>.eeprom.<time>. A kept backup is only ever replaced by
    renaming the new one over it, so the directory always holds a whole backup of each card.

    cards: nicflash's card objects (None when it gave no document); fwl2_before: {address: FWL2 state}
    read before the run (None when backup_dir held no backup). Returns (kept, problems): one entry per
    backup taken, and what could not be moved (the staging directory then stays)."""
    by_addr = dict((c.get("address"), c) for c in cards or [] if c.get("address"))
    stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
    kept, problems = [], []
    for name in sorted(os.listdir(staging)):
        staged = os.path.join(staging, name)
        if not name.endswith(BACKUP_SUFFIX) or not stat.S_ISREG(os.lstat(staged).st_mode):
            continue  # a backup nicflash did not finish: the card was not erased
        addr = name[:-len(BACKUP_SUFFIX)]
        final = os.path.join(backup_dir, name)
        card = by_addr.get(addr)
        untouched = (card is not None and card.get("result") in UNTOUCHED and
                     not (card.get("sectors_erased") or 0))
        have = os.path.lexists(final)
        entry = {"address": addr, "backup_file": final}
        try:
            if have and untouched:
                entry["kept"] = "previous"
            elif have and (fwl2_before or {}).get(addr) not in GOOD_FWL2:
                aside = "%s.%s" % (final, stamp)
                fsync_path(staged)
                os.rename(staged, aside)
                entry.update(kept="previous", new_backup=aside)
            else:
                fsync_path(staged)
                os.rename(staged, final)
                entry["kept"] = "new"
        except OSError as e:
            problems.append("%s: %s" % (staged, e))
            continue
        kept.append(entry)
        if card is not None:
            card["backup_file"] = final
            card["backup_kept"] = entry["kept"]
            if "new_backup" in entry:
                card["new_backup"] = entry["new_backup"]
    try:
        fsync_path(backup_dir)
    except OSError:
        pass
    if not problems:
        shutil.rmtree(staging, ignore_errors=True)
    return kept, problems


def fwl2_states(nf, sel):
    """{address: FWL2 state} of the selected cards, as nicflash --query reads them (a card it cannot read
    is left out)."""
    rc, doc, err = nf.run(["--query", "--json"] + sel, need_document=False)
    return dict((c.get("address"), (c.get("fwl2") or {}).get("state")) for c in (doc or {}).get("cards", [])
                if c.get("address"))


SHA256_HEX = re.compile(r"^[0-9a-f]{64}$")


def owner_problem(st):
    """Why a directory of the bundle cache may be changed by another user (None when it may not): the rules of
    nicflash's lock directory."""
    if stat.S_ISLNK(st.st_mode):
        return "it is a symbolic link"
    if not stat.S_ISDIR(st.st_mode):
        return "it is not a directory"
    if st.st_uid not in (0, os.geteuid()):
        return "it is owned by uid %d, not by root or this module's user (uid %d)" % (st.st_uid, os.geteuid())
    if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        return "group or others may write it (mode %03o)" % stat.S_IMODE(st.st_mode)
    return None


def cache_dir(module, path, create):
    """The bundle cache, checked; made with mode 0700 when missing and create is set. None when it is missing
    and not made. Fails the module when another user could change it."""
    path = os.path.abspath(path)
    try:
        st = os.lstat(path)
    except OSError as e:
        if e.errno != errno.ENOENT:
            module.fail_json(msg="bundle cache %s: %s" % (path, e), commands=[])
        if not create:
            return None
        try:
            parent = os.path.dirname(path)
            if not os.path.isdir(parent):
                os.makedirs(parent, 0o755)
            os.mkdir(path, 0o700)
            os.chmod(path, 0o700)
            st = os.lstat(path)
        except OSError as e:
            module.fail_json(msg="cannot make the bundle cache %s: %s" % (path, e), commands=[])
    why = owner_problem(st)
    if why:
        module.fail_json(msg="bundle cache %s refused: %s (it must be a directory of root or of this module's "
                         "user that no other user may write)" % (path, why), commands=[])
    return path


def cached_bundle(module, cache, sha):
    """The cache's file for sha when it is a regular file of this user whose bytes have that SHA-256; a file
    there with other bytes is removed (the next run sends the bundle again)."""
    name = os.path.join(cache, sha)
    try:
        st = os.lstat(name)
    except OSError:
        return None
    if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid() or module.sha256(name) != sha:
        try:
            if stat.S_ISDIR(st.st_mode):
                shutil.rmtree(name)
            else:
                os.unlink(name)
        except OSError:
            pass
        return None
    return name


def copy_file(src, dest, mode=0o644):
    """Replaces dest with a copy of src: written beside it, synced, then renamed over it."""
    d = os.path.dirname(dest) or "."
    fd, part = tempfile.mkstemp(prefix=".%s." % os.path.basename(dest), dir=d)
    try:
        with os.fdopen(fd, "wb") as out, open(src, "rb") as f:
            shutil.copyfileobj(f, out)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(part, mode)
        os.rename(part, dest)
    except Exception:
        if os.path.lexists(part):
            os.unlink(part)
        raise
    try:
        fsync_path(d)
    except OSError:
        pass


def place_bundle(module, p):
    """(the bundle file nicflash reads, its SHA-256, what became of the copy sent from the controller: None
    without src).

    Without src the host's file is hashed (and checked against bundle_sha256); nicflash gets that SHA-256
    with --sha256, so a file changed after the check is refused. With src the bundle lives in the cache as
    <bundle_cache>/<sha256>: used when the cache holds it with those bytes, else the module asks the action
    plugin to send it (cache_only), checks the copy sent and keeps it there; in check mode nothing is kept
    and nicflash reads the copy in the temporary directory."""
    want = (p["bundle_sha256"] or "").strip().lower()
    if want and not SHA256_HEX.match(want):
        module.fail_json(msg="bundle_sha256 %s is not 64 hexadecimal digits" % p["bundle_sha256"], commands=[])
    if not p["src"]:
        if not p["bundle"]:
            module.fail_json(msg="state=present needs bundle", commands=[])
        if not os.path.isfile(p["bundle"]):
            module.fail_json(msg="bundle %s is not a file on the host" % p["bundle"], commands=[])
        have = module.sha256(p["bundle"])
        if want and have != want:
            module.fail_json(msg="bundle %s has SHA-256 %s, not the expected %s" % (p["bundle"], have, want),
                             commands=[])
        return p["bundle"], have, None
    if not want:
        module.fail_json(msg="src needs the SHA-256 of the controller's file, which the action plugin gives",
                         commands=[])
    # Made only to keep a bundle sent: a probe or a check-mode run leaves the host as it was.
    cache = cache_dir(module, p["bundle_cache"], bool(p["transferred"]) and not module.check_mode)
    if cache:
        kept = cached_bundle(module, cache, want)
        if kept:
            return kept, want, {"dest": kept, "sha256": want, "result": "equal"}
    dest = os.path.join(cache or os.path.abspath(p["bundle_cache"]), want)
    sent = p["transferred"]
    if not sent:
        # The action plugin sends the bundle and runs the module again.
        module.exit_json(changed=False, need_bundle=True, msg="the bundle cache lacks %s" % want, commands=[])
    have = module.sha256(sent) if os.path.isfile(sent) else None
    if have != want:
        module.fail_json(msg="the bundle sent to the host has SHA-256 %s, not %s of the controller's file" %
                         (have, want), commands=[])
    if module.check_mode:
        return sent, want, {"dest": dest, "sha256": want, "result": "would_copy"}
    try:
        copy_file(sent, dest, 0o600)
    except (IOError, OSError) as e:
        module.fail_json(msg="cannot keep the bundle as %s: %s" % (dest, e), commands=[])
    return dest, want, {"dest": dest, "sha256": want, "result": "copied"}


def pending(card):
    """Whether a card whose FWL2 area holds new_version (programmed, skipped, equal) runs something else."""
    return bool(card.get("new_version")) and card.get("new_version") != card.get("old_version")


# The longest part of one card's reason in a failure summary; the whole text stays in the card's row.
REASON_CHARS = 300


def shorten(text, n):
    text = " ".join((text or "").split())
    return text if len(text) <= n else text[:n - 3] + "..."


def upgrade_summary(doc, cards):
    """One message for a failed upgrade: the run's reason, then each card that was not handled (its address
    and model, its result, what its FWL2 area holds now, nicflash's reason) and the next step."""
    parts = []
    if doc.get("message"):
        parts.append(shorten(doc["message"], REASON_CHARS))
    waiting = 0
    for c in cards:
        r = c.get("result")
        bad_verify = r == "programmed" and c.get("verify") not in (None, "equal")
        if r in ("programmed", "skipped") and not bad_verify:
            continue
        if r == "not_started":
            waiting += 1
            continue
        state = c.get("fwl2_state") or "unknown"
        holds = "%s %s" % (state, c.get("new_version")) if c.get("new_version") else state
        if bad_verify:
            r, why = "programmed, verify %s" % c.get("verify"), "the second comparison with the bundle differs"
        else:
            why = c.get("message") or "no reason given"
        if r == "refused":
            step = "nothing was written; mend the cause and run again"
        else:
            step = "run the upgrade again, or restore %s (rollback.yml)" % (
                c.get("backup_file") or "the card's backup")
        who = " ".join(x for x in (c.get("address") or "(no card)", c.get("model")) if x)
        parts.append("%s: %s (FWL2 area: %s): %s; next: %s" % (who, r, holds, shorten(why, REASON_CHARS), step))
    if waiting:
        parts.append("%d cards not started" % waiting)
    return "; ".join(parts) or "nicflash failed"


def read_back(nf, sel_cards, cards):
    """new_version (and fwl2_state) of each card that was not programmed or skipped: what its FWL2 area holds
    now (nicflash --query), empty when the area holds no valid bundle or the card cannot be read."""
    todo = [c for c in cards if c.get("address") and c.get("result") not in ("programmed", "skipped")]
    if not todo:
        return
    rc, doc, err = nf.run(["--query", "--json", "--no-crc", "-s", ",".join(c["address"] for c in todo)],
                          need_document=False)
    seen = dict((q.get("address"), q) for q in (doc or {}).get("cards", []) if q.get("address"))
    for c in todo:
        q = seen.get(c["address"]) or {}
        fwl2 = q.get("fwl2") or {}
        c["fwl2_state"] = fwl2.get("state") or "unreadable"
        c["new_version"] = ((fwl2.get("firmware") or {}).get("version") or "") if fwl2.get("state") == "valid" else ""


def present(module, nf):
    p = module.params
    bundle, sha, copied = place_bundle(module, p)
    copy = {"bundle_copy": copied} if copied else {}
    sel = selection(p)
    opts = upgrade_options(p)
    trust = ["--sha256", sha]
    diff = {"before": "", "after": ""}

    if module.check_mode:
        # Every check of the upgrade, and which sectors of each card differ from the bundle: one run.
        rc, dry, err = nf.run(["--dry-run", "--skip-equal", "--json"] + trust + sel + opts + ["--", bundle])
        out = []
        for c in dry["cards"]:
            if c.get("result") == "checked":
                c = dict(c, result="would_program" if c.get("sectors_to_erase") else "equal")
                c["power_cycle_pending"] = pending(c) if c["result"] == "equal" else False
            if c.get("result") == "would_program":
                diff["before"] += card_line(c, "old_version")
                diff["after"] += card_line(c, "new_version")
            out.append(c)
        totals = {"cards": len(out)}
        for w in ("equal", "would_program", "refused", "failed"):
            totals[w] = sum(1 for c in out if c.get("result") == w)
        res = dict(copy, changed=totals["would_program"] > 0 or (copied or {}).get("result") == "would_copy",
                   cards=out, totals=totals, operation="dry-run", nicflash_version=dry.get("version"),
                   commands=nf.commands)
        if module._diff:
            res["diff"] = diff
        if rc != 0 or dry.get("message"):
            module.fail_json(msg=failure_message(dry, err), stderr=err, **res)
        res["msg"] = ("would change: " + count_words(out, ["would_program"]) if totals["would_program"]
                      else "every card already holds the bundle" if out else "no card")
        module.exit_json(**res)

    # A re-run (the backup directory made by an earlier run): the cards that hold the bundle are neither backed
    # up again nor upgraded; a host without cards runs no upgrade.
    equal = []
    if p["backup_dir"] and p["skip_equal"] and os.path.isdir(p["backup_dir"]):
        rc, dry, err = nf.run(["--dry-run", "--skip-equal", "--json"] + trust + sel + opts + ["--", bundle],
                              need_document=False)
        if dry and not dry.get("message"):
            equal = [dict(c, result="skipped", sectors_erased=0) for c in dry["cards"]
                     if c.get("result") == "checked" and not c.get("sectors_to_erase") and c.get("address")]
            if len(equal) == len(dry["cards"]):
                for c in equal:
                    c["power_cycle_pending"] = pending(c)
                totals = {"cards": len(equal), "programmed": 0, "skipped": len(equal), "refused": 0, "failed": 0,
                          "not_started": 0}
                extra = dict(copy, changed=(copied or {}).get("result") == "copied")
                if module._diff:
                    extra["diff"] = diff
                module.exit_json(msg=count_words(equal, ["skipped"]) if equal else "no card", cards=equal,
                                 totals=totals, operation="upgrade", nicflash_version=dry.get("version"),
                                 backups=[], commands=nf.commands, **extra)
            if equal:
                rest = [c.get("address") for c in dry["cards"] if c.get("address") not in
                        set(e["address"] for e in equal)]
                sel = ["-s", ",".join(rest)]

    args = ["--skip-equal" if p["skip_equal"] else "--skip-current", "--json"] + trust + sel + opts
    if p["handoff"]:
        args.append("-l")
    if p["jobs"] and p["jobs"] > 1:
        args += ["--jobs", str(p["jobs"])]
    staging = None
    fwl2_before = None
    if p["backup_dir"]:
        if not os.path.isdir(p["backup_dir"]):
            os.makedirs(p["backup_dir"], 0o700)
        if backup_names(p["backup_dir"]):
            fwl2_before = fwl2_states(nf, sel)
        staging = tempfile.mkdtemp(prefix=".taking-", dir=p["backup_dir"])
        # nicflash saves every selected card before it erases any (with --jobs too: each worker keeps the
        # lock taken for the card's backup), and programs none when a backup fails.
        args += ["--backup", staging]
    rc, doc, err = nf.run(args + ["--", bundle], need_document=staging is None)
    backups = {}
    if staging:
        kept, problems = keep_backups(staging, p["backup_dir"], doc and doc["cards"], fwl2_before)
        backups = {"backups": kept}
        if problems:
            module.fail_json(msg="the backups taken could not all be moved to %s, they stay in %s: %s" %
                             (p["backup_dir"], staging, "; ".join(problems)), commands=nf.commands,
                             cards=(doc or {}).get("cards", []), **backups)
        if doc is None:
            # Every card nicflash may have written now has the backup taken before its erase.
            module.fail_json(changed=True, commands=nf.commands, **dict(nf.ended, **dict(backups, **copy)))
    if equal:
        # The cards of the comparison first, in nicflash's order of the whole selection.
        order = [c.get("address") for c in dry["cards"]]
        both = dict((c.get("address"), c) for c in equal + doc["cards"])
        doc["cards"] = [both[a] for a in order if a in both] + [c for c in doc["cards"] if c.get("address") not in order]
        t = dict(doc.get("totals") or {})
        t["cards"] = len(doc["cards"])
        t["skipped"] = t.get("skipped", 0) + len(equal)
        doc["totals"] = t
    cards = doc["cards"]
    # Written: programmed, or erased part way before a failure.
    changed = any(c.get("result") == "programmed" or (c.get("sectors_erased") or 0) > 0 for c in cards)
    for c in cards:
        if c.get("result") == "programmed" or (c.get("sectors_erased") or 0) > 0:
            diff["before"] += card_line(c, "old_version")
            diff["after"] += card_line(c, "new_version")
        c["power_cycle_pending"] = pending(c) if c.get("result") in ("programmed", "skipped") else False
    extra = dict(backups, changed=changed or (copied or {}).get("result") == "copied", **copy)
    if module._diff:
        extra["diff"] = diff

    # The cards programmed are compared once more, also when another card of the host failed.
    programmed = [c["address"] for c in cards if c.get("result") == "programmed"]
    failed = rc != 0 or doc.get("result") != "ok"
    if p["verify"] and programmed:
        vrc, ver, verr = nf.run(["--verify", "--json"] + trust + ["-s", ",".join(programmed)] + opts
                                + ["--", bundle])
        seen = dict((c.get("address"), c.get("result")) for c in ver["cards"])
        for c in cards:
            if c.get("address") in seen:
                c["verify"] = seen[c["address"]]
        if vrc != 0 and not failed:
            doc["message"] = "verification after the upgrade: " + failure_message(ver, verr)
            failed, err = True, verr
    if failed:
        read_back(nf, sel, cards)
        module.fail_json(msg=upgrade_summary(doc, cards), cards=cards, totals=doc.get("totals"),
                         operation=doc.get("operation"), nicflash_version=doc.get("version"), stderr=err,
                         commands=nf.commands, **extra)

    words = ["programmed", "skipped"]
    msg = count_words(cards, words) if cards else "no card"
    module.exit_json(msg=msg, cards=cards, totals=doc.get("totals"), operation=doc.get("operation"),
                     nicflash_version=doc.get("version"), commands=nf.commands, **extra)


def query(module, nf):
    module.deprecate("state=query is deprecated: use kiv.nic.nic_firmware_info, which returns the cards as "
                     "module data", version="2.0.0", collection_name="kiv.nic")
    args = ["--query", "--json"] + selection(module.params)
    if not module.params["crc"]:
        args.append("--no-crc")
    rc, doc, err = nf.run(args)
    if rc != 0:
        nf.fail(doc, err)
    module.exit_json(changed=False, msg="%d cards" % len(doc["cards"]), cards=doc["cards"], totals=doc.get("totals"),
                     operation=doc.get("operation"), nicflash_version=doc.get("version"), commands=nf.commands,
                     ansible_facts={"kiv_nic_cards": doc["cards"], "kiv_nicflash_version": doc.get("version")})


NO_BACKUP = "no backup of "


def restore_run(module, nf, dry_run):
    """nicflash --restore from backup_dir, and for the cards without a backup there from old_backup_dir
    (a second run on those cards only). Returns (status, document, stderr) with the cards of both runs."""
    p = module.params
    tail = (["--force"] if p["force"] else []) + (["--dry-run"] if dry_run else [])
    old = p["old_backup_dir"]
    if old and (not backup_names(old) or
                (os.path.isdir(p["backup_dir"]) and os.path.samefile(old, p["backup_dir"]))):
        old = None
    if not os.path.isdir(p["backup_dir"]) or (old and not backup_names(p["backup_dir"])):
        if not old:
            module.fail_json(msg="backup directory %s does not exist" % p["backup_dir"], commands=[])
        return nf.run(["--restore", old, "--json"] + selection(p) + tail)
    rc, doc, err = nf.run(["--restore", p["backup_dir"], "--json"] + selection(p) + tail)
    missing = [c["address"] for c in doc["cards"]
               if c.get("address") and c.get("result") == "refused" and (c.get("message") or "").startswith(NO_BACKUP)]
    if not old or not missing:
        return rc, doc, err
    rc2, doc2, err2 = nf.run(["--restore", old, "--json", "-s", ",".join(missing)] + tail)
    again = dict((c.get("address"), c) for c in doc2["cards"])
    doc["cards"] = [again.get(c.get("address"), c) for c in doc["cards"]]
    good = GOOD.get(doc.get("operation"), ())
    bad = [c for c in doc["cards"] if c.get("result") not in good]
    doc["result"] = "failed" if bad or doc2.get("message") else "ok"
    if doc2.get("message"):
        doc["message"] = doc2["message"]
    return (1 if doc["result"] != "ok" else 0), doc, err + err2


def describe_cards(nf, p, cards, dry_run):
    """Model, SN, what each card runs (old_version) and what its FWL2 area holds after the restore
    (new_version), from nicflash --query; unknown fields stay empty."""
    rc, doc, err = nf.run(["--query", "--json", "--no-crc"] + selection(p), need_document=False)
    seen = dict((c.get("address"), c) for c in (doc or {}).get("cards", []) if c.get("address"))
    for c in cards:
        q = seen.get(c.get("address")) or {}
        fwl2 = q.get("fwl2") or {}
        c.setdefault("model", q.get("model") or "")
        c["sn"] = (q.get("identity") or {}).get("SN") or ""
        c["old_version"] = (q.get("running") or {}).get("version") or ""
        holds = (fwl2.get("firmware") or {}).get("version") if fwl2.get("state") == "valid" else ""
        # In check mode the area holds the backup's firmware afterwards only when it equals it already.
        c["new_version"] = holds if (not dry_run or c.get("result") == "equal") else ""
        c["power_cycle_pending"] = (c.get("result") in ("restored", "equal") and bool(c["new_version"]) and
                                    c["new_version"] != c["old_version"])


def restored_check(module, nf):
    """Check mode of state=restored: nicflash --restore --dry-run chooses each card's backup as the real run
    does and compares it with the card; nothing is written."""
    p = module.params
    rc, doc, err = restore_run(module, nf, True)
    cards = doc["cards"]
    describe_cards(nf, p, cards, True)
    diff = {"before": "", "after": ""}
    for c in cards:
        if c.get("result") == "would_restore":
            diff["before"] += "%s FWL2 as now\n" % c.get("address")
            diff["after"] += "%s FWL2 from %s (%s sectors)\n" % (c.get("address"), c.get("backup_file"),
                                                                 c.get("sectors_to_write"))
    extra = {"changed": any(c.get("result") == "would_restore" for c in cards)}
    if module._diff:
        extra["diff"] = diff
    if rc != 0 or doc.get("result", "ok") != "ok":
        nf.fail(doc, err, **extra)
    msg = ("would restore: " + count_words(cards, ["would_restore"]) if extra["changed"]
           else "every card equals its backup" if cards else "no card")
    module.exit_json(msg=msg, cards=cards, totals=doc.get("totals"), operation=doc.get("operation"),
                     nicflash_version=doc.get("version"), commands=nf.commands, **extra)


def restored(module, nf):
    p = module.params
    if not p["backup_dir"]:
        module.fail_json(msg="state=restored needs backup_dir", commands=[])
    if module.check_mode:
        restored_check(module, nf)
    rc, doc, err = restore_run(module, nf, False)
    cards = doc["cards"]
    describe_cards(nf, p, cards, False)
    changed = any((c.get("sectors_written") or 0) > 0 for c in cards)
    diff = {"before": "", "after": ""}
    for c in cards:
        if (c.get("sectors_written") or 0) > 0:
            diff["before"] += "%s FWL2 as it was\n" % c.get("address")
            diff["after"] += "%s FWL2 from %s (%d sectors)\n" % (
                c.get("address"), c.get("backup_file"), c["sectors_written"])
    extra = {"changed": changed}
    if module._diff:
        extra["diff"] = diff
    if rc != 0 or doc.get("result") != "ok":
        nf.fail(doc, err, **extra)
    module.exit_json(msg=count_words(cards, ["restored"]) if cards else "no card", cards=cards,
                     totals=doc.get("totals"), operation=doc.get("operation"), nicflash_version=doc.get("version"),
                     commands=nf.commands, **extra)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            state=dict(type="str", default="present", choices=["present", "query", "restored"]),
            bundle=dict(type="path"),
            src=dict(type="path"),
            transferred=dict(type="path"),
            old_backup_dir=dict(type="path"),
            bundle_sha256=dict(type="str"),
            bundle_cache=dict(type="path", default="/var/lib/kiv/bundles"),
            cache_only=dict(type="bool", default=False),
            cards=dict(type="list", elements="str", default=[]),
            features=dict(type="list", elements="str", default=[], choices=sorted(FEATURE_FLAGS)),
            option_rom_slot=dict(type="str"),
            option_rom_files=dict(type="list", elements="path"),
            handoff=dict(type="bool", default=False),
            backup_dir=dict(type="path"),
            force=dict(type="bool", default=False),
            verify=dict(type="bool", default=True),
            crc=dict(type="bool", default=True),
            jobs=dict(type="int", default=1),
            skip_equal=dict(type="bool", default=True),
            nicflash=dict(type="path", default="nicflash"),
        ),
        mutually_exclusive=[["option_rom_slot", "option_rom_files"]],
        required_if=[["state", "present", ["bundle", "src"], True], ["state", "restored", ["backup_dir"]]],
        supports_check_mode=True,
    )
    if not 1 <= module.params["jobs"] <= 64:
        module.fail_json(msg="jobs must be 1 to 64", commands=[])
    p = module.params
    if p["src"] and not (p["transferred"] or p["cache_only"]):
        module.fail_json(msg="src is sent to the host by the action plugin kiv.nic.nic_firmware, which did not run",
                         commands=[])
    nf = Nicflash(module)
    try:
        state = module.params["state"]
        if state == "present":
            present(module, nf)
        elif state == "query":
            query(module, nf)
        else:
            restored(module, nf)
    except ValueError as e:
        module.fail_json(msg=str(e), commands=nf.commands)


if __name__ == "__main__":
    main()
