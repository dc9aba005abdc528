# -*- coding: utf-8 -*-
# Copyright kiv developers
# Apache License 2.0 (see LICENSE at the top of the kiv source tree)

"""Filters that turn the results of kiv.nic.nic_firmware on many hosts into the rollout report."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import csv
import io

from ansible.errors import AnsibleFilterError

COLUMNS = ["host", "address", "model", "old_version", "new_version", "result", "message"]


def _text(v):
    return "" if v is None else str(v)


def report_rows(hostvars, hosts, result_var="nic_firmware_result", failure_var="nic_firmware_failure"):
    """One row per card of each host, in host order: the card's result and message as nicflash gave them.
    A host with no card gets one row without an address; a host whose work failed before nicflash
    listed its cards gets one row with the failure; a host not reached (yet) is "not_started"."""
    if not isinstance(hosts, (list, tuple)):
        raise AnsibleFilterError("report_rows: hosts must be a list of host names")
    rows = []
    for host in hosts:
        hv = hostvars[host] if host in hostvars else {}
        res = hv.get(result_var)
        failure = hv.get(failure_var)
        cards = (res or {}).get("cards") or []
        for c in cards:
            msg = c.get("message") or ""
            if not msg and c.get("result") == "not_started":
                msg = "not started: an earlier card on this host failed"
            if not msg and c.get("verify"):
                msg = "verified: FWL2 %s to the bundle" % c["verify"]
            if not msg and c.get("sectors_written") is not None:
                msg = "%s sectors written from %s" % (c.get("sectors_written"), c.get("backup_file"))
            rows.append({
                "host": host,
                "address": _text(c.get("address")),
                "model": _text(c.get("model")),
                "old_version": _text(c.get("old_version")),
                "new_version": _text(c.get("new_version")),
                "result": _text(c.get("result")),
                "message": msg,
            })
        if cards:
            continue
        row = dict((k, "") for k in COLUMNS)
        row["host"] = host
        if res is None and failure is None:
            row["result"] = "not_started"
            row["message"] = "not reached by the rollout"
        elif failure is not None or (res or {}).get("failed"):
            row["result"] = "failed"
            row["message"] = _text(failure if failure is not None else res.get("msg"))
        else:
            row["result"] = "no_cards"
            row["message"] = _text(res.get("msg")) or "no card"
        rows.append(row)
    return rows


def report_csv(rows):
    """The rows as CSV text with a header line (RFC 4180 quoting)."""
    out = io.StringIO()
    w = csv.DictWriter(out, fieldnames=COLUMNS, lineterminator="\r\n", extrasaction="ignore")
    w.writeheader()
    for r in rows:
        w.writerow(r)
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
