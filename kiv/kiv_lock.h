// Handing a card's lock to a forked child.
//
// A forked child does not share its parent's card locks (kiv_try_lock_card refuses it the cards its
// parent holds). A program that takes cards in its own process first and then hands each to a child of
// its own (nicflash saves every card before any is programmed, then programs them in workers) passes the
// lock explicitly instead, so that no other process can take the card between the two.
#pragma once

#include "kiv.h"

#include <string>

// In a child forked while its parent held this card's lock: keeps the inherited open file of the lock,
// which holds the lock for both, as this process's own. 0 when it did; -1 when the parent held no lock of
// this card at the fork (take it with kiv_try_lock_card then). Only the child that the card was handed to
// may call it.
int kiv_lock_card_inherited(pci_dev_t dev);

// Opens a directory whose files this program trusts (a backup directory), checked as the lock directory
// is: never through a symbolic link, owned by root or by uid owner, writable by neither group nor others.
// what names it in the reason ("backup directory"). The descriptor (open the files in it with openat and
// O_NOFOLLOW), or -1 with the reason in why.
int kiv_owned_dir_open(const char *dir, const char *what, unsigned owner, std::string *why);
