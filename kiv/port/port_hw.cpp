// Linux hardware backend: I/O ports through ioperm/iopl, physical memory through /dev/mem or the sysfs
// resource files of the PCI function whose BAR covers the range.
#include "port_hw.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/io.h>
#include <ctime>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

bool ports_open = false;
int devmem_fd = -2;     // -2: not tried yet, -1: unavailable
char refused_file[256]; // the resource file that refused the last mapping ("" when none did)

int hw_port_is_open() {
    return ports_open;
}

int hw_port_open() {
    if (ports_open) return 1;
    // The whole port range: configuration mechanism #1 and any card I/O BAR.
    if (ioperm(0, 0x10000, 1) == 0 || iopl(3) == 0) ports_open = true;
    return ports_open;
}

uint32_t hw_in(uint16_t port, unsigned width) {
    return width == 1 ? inb(port) : width == 2 ? inw(port) : inl(port);
}

void hw_out(uint16_t port, unsigned width, uint32_t v) {
    if (width == 1)
        outb((uint8_t)v, port);
    else if (width == 2)
        outw((uint16_t)v, port);
    else
        outl(v, port);
}

// Maps the range through the resource file of the BAR that covers it; *refused is the errno of a resource
// file that could not be opened for lack of privilege (else left alone).
void *sysfs_resource_map(uint64_t addr, size_t len, int *refused) {
    const char *root = "/sys/bus/pci/devices";
    DIR *d = opendir(root);
    if (!d) return nullptr;
    void *result = nullptr;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string dev = std::string(root) + "/" + e->d_name;
        FILE *f = fopen((dev + "/resource").c_str(), "r");
        if (!f) continue;
        unsigned long long start, end, flags;
        for (int i = 0; i < 6 && fscanf(f, "%llx %llx %llx", &start, &end, &flags) == 3; i++) {
            if (!(flags & 0x200) || start == 0 || addr < start || addr + len - 1 > end) continue;
            int fd = open((dev + "/resource" + std::to_string(i)).c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
            std::string file = dev + "/resource" + std::to_string(i);
            if (fd < 0) {
                if (errno == EACCES || errno == EPERM) {
                    *refused = errno;
                    snprintf(refused_file, sizeof refused_file, "%s", file.c_str());
                }
                continue;
            }
            void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)(addr - start));
            if (p == MAP_FAILED && (errno == EACCES || errno == EPERM)) {
                *refused = errno;
                snprintf(refused_file, sizeof refused_file, "%s", file.c_str());
            }
            close(fd);
            if (p != MAP_FAILED) {
                result = p;
                break;
            }
        }
        fclose(f);
        if (result) break;
    }
    closedir(d);
    return result;
}

void *hw_phys_map(uint64_t addr, size_t len) {
    refused_file[0] = 0;
    if (devmem_fd == -2) devmem_fd = open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
    int saved = ENODEV;
    if (devmem_fd >= 0) {
        // off_t is 64 bits here: ranges above 4 GiB are mapped where they are.
        void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, devmem_fd, (off_t)addr);
        if (p != MAP_FAILED) return p;
        saved = errno;
    } else {
        saved = errno;
    }
    int refused = 0;
    if (void *p = sysfs_resource_map(addr, len, &refused)) return p;
    // Without /dev/mem (a kernel or container that has none), the resource file's refusal is the reason.
    if (!refused) refused_file[0] = 0;
    errno = refused && saved != EACCES && saved != EPERM && saved != 0 && devmem_fd < 0 ? refused : saved;
    return nullptr;
}

void hw_sleep_ms(unsigned ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint64_t hw_clock_usecs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

const char *hw_lock_dir() {
    return "/run/kiv";
}

const char *hw_state_dir() {
    return "/var/lib/kiv";
}

} // namespace

const char *kiv_port_hw_refused_file() {
    return refused_file[0] ? refused_file : nullptr;
}

const kiv_port_ops kiv_port_hw_ops = {
    "hardware", false,   hw_port_is_open, hw_port_open,   hw_in,       hw_out,       hw_phys_map, nullptr,
    nullptr,    nullptr, hw_sleep_ms,     hw_clock_usecs, hw_lock_dir, hw_state_dir, nullptr,
};
