// kivsim: create, show and reset simulated machines.
#include "sim.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

using kivsim::Machine;

static int usage() {
    fprintf(stderr, "usage: kivsim presets\n"
                    "       kivsim create DIR [PRESET]   (default preset: basic)\n"
                    "       kivsim show DIR\n"
                    "       kivsim reset DIR\n"
                    "       kivsim check DIR\n");
    return 1;
}

static int show(const std::string &dir) {
    std::string err;
    auto m = Machine::load(dir, err);
    if (!m) {
        fprintf(stderr, "kivsim: %s\n", err.c_str());
        return 1;
    }
    if (m->mmconfig_base())
        printf("configuration window: 0x%llx, %llu MiB\n", (unsigned long long)m->mmconfig_base(),
               (unsigned long long)(m->mmconfig_size() >> 20));
    else
        printf("configuration window: none\n");
    for (auto &f : m->functions()) {
        const uint8_t *c = f.cfg;
        printf("%s %02x%02x: %02x%02x:%02x%02x", f.name().c_str(), c[0x0B], c[0x0A], c[1], c[0], c[3], c[2]);
        if (c[8]) printf(" (rev %02x)", c[8]);
        if ((c[0x0E] & 0x7F) == 1) printf(" [bridge to %02x]", c[0x19]);
        if (f.hidden) printf(" [hidden]");
        printf("\n");
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    std::string err;
    if (cmd == "presets" && argc == 2) {
        for (auto &p : kivsim::presets()) printf("%-12s %s\n", p.name, p.summary);
        return 0;
    }
    if (argc < 3) return usage();
    std::string dir = argv[2];
    if (cmd == "create" && argc <= 4) {
        const char *name = argc == 4 ? argv[3] : "basic";
        const kivsim::Preset *preset = nullptr;
        for (auto &p : kivsim::presets())
            if (strcmp(p.name, name) == 0) preset = &p;
        if (!preset) {
            fprintf(stderr, "kivsim: no preset \"%s\" (kivsim presets lists them)\n", name);
            return 1;
        }
        struct stat st;
        if (stat((dir + "/machine.toml").c_str(), &st) == 0) {
            fprintf(stderr, "kivsim: %s already holds a machine; kivsim reset puts it back to power-on\n",
                    dir.c_str());
            return 1;
        }
        if (!Machine::create(dir, preset->toml, err)) {
            fprintf(stderr, "kivsim: %s\n", err.c_str());
            return 1;
        }
        printf("created %s (%s)\n", dir.c_str(), name);
        return 0;
    }
    if (cmd == "show" && argc == 3) return show(dir);
    if ((cmd == "reset" || cmd == "check") && argc == 3) {
        bool ok = cmd == "reset" ? Machine::reset(dir, err) : Machine::load(dir, err) != nullptr;
        if (!ok) {
            fprintf(stderr, "kivsim: %s\n", err.c_str());
            return 1;
        }
        return 0;
    }
    return usage();
}
