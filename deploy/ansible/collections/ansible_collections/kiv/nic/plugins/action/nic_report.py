# -*- coding: utf-8 -*-
# Copyright kiv developers
# Apache License 2.0 (see LICENSE at the top of the kiv source tree)

"""Writes the rollout report on the controller: <path>.json and <path>.csv, each replaced whole."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import tempfile

from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.text.converters import to_bytes
from ansible.plugins.action import ActionBase
from ansible_collections.kiv.nic.plugins.filter.report import COLUMNS, report_csv, report_totals


def _write(path, text):
    d = os.path.dirname(path) or "."
    fd, tmp = tempfile.mkstemp(prefix=".report-", dir=d)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(to_bytes(text))
        os.chmod(tmp, 0o644)
        os.rename(tmp, path)
    except Exception:
        os.unlink(tmp)
        raise


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("path", "rows", "info"))

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        args = self._task.args
        path = args.get("path")
        rows = args.get("rows")
        if not path or not isinstance(rows, list):
            raise AnsibleActionFail("nic_report needs path and rows (a list)")
        for r in rows:
            if not isinstance(r, dict) or set(r) - set(COLUMNS):
                raise AnsibleActionFail("nic_report: a row has other fields than %s: %r" % (", ".join(COLUMNS), r))
        info = dict(args.get("info") or {})
        doc = dict(info)
        doc["totals"] = report_totals(rows)
        doc["cards"] = rows
        path = os.path.abspath(os.path.expanduser(path))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        text_json = json.dumps(doc, indent=2, sort_keys=False) + "\n"
        text_csv = report_csv(rows)
        before = {}
        for ext in (".json", ".csv"):
            try:
                with open(path + ext, "rb") as f:
                    before[ext] = f.read()
            except IOError:
                before[ext] = None
        changed = before[".json"] != to_bytes(text_json) or before[".csv"] != to_bytes(text_csv)
        if changed:
            _write(path + ".json", text_json)
            _write(path + ".csv", text_csv)
        result.update(changed=changed, json=path + ".json", csv=path + ".csv", totals=doc["totals"],
                      msg="report %s.json and .csv: %d rows" % (path, len(rows)))
        return result
