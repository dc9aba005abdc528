// Options every program answers the same way: --help and --version.
#pragma once

// The project's version and the source revision the program was built from.
const char *kiv_version_string();

// Looks for "--help" or "--version" among the arguments before a "--". "--help" prints the program's help
// text on standard output; "--version" prints "<program> (kiv) <version>"; either ends the process with
// status 0. Any other argument is left to the program's own option parsing. Call it first in main.
void kiv_cli_standard(int argc, char **argv, const char *program, const char *help_text);

// After a usage error: "Try 'PROGRAM --help' for more information." on standard error.
void kiv_cli_try_help(const char *program);

struct kiv_err_t;
// The programs' one fatal form of a library call: a failure (rc < 0) ends the program with the call's
// report (kiv_report: the "ERROR:" line, the fatal hook, exit status 1); otherwise rc is returned.
int kiv_cli_fatal(int rc, const kiv_err_t *err);

struct kiv_pci_addr;
// Parses one PCI address as the programs' options take it: [DOMAIN:]BUS:DEV.FN in hexadecimal, a domain
// of at most 4 digits, a bus of at most 2, a device of at most 2 (up to 1f) and a function of 1 (up to 7);
// the domain is 0 when not given. Returns 0, or -1 when the text is no such address (*out unchanged).
int kiv_parse_pci_addr(const char *text, kiv_pci_addr *out);
