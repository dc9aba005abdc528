#include "kiv_cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv_version.h"

const char *kiv_version_string() {
    return KIV_VERSION " (" KIV_GIT_REVISION ")";
}

void kiv_cli_standard(int argc, char **argv, const char *program, const char *help_text) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--") == 0) return;
        if (strcmp(argv[i], "--help") == 0) {
            fputs(help_text, stdout);
            exit(fflush(stdout) == 0 ? 0 : 1);
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("%s (kiv) %s\n", program, kiv_version_string());
            exit(fflush(stdout) == 0 ? 0 : 1);
        }
    }
}
