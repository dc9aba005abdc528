// Full-bus scans of a simulated machine by each configuration-access method: time per scan,
// configuration accesses per scan, and the cost of one simulated configuration access.
#include "kiv.h"
#include "kiv_internal.h"
#include "port/port.h"
#include "port/port_sim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

// Builds a simulated machine from the first preset in a temporary directory, points the library at
// it through KIV_SIM, and times it in two stages. The first stage repeats for each access method:
// a warm-up scan, a timed loop of rescans, then a timed loop of single register reads. The second
// compares raw port pairs with pci_read_long. Each stage starts from kiv_pci_reset_all and sets
// KIV_PCI before pci_alloc.
int main(int argc, char **argv) {
    int scans = argc > 1 ? atoi(argv[1]) : 50;
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/kivbench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl, err;
    if (kivsim::Machine::create(dir, kivsim::presets()[0].toml, &err) != 0) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    setenv("KIV_SIM", dir.c_str(), 1);
    printf("%-8s %12s %16s %14s %10s\n", "method", "ms/scan", "accesses/scan", "ns/access", "devices");
    for (const char *method : {"mm", "iocf8"}) {
        kiv_pci_reset_all();
        setenv("KIV_PCI", method, 1);
        pci_access *pci = pci_alloc();
        kivsim::Machine *m = kiv_port_sim_machine();
        // This scan stays outside the timing; it fills the device list that is counted below and
        // whose head serves the register reads.
        pci_scan_bus(pci);
        int devices = 0;
        for (pci_dev_t d = pci->devices; d; d = d->next) devices++;
        uint64_t before = m->access_count();
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < scans; i++) {
            kiv_pci_rescan();
            pci_scan_bus(pci);
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double accesses = (double)(m->access_count() - before) / scans;
        // The simulated access alone: repeated reads of one register of a present function.
        const int reads = 2000000;
        uint64_t b2 = m->access_count();
        auto t1 = std::chrono::steady_clock::now();
        // Summing the values and testing the sum in the printf keeps the reads from being
        // optimised away; unsigned wraparound is harmless here.
        unsigned sink = 0;
        for (int i = 0; i < reads; i++) sink += pci_read_long(pci->devices, 0);
        double s2 = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
        // Accesses per read, which turns time per read into time per access: 2000000 reads in 0.6
        // s are 300 ns each, so at 3 accesses a read the table shows 100 ns.
        double per = (double)(m->access_count() - b2) / reads;
        printf("%-8s %12.3f %16.0f %14.1f %10d%s\n", method, 1e3 * s / scans, accesses,
               1e9 * s2 / reads / per, devices, sink == 1 ? " " : "");
    }
    // The port-I/O method's address/data pair with and without the machine-wide lock around it.
    {
        kiv_pci_reset_all();
        setenv("KIV_PCI", "iocf8", 1);
        pci_access *pci = pci_alloc();
        pci_scan_bus(pci);
        pci_dev_t d = pci->devices;
        const int reads = 500000;
        unsigned sink = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reads; i++) {
            // The address must be written first, because it selects what the following read of
            // 0xCFC returns.
            kiv_port_out32(0xCF8, d->cfg_addr);
            sink += kiv_port_in32(0xCFC);
        }
        double bare = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reads; i++) sink += pci_read_long(d, 0);
        double locked = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        printf("iocf8 read (address/data pair): %.1f ns without the machine-wide lock, %.1f ns with it "
               "(%.2fx)%s\n",
               1e9 * bare / reads, 1e9 * locked / reads, locked / bare, sink == 1 ? " " : "");
    }
    printf("(ns/access is per simulated port or memory access, fences counted as accesses: an iocf8 read is\n"
           " two port accesses, an mm read one memory access between two fences. The mm method probes all\n"
           " eight functions of every slot of every bus in its window, hence its many more accesses.)\n");
    kiv_pci_reset_all();
    std::string rm = "rm -rf " + dir;
    return system(rm.c_str()) == 0 ? 0 : 1;
}
