#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright kiv developers
# Apache License 2.0 (see LICENSE at the top of the kiv source tree)

# The work is done by the action plugin of the same name, on the controller; this file holds its documentation.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: nic_report
short_description: Write the firmware rollout report on the controller, as JSON and CSV
version_added: "1.0.0"
description:
  - Writes I(path).json and I(path).csv on the controller, each replaced whole, from the report rows that
    the filter C(kiv.nic.report_rows) makes of the hosts' C(kiv.nic.nic_firmware) results.
  - The JSON file holds the fields of I(info), C(totals) (the number of rows per result) and C(cards) (the
    rows); the CSV file has a header line and one line per row
    (C(power_cycle_pending) written C(true) or C(false)).
  - Runs on the controller whatever the host; it writes also in check mode, since the report of a check is
    what check mode is for.
options:
  path:
    description: Path of the report without extension; its directory is created when missing.
    type: path
    required: true
  rows:
    description:
      - The rows, each with the fields C(host), C(address), C(model), C(sn), C(old_version), C(new_version),
        C(result), C(message) and C(power_cycle_pending).
    type: list
    elements: dict
    required: true
  info:
    description: More fields for the top of the JSON document (operation, run id, bundle, ...).
    type: dict
    default: {}
notes:
  - Check mode is supported (the report is written all the same).
author:
  - kiv developers (@kiv)
"""

EXAMPLES = r"""
- name: Write the report of the hosts of this play
  kiv.nic.nic_report:
    path: "{{ playbook_dir }}/reports/upgrade-{{ nic_firmware_run_id }}"
    rows: "{{ hostvars | kiv.nic.report_rows(ansible_play_hosts_all) }}"
    info:
      operation: upgrade
  run_once: true
"""

RETURN = r"""
json:
  description: The JSON file written.
  returned: always
  type: str
  sample: /srv/ansible/reports/upgrade-20261216T151200Z.json
csv:
  description: The CSV file written.
  returned: always
  type: str
  sample: /srv/ansible/reports/upgrade-20261216T151200Z.csv
totals:
  description: The number of rows with each result.
  returned: always
  type: dict
  sample: {"programmed": 40, "failed": 1, "refused": 1, "no_cards": 1}
"""
