// Mapping physical ranges into the process.
#include "kiv.h"
#include "port/port.h"
#include "port/vfio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int ioremap_dev(const char *file, u64 addr, size_t size, void **out, kiv_err_t *err) {
    *out = nullptr;
    if (!kiv_port_is_open()) kiv_port_open();
    u64 page = addr & ~(u64)0xFFF;
    u64 len = ((addr + size + 0xFFF) & ~(u64)0xFFF) - page;
    void *p = kiv_phys_map(page, (size_t)len);
    if (p && (u64)(uintptr_t)p != page) {
        *out = (char *)p + (addr & 0xFFF);
        return 0;
    }
    int e = p ? EFAULT : errno;
    kiv_access_refused(KIV_PRIV_MEMORY, e);
    kiv_err_plain(err, "%s %s(%llx,%lu) failed:%d:%s\n", "mapping", file ? file : kiv_refused_map_file(),
                  (unsigned long long)addr, (unsigned long)len, e, strerror(e));
    errno = e;
    return -1;
}

void *ioremap_dev(const char *file, u64 addr, size_t size, int nofail) {
    kiv_err_t err;
    void *p;
    if (ioremap_dev(file, addr, size, &p, &err) != 0 && !nofail) kiv_report(&err);
    return p;
}
