#include "kiv_cli.h"
#include "kiv.h"

#include <cstdio>
#include <cstdlib>
#include <cctype>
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
            // Output that cannot be flushed, as on a full disk, turns the exit status into 1.
            exit(fflush(stdout) == 0 ? 0 : 1);
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("%s (kiv) %s\n", program, kiv_version_string());
            exit(fflush(stdout) == 0 ? 0 : 1);
        }
    }
}

int kiv_cli_fatal(int rc, const kiv_err_t *err) {
    if (rc < 0) kiv_report(err);
    return rc;
}

void kiv_cli_try_help(const char *program) {
    kiv_log(KIV_LOG_WARNING, "Try '%s --help' for more information.\n", program);
}

namespace {

// A field of at most max_digits hexadecimal digits and at most max, from p up to end.
bool hex_field(const char *p, const char *end, int max_digits, unsigned max, unsigned *v) {
    if (end <= p || end - p > max_digits) return false;
    unsigned x = 0;
    for (; p < end; p++) {
        if (!isxdigit((unsigned char)*p)) return false;
        x = x * 16 +
            (unsigned)(isdigit((unsigned char)*p) ? *p - '0' : (tolower((unsigned char)*p) - 'a' + 10));
    }
    *v = x;
    return x <= max;
}

} // namespace

int kiv_parse_pci_addr(const char *text, kiv_pci_addr *out) {
    const char *end = text + strlen(text);
    const char *dot = strrchr(text, '.');
    if (!dot) return -1;
    const char *c2 = nullptr, *c1 = nullptr;
    // Leaves c2 at the last colon before the dot and c1 at the one before it: 4 and 7 are their
    // offsets in "0000:02:00.0", c1 first. With a third colon, the domain text contains a colon
    // and hex_field rejects it.
    for (const char *p = text; p < dot; p++) {
        if (*p != ':') continue;
        c1 = c2;
        c2 = p;
    }
    if (!c2) return -1;
    kiv_pci_addr a = {0, 0, 0, 0};
    const char *bus = c1 ? c1 + 1 : text;
    if (c1 && !hex_field(text, c1, 4, 0xFFFF, &a.domain)) return -1;
    if (!hex_field(bus, c2, 2, 0xFF, &a.bus) || !hex_field(c2 + 1, dot, 2, 0x1F, &a.dev) ||
        !hex_field(dot + 1, end, 1, 7, &a.fn))
        return -1;
    *out = a;
    return 0;
}
