# -*- coding: utf-8 -*-
# Copyright kiv developers
# Apache License 2.0 (see LICENSE at the top of the kiv source tree)

"""Filters that turn the results of kiv.nic.nic_firmware on many hosts into the rollout report."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import csv
import io

from ansible.errors import AnsibleFilterError

COLUMNS = ["host", "address", "model", "sn", "old_version", "new_version", "result", "message",
           "power_cycle_pending"]


def _text(v):
    return "" if v is None else str(v)


def _listed(hv, inventory_var):
    """{address: card} of the host's inventory (kiv.nic.nic_firmware_info's cards), if it has one."""
    inv = hv.get(inventory_var) or {}
    cards = inv.get("cards") if isinstance(inv, dict) else None
    return dict((c.get("address"), c) for c in cards or [] if isinstance(c, dict) and c.get("address"))


def _holds_other(listed):
    """What the inventory said: the card's FWL2 area holds a valid bundle it does not run."""
    if not listed:
        return False
    if "power_cycle_pending" in listed:
        return bool(listed["power_cycle_pending"])
    fwl2 = listed.get("fwl2") or {}
    holds = (fwl2.get("firmware") or {}).get("version") if fwl2.get("state") == "valid" else None
    return bool(holds) and holds != (listed.get("running") or {}).get("version")


def _message(c):
    msg = c.get("message") or ""
    r = c.get("result")
    if not msg and r == "not_started":
        msg = "not started: an earlier card on this host failed"
    if not msg and c.get("verify"):
        msg = "verified: FWL2 %s to the bundle" % c["verify"]
    if not msg and c.get("sectors_written") is not None:
        msg = "%s sectors written from %s" % (c.get("sectors_written"), c.get("backup_file"))
    if not msg and r == "would_restore":
        msg = "would write %s sectors from %s" % (c.get("sectors_to_write"), c.get("backup_file"))
    if not msg and r == "would_program":
        msg = "would erase and program %s sectors" % c.get("sectors_to_erase")
    return msg


UNREACHABLE = "Ansible lost the host (unreachable): nothing was done there; see the play recap"


def report_rows(hostvars, hosts, result_var="nic_firmware_result", failure_var="nic_firmware_failure",
                inventory_var="nic_firmware_inventory", unreachable=None):
    """One row per card of each host, in host order: the card's result and message as nicflash gave them.
    A host with no card gets one row without an address; a host whose work failed before nicflash
    handled its cards gets one row with the failure; the cards of a host that Ansible lost (unreachable,
    the hosts that left the play) are "unreachable", those of a host not reached (yet) "not_started" (one
    row without an address when its cards were not listed either).
    power_cycle_pending: the card's FWL2 area holds firmware it does not run yet."""
    if not isinstance(hosts, (list, tuple)):
        raise AnsibleFilterError("report_rows: hosts must be a list of host names")
    if not isinstance(unreachable, (list, tuple, type(None))):
        raise AnsibleFilterError("report_rows: unreachable must be a list of host names")
    lost = set(unreachable or [])
    rows = []
    for host in hosts:
        hv = hostvars[host] if host in hostvars else {}
        res = hv.get(result_var)
        failure = hv.get(failure_var)
        listed = _listed(hv, inventory_var)
        cards = (res or {}).get("cards") or []
        untouched = ("unreachable", UNREACHABLE) if host in lost else ("not_started", "not reached by the rollout")
        if res is None and failure is None and listed:
            cards = [{"address": a, "model": c.get("model"), "result": untouched[0], "message": untouched[1]}
                     for a, c in listed.items()]
        for c in cards:
            seen = listed.get(c.get("address")) or {}
            r = c.get("result")
            if "power_cycle_pending" in c:
                pend = bool(c["power_cycle_pending"])
            elif r in ("programmed", "skipped", "equal"):
                pend = bool(c.get("new_version")) and c.get("new_version") != c.get("old_version")
            elif r in ("failed",) and (c.get("sectors_erased") or 0) > 0:
                pend = False
            else:
                pend = _holds_other(seen)
            rows.append({
                "host": host,
                "address": _text(c.get("address")),
                "model": _text(c.get("model") or seen.get("model")),
                "sn": _text(c.get("sn") or (seen.get("identity") or {}).get("SN")),
                "old_version": _text(c.get("old_version") or (seen.get("running") or {}).get("version")),
                "new_version": _text(c.get("new_version")),
                "result": _text(r),
                "message": _message(c),
                "power_cycle_pending": pend,
            })
        if cards:
            continue
        row = dict((k, "") for k in COLUMNS)
        row["host"] = host
        row["power_cycle_pending"] = False
        if res is None and failure is None:
            row["result"], row["message"] = untouched
        elif failure is not None or (res or {}).get("failed"):
            row["result"] = "failed"
            row["message"] = _text(failure if failure is not None else res.get("msg"))
        else:
            row["result"] = "no_cards"
            row["message"] = _text(res.get("msg")) or "no card"
        rows.append(row)
    return rows


# A cell starting with one of these is a formula to a spreadsheet; the report's cells carry texts from the
# hosts and their cards (messages, versions, serial numbers).
FORMULA_STARTS = ("=", "+", "-", "@")


def _cell(v):
    """A cell's text as the CSV holds it: one that would start a formula gets a single quote first."""
    t = _text(v)
    return "'" + t if t.startswith(FORMULA_STARTS) else t


def report_csv(rows):
    """The rows as CSV text with a header line (RFC 4180 quoting); a cell that starts with =, +, - or @
    starts with a single quote."""
    out = io.StringIO()
    w = csv.DictWriter(out, fieldnames=COLUMNS, lineterminator="\r\n", extrasaction="ignore")
    w.writeheader()
    for r in rows:
        r = dict(r, power_cycle_pending="true" if r.get("power_cycle_pending") else "false")
        w.writerow(dict((k, _cell(r.get(k))) for k in COLUMNS))
    return out.getvalue()


def report_totals(rows):
    """How many rows have each result."""
    n = {}
    for r in rows:
        n[r["result"]] = n.get(r["result"], 0) + 1
    return n


class FilterModule(object):
    def filters(self):
        return {
            "report_rows": report_rows,
            "report_csv": report_csv,
            "report_totals": report_totals,
        }
