# -*- coding: utf-8 -*-
# Copyright kiv developers
# Apache License 2.0 (see LICENSE at the top of the kiv source tree)

"""Runs kiv.nic.nic_firmware; with src, sends the controller's bundle to the host when the host's bundle cache
does not hold it yet (what a copy task and a checksum task would do, in the module's run), and leaves
nicflash's whole output out of a failed result unless Ansible runs with -v."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import hashlib
import os

from ansible.errors import AnsibleActionFail, AnsibleError
from ansible.plugins.action import ActionBase

# SHA-256 of the controller's bundles by (path, size, mtime): one read per bundle, not one per host.
_SUMS = {}


def sha256_of(path):
    st = os.stat(path)
    key = (path, st.st_size, st.st_mtime_ns)
    if key not in _SUMS:
        h = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        _SUMS[key] = h.hexdigest()
    return _SUMS[key]


# What a failed run's result leaves out unless Ansible runs with -v: nicflash's whole output, which the summary
# in msg and the card rows already tell.
VERBOSE_ONLY = ("stderr", "stderr_lines", "stdout", "stdout_lines")


class ActionModule(ActionBase):
    # No remote temporary directory before the module runs: with pipelining a run whose bundle the host's
    # cache holds (every re-run) needs none, and making and removing one costs two round trips per host.
    # One is made only to send the bundle (and by Ansible itself when it cannot pipeline the module).
    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        result.update(self.run_module(dict(self._task.args), task_vars))
        if result.get("failed") and self._display.verbosity < 1:
            for key in VERBOSE_ONLY:
                result.pop(key, None)
        return result

    def run_module(self, args, task_vars):
        src = args.get("src")
        if not src:
            return self._execute_module(module_name="kiv.nic.nic_firmware", module_args=args, task_vars=task_vars)
        if args.get("state", "present") != "present":
            raise AnsibleActionFail("src is for state=present only")
        if args.get("transferred") or args.get("cache_only"):
            raise AnsibleActionFail("transferred and cache_only are set by this action plugin, not by the task")
        try:
            local = self._find_needle("files", src)
        except AnsibleError as e:
            raise AnsibleActionFail("bundle %s: %s" % (src, e))
        if not os.path.isfile(local):
            raise AnsibleActionFail("bundle %s is not a file on the controller" % local)
        have = sha256_of(local)
        want = (args.get("bundle_sha256") or "").strip().lower()
        if want and have != want:
            raise AnsibleActionFail("bundle %s has SHA-256 %s, not the expected %s" % (local, have, want))
        args.update(bundle_sha256=have)
        try:
            # First without the bundle: the host's cache may hold it already.
            res = self._execute_module(module_name="kiv.nic.nic_firmware", module_args=dict(args, cache_only=True),
                                       task_vars=task_vars)
            if not res.get("need_bundle"):
                return res
            tmpdir = self._connection._shell.tmpdir or self._make_tmp_path()
            sent = self._connection._shell.join_path(tmpdir, "bundle")
            self._transfer_file(local, sent)
            self._fixup_perms2((tmpdir, sent))
            args.update(transferred=sent)
            return self._execute_module(module_name="kiv.nic.nic_firmware", module_args=args, task_vars=task_vars)
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
