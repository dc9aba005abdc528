#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright kiv developers
# Apache License 2.0 (see LICENSE at the top of the kiv source tree)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: nic_firmware_info
short_description: List the Vorn network cards of a host and the firmware they run and hold, with nicflash
version_added: "1.1.0"
description:
  - Runs C(nicflash --query --json) on the managed host and returns its listing of each selected card as
    module data (register it); for each card its address, model, identity (PC, SN, MAC), the firmware it
    runs, its EEPROM header and what its second firmware area (FWL2) holds.
  - Never writes anything; it runs in check mode like in a real run.
  - C(nicflash) must run as a user that may reach the cards (normally root, so use I(become)).
options:
  cards:
    description:
      - PCI addresses (C([DOMAIN:]BUS:DEV.FN)) of the cards to list (C(nicflash -s)). Default is every card.
    type: list
    elements: str
    default: []
  crc:
    description:
      - Read each card's whole FWL2 bundle to check its CRC. C(false) is C(--no-crc), which is much faster.
    type: bool
    default: true
  nicflash:
    description:
      - The C(nicflash) program to run. A bare name is looked up on the host's C(PATH) and in the usual
        system directories.
    type: path
    default: nicflash
notes:
  - The simulated machine of the kiv tests is selected with the environment variable C(KIV_SIM); set it with
    the task's C(environment) keyword.
seealso:
  - module: kiv.nic.nic_firmware
author:
  - kiv developers (@kiv)
"""

EXAMPLES = r"""
- name: List the cards
  kiv.nic.nic_firmware_info:
    crc: false
  become: true
  register: nics

- name: Show each card's model, what it runs and what its FWL2 area holds
  ansible.builtin.debug:
    msg: "{{ item.address }} {{ item.model }} SN {{ item.identity.SN }} runs {{ item.running.version }},
          FWL2 {{ item.fwl2.firmware.version | default(item.fwl2.state) }}"
  loop: "{{ nics.cards }}"
"""

RETURN = r"""
cards:
  description:
    - One object per selected card, as C(nicflash --query --json) lists it (C(address), C(model),
      C(identity) with C(PC), C(SN) and C(MAC), C(running) with C(version), C(eeprom), C(fwl2) with
      C(state) C(valid), C(erased), C(invalid) or C(unknown) and, when valid, C(firmware.version)).
    - C(power_cycle_pending) is true when the FWL2 area holds a valid bundle of another version than the
      one the card runs (it runs that one after its next power cycle).
  returned: always
  type: list
  elements: dict
  sample:
    - address: "0000:02:00.0"
      model: XB-CARD-K1
      identity: {"PC": "XB-CARD-10G-K1", "SN": "K1H01C0", "MAC": "00:0d:4f:a0:01:00"}
      running: {"type": "VXFW", "version": "4.9.3 (2010-09-14)", "image_type": 0}
      fwl2: {"state": "valid", "firmware": {"version": "5.0.2 (2011-06-20)"}}
      power_cycle_pending: true
      result: ok
totals:
  description: The number of cards and of cards with each result word.
  returned: when nicflash ran
  type: dict
  sample: {"cards": 2, "ok": 2}
nicflash_version:
  description: The version of the nicflash that listed the cards.
  returned: when nicflash ran
  type: str
commands:
  description: The nicflash command line the module ran, as an argument list.
  returned: always
  type: list
  elements: list
msg:
  description: How many cards were listed; on failure nicflash's message.
  returned: always
  type: str
"""

import json

from ansible.module_utils.basic import AnsibleModule


def nicflash_path(module):
    name = module.params["nicflash"]
    if "/" in name:
        return name
    path = module.get_bin_path(name, required=False, opt_dirs=["/usr/sbin", "/usr/local/sbin", "/sbin"])
    if not path:
        module.fail_json(msg="%s not found on the host (install the kiv package or set nicflash)" % name, commands=[])
    return path


def failure_message(doc, err):
    if doc.get("message"):
        return doc["message"]
    lines = ["%s: %s: %s" % (c.get("address") or "(no card)", c.get("result"), c.get("message") or "")
             for c in doc.get("cards", []) if c.get("result") not in ("ok", "not_started")]
    return "; ".join(lines) or (err or "").strip() or "nicflash failed"


def main():
    module = AnsibleModule(
        argument_spec=dict(
            cards=dict(type="list", elements="str", default=[]),
            crc=dict(type="bool", default=True),
            nicflash=dict(type="path", default="nicflash"),
        ),
        supports_check_mode=True,
    )
    p = module.params
    argv = [nicflash_path(module), "--query", "--json"]
    for a in p["cards"]:
        if not a or "," in a or a.startswith("-"):
            module.fail_json(msg="%r is not a PCI address" % a, commands=[])
    if p["cards"]:
        argv += ["-s", ",".join(p["cards"])]
    if not p["crc"]:
        argv.append("--no-crc")
    rc, out, err = module.run_command(argv, use_unsafe_shell=False, environ_update={"LC_ALL": "C"})
    try:
        doc = json.loads(out)
    except ValueError:
        doc = None
    if not isinstance(doc, dict) or "cards" not in doc:
        lines = [line.strip() for line in (err or out).splitlines() if line.strip()]
        own = [line for line in lines if line.startswith(("ERROR", "nicflash:"))]
        module.fail_json(msg="nicflash failed: %s" % ((own or lines or ["status %d" % rc])[-1]), rc=rc,
                         stderr=err, commands=[argv])
    cards = doc["cards"]
    for c in cards:
        fwl2 = c.get("fwl2") or {}
        holds = (fwl2.get("firmware") or {}).get("version") if fwl2.get("state") == "valid" else None
        c["power_cycle_pending"] = bool(holds) and holds != (c.get("running") or {}).get("version")
    res = dict(changed=False, cards=cards, totals=doc.get("totals"), nicflash_version=doc.get("version"),
               commands=[argv])
    if rc != 0:
        module.fail_json(msg=failure_message(doc, err), stderr=err, **res)
    module.exit_json(msg="%d cards" % len(cards), **res)


if __name__ == "__main__":
    main()
