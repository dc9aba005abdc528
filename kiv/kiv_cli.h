// Options every program answers the same way: --help and --version.
#pragma once

// The project's version and the source revision the program was built from.
const char *kiv_version_string();

// Looks for "--help" or "--version" among the arguments before a "--". "--help" prints the program's help
// text on standard output; "--version" prints "<program> (kiv) <version>"; either ends the process with
// status 0. Any other argument is left to the program's own option parsing. Call it first in main.
void kiv_cli_standard(int argc, char **argv, const char *program, const char *help_text);
