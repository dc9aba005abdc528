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
// may call it. The copies of the parent's other card locks are closed: the child holds its own card only,
// and writes its process id in the lock file, to be named as the holder if the parent ends first.
int kiv_lock_card_inherited(pci_dev_t dev);
// In a forked child: closes the copies of every card lock its parent held (their locks stay the parent's).
void kiv_lock_drop_inherited(void);

// Opens a directory whose files this program trusts (a backup directory), checked as the lock directory
// is: never through a symbolic link, owned by root or by uid owner, writable by neither group nor others.
// what names it in the reason ("backup directory"). The descriptor (open the files in it with openat and
// O_NOFOLLOW), or -1 with the reason in why.
int kiv_owned_dir_open(const char *dir, const char *what, unsigned owner, std::string *why);

// Opens a directory of this program's own files that every user's run shares (the history of writes), as
// the lock directory is opened: when checked, never through a symbolic link, owned by root, writable by
// neither group nor others, created with mode 0755 when missing; unchecked (a simulated machine's
// directory), only opened. The descriptor, or -1 with the reason in why.
int kiv_root_dir_open(const char *dir, const char *what, int checked, std::string *why);
