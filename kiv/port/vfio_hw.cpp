// The Linux kernel's side of VFIO and lockdown: sysfs for the drivers and IOMMU groups, /dev/vfio for
// the devices (the kernel's public interface, <linux/vfio.h>).
#include "port_hw.h"
#include "vfio.h"
#include "xcalls.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/vfio.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Carries out VFIO and lockdown queries against the Linux kernel and picks the operations record
// that serves the process. Callers go through kiv_vfio(), which returns the hardware record, a
// registered simulator's record, or a stub record that reports no lockdown and no IOMMU. On
// hardware a card is first unbound from its driver, then bound to vfio-pci, then opened through
// its IOMMU group; the handle returned indexes a process-wide table used by the region, read,
// write, map and close calls. Configuration access through sysfs is separate and keeps its own
// table of descriptors. The closing functions turn a refused access into a note that tells
// lockdown from missing privilege.
extern char **environ;

namespace {

const char kDevices[] = "/sys/bus/pci/devices/";
const char kDrivers[] = "/sys/bus/pci/drivers/";

// Writes text to a sysfs file: async-signal-safe (no allocation).
int put(const char *path, const char *text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = write(fd, text, strlen(text));
    // Saved before close(), which may overwrite the errno that the caller is to see.
    int e = errno;
    close(fd);
    if (n < 0) {
        errno = e;
        return -1;
    }
    return 0;
}

// dst = a + b + c, cut to len: async-signal-safe.
void join(char *dst, size_t len, const char *a, const char *b, const char *c = "") {
    // The n + 1 < len test keeps room for the terminator, so len must be at least 1. With len 4,
    // "ab" and "cde" give "abc".
    size_t n = 0;
    for (const char *s : {a, b, c})
        for (; *s && n + 1 < len; s++) dst[n++] = *s;
    dst[n] = 0;
}

// The last path component that a link names, or -1 when there is no link: async-signal-safe.
int link_name(const char *path, char *buf, size_t len) {
    char target[512];
    // readlink does not terminate its result, so one byte of the buffer is held back for the zero
    // written below.
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n < 0) return -1;
    target[n] = 0;
    const char *slash = strrchr(target, '/');
    join(buf, len, slash ? slash + 1 : target, "");
    return 0;
}

const char *hw_lockdown() {
    // Static because the caller receives a pointer into it; the next call reads the kernel's file
    // again and overwrites it.
    static char mode[32];
    // A tree of configuration files that stands for the kernel's (KIV_SYSFS_ROOT, tests) has no lockdown:
    // the tests that use one stay the same on a host that is itself locked down.
    if (const char *r = getenv("KIV_SYSFS_ROOT"); r && *r) return "none";
    // "none [integrity] confidentiality": the bracketed word is the mode.
    int fd = open("/sys/kernel/security/lockdown", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "none";
    char text[128];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return "none";
    text[n] = 0;
    // In "none [integrity] confidentiality" the brackets stand at offsets 5 and 15, so the mode is
    // the 15 - 5 - 1 = 9 characters between them. Text without a bracket pair, or a mode of 32
    // characters or more, counts as "none".
    const char *open_b = strchr(text, '['), *close_b = open_b ? strchr(open_b, ']') : nullptr;
    if (!close_b || close_b - open_b - 1 >= (long)sizeof mode) return "none";
    snprintf(mode, sizeof mode, "%.*s", (int)(close_b - open_b - 1), open_b + 1);
    return mode;
}

int hw_iommu_present() {
    DIR *d = opendir("/sys/kernel/iommu_groups");
    if (!d) return 0;
    bool any = false;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') any = true;
    closedir(d);
    return any;
}

// The iommu_group link ends in the group's number: a target ending in "/iommu_groups/17" gives
// "17", then 17. A last component with anything after its digits gives -1.
int hw_iommu_group(const char *fn) {
    char path[256], name[64];
    join(path, sizeof path, kDevices, fn, "/iommu_group");
    if (link_name(path, name, sizeof name) != 0) return -1;
    char *end;
    long g = strtol(name, &end, 10);
    return *end || g < 0 ? -1 : (int)g;
}

int hw_driver(const char *fn, char *buf, size_t len) {
    char path[256];
    join(path, sizeof path, kDevices, fn);
    struct stat st;
    // The function's own directory is checked first, so an unknown function (-1) is told apart
    // from a known one that no driver holds (0 with an empty buf).
    if (stat(path, &st) != 0) return -1;
    join(path, sizeof path, kDevices, fn, "/driver");
    if (link_name(path, buf, len) != 0) buf[0] = 0;
    return 0;
}

int hw_group_functions(int group, char (*names)[16], int max) {
    std::string path = "/sys/kernel/iommu_groups/" + std::to_string(group) + "/devices";
    DIR *d = opendir(path.c_str());
    if (!d) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // Names past max are counted but not stored: a group of 3 with max 2 fills two entries and
        // returns 3, so a result above max tells the caller that the list is cut. A full address
        // such as "0000:02:00.0" takes 12 of the 15 characters kept.
        if (n < max) snprintf(names[n], 16, "%.15s", e->d_name);
        n++;
    }
    closedir(d);
    return n;
}

int hw_vfio_pci_present() {
    struct stat st;
    return stat("/sys/bus/pci/drivers/vfio-pci", &st) == 0 && S_ISDIR(st.st_mode);
}

// modprobe where the system keeps it: a regular file of root's that no one else may write.
const char *trusted_modprobe() {
    for (const char *p : {"/usr/sbin/modprobe", "/sbin/modprobe", "/usr/bin/modprobe", "/bin/modprobe"}) {
        struct stat st;
        // stat follows links, so where modprobe is a symbolic link the type, owner and mode tested
        // are those of its target. The mask 022 is the write bit of group and others.
        if (stat(p, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && !(st.st_mode & 022) &&
            (st.st_mode & 0111))
            return p;
    }
    return nullptr;
}

int hw_load_vfio_pci() {
    const char *modprobe = trusted_modprobe();
    if (!modprobe) {
        errno = ENOENT;
        return -1;
    }
    char arg0[] = "modprobe", arg1[] = "vfio-pci";
    char *argv[] = {arg0, arg1, nullptr};
    // The child gets this one variable as its whole environment, so nothing set by the caller
    // reaches modprobe.
    char env0[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *envp[] = {env0, nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, modprobe, nullptr, nullptr, argv, envp);
    // posix_spawn returns the error number instead of setting errno, so it is copied there for the
    // caller.
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    int status;
    // A signal can interrupt the wait while modprobe still runs; only that case is retried.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A clean exit alone is not enough: the driver's directory must also have appeared in sysfs.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !hw_vfio_pci_present()) {
        errno = ENODEV;
        return -1;
    }
    return 0;
}

int hw_bind_vfio(const char *fn) {
    char path[256];
    join(path, sizeof path, kDevices, fn, "/driver_override");
    // The override makes vfio-pci the only driver that may match the function, so it must be
    // written before the probe.
    if (put(path, "vfio-pci") != 0) return -1;
    // A probe attaches only a function that has no driver; one still held by another driver must
    // go through hw_unbind first.
    if (put("/sys/bus/pci/drivers_probe", fn) != 0) return -1;
    char drv[KIV_DRIVER_NAME_MAX];
    if (hw_driver(fn, drv, sizeof drv) != 0) return -1;
    // The probe's write can succeed without vfio-pci taking the function, so the link is read
    // back. A function left without a driver gives "" here and fails too.
    if (strcmp(drv, "vfio-pci") != 0) {
        errno = ENODEV;
        return -1;
    }
    return 0;
}

int hw_unbind(const char *fn, const char *driver) {
    char path[256];
    join(path, sizeof path, kDrivers, driver, "/unbind");
    return put(path, fn);
}

int hw_give_back(const char *fn, const char *driver) {
    char path[256], link[256], drv[KIV_DRIVER_NAME_MAX];
    join(link, sizeof link, kDevices, fn, "/driver");
    // A failed step is remembered but does not stop the later ones, so the override is still
    // cleared and the old driver still tried when the unbind fails.
    int rc = 0;
    // Only vfio-pci's hold is ours to end: a card that someone bound to another driver since keeps it.
    if (link_name(link, drv, sizeof drv) == 0) {
        if (strcmp(drv, "vfio-pci") != 0) return 0;
        join(path, sizeof path, kDrivers, drv, "/unbind");
        if (put(path, fn) != 0) rc = -1;
    }
    join(path, sizeof path, kDevices, fn, "/driver_override");
    // A lone newline clears the override. This comes before the bind below, because a function
    // whose override still names vfio-pci would not match its former driver.
    if (put(path, "\n") != 0) rc = -1;
    if (driver && *driver) {
        join(path, sizeof path, kDrivers, driver, "/bind");
        if (put(path, fn) != 0) rc = -1;
    }
    return rc;
}

// The open devices: the container, group and device descriptors of each. Devices of one IOMMU group share
// its container and group (a group can be opened once only).
struct Device {
    // -1 marks a descriptor that this entry does not hold. Among the open devices of a group only
    // the first in the table holds the group and container; the others keep just their own device
    // descriptor.
    int number = -1, container = -1, group = -1, device = -1;
};
// The index is the handle given to callers, so entries are never erased: a closed one is reset in
// place and its handle is not used again.
std::vector<Device> devices;

// Callers pass errno as e, so its value is taken before the close() calls can change it. The
// constant -1 lets a failing open return this call directly.
int fail_close(Device &d, int e) {
    for (int fd : {d.device, d.group, d.container})
        if (fd >= 0) close(fd);
    errno = e;
    return -1;
}

// The group's descriptors from a device of it that is open.
const Device *open_group(int group) {
    for (const Device &d : devices)
        if (d.number == group && d.device >= 0) return &d;
    return nullptr;
}

int hw_open_device(int group, const char *fn) {
    Device d;
    d.number = group;
    // The new entry borrows the open group's descriptor without recording it, so a failure here
    // has nothing to close.
    if (const Device *g = open_group(group)) {
        d.device = ioctl(g->group, VFIO_GROUP_GET_DEVICE_FD, fn);
        if (d.device < 0) return -1;
        devices.push_back(d);
        return (int)devices.size() - 1;
    }
    d.container = open("/dev/vfio/vfio", O_RDWR | O_CLOEXEC);
    if (d.container < 0) return -1;
    if (ioctl(d.container, VFIO_GET_API_VERSION) != VFIO_API_VERSION ||
        ioctl(d.container, VFIO_CHECK_EXTENSION, VFIO_TYPE1v2_IOMMU) <= 0)
        return fail_close(d, ENOTSUP);
    std::string gpath = "/dev/vfio/" + std::to_string(group);
    d.group = open(gpath.c_str(), O_RDWR | O_CLOEXEC);
    if (d.group < 0) return fail_close(d, errno);
    vfio_group_status status = {};
    status.argsz = sizeof status;
    if (ioctl(d.group, VFIO_GROUP_GET_STATUS, &status) != 0) return fail_close(d, errno);
    // A group is viable only when none of its functions is held by a driver outside VFIO; one
    // neighbour still in use by the host is enough to end here with EBUSY.
    if (!(status.flags & VFIO_GROUP_FLAGS_VIABLE)) return fail_close(d, EBUSY);
    // The kernel requires this order: the group joins the container, then the container gets its
    // IOMMU type, and only then does the group hand out device descriptors.
    if (ioctl(d.group, VFIO_GROUP_SET_CONTAINER, &d.container) != 0) return fail_close(d, errno);
    if (ioctl(d.container, VFIO_SET_IOMMU, VFIO_TYPE1v2_IOMMU) != 0) return fail_close(d, errno);
    d.device = ioctl(d.group, VFIO_GROUP_GET_DEVICE_FD, fn);
    if (d.device < 0) return fail_close(d, errno);
    devices.push_back(d);
    return (int)devices.size() - 1;
}

// An unknown or closed handle becomes descriptor -1, on which the system calls of the functions
// below fail with EBADF.
int device_fd(int h) {
    return h >= 0 && (size_t)h < devices.size() ? devices[(size_t)h].device : -1;
}

int hw_region(int h, unsigned index, kiv_vfio_region *r) {
    vfio_region_info info = {};
    // argsz tells the kernel how much of the structure the caller provides; it must be set before
    // the call.
    info.argsz = sizeof info;
    info.index = index;
    if (ioctl(device_fd(h), VFIO_DEVICE_GET_REGION_INFO, &info) != 0) return -1;
    r->size = info.size;
    r->offset = info.offset;
    // The kernel's flag bits are translated one by one, so callers need not know them: a region
    // that can be read, written and mapped gives 1 | 2 | 4 = 7.
    r->flags = (info.flags & VFIO_REGION_INFO_FLAG_READ ? KIV_VFIO_REGION_READ : 0) |
               (info.flags & VFIO_REGION_INFO_FLAG_WRITE ? KIV_VFIO_REGION_WRITE : 0) |
               (info.flags & VFIO_REGION_INFO_FLAG_MMAP ? KIV_VFIO_REGION_MMAP : 0);
    return 0;
}

// off counts from the start of the device file, so the caller adds the region's offset from
// hw_region to the position inside the region. hw_write and hw_map take it the same way.
ssize_t hw_read(int h, void *buf, size_t len, uint64_t off) {
    return pread(device_fd(h), buf, len, (off_t)off);
}

ssize_t hw_write(int h, const void *buf, size_t len, uint64_t off) {
    return pwrite(device_fd(h), buf, len, (off_t)off);
}

// Shared, so that stores reach the device. mmap needs off to be a multiple of the page size.
void *hw_map(int h, uint64_t off, size_t len) {
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, device_fd(h), (off_t)off);
    return p == MAP_FAILED ? nullptr : p;
}

// Async-signal-safe. The group and container go with the last device of the group; one that another
// device still uses passes to it.
void hw_close_device(int h) {
    if (h < 0 || (size_t)h >= devices.size()) return;
    Device &d = devices[(size_t)h];
    if (d.device >= 0) close(d.device);
    // Cleared at once so that fail_close below does not close the same descriptor twice.
    d.device = -1;
    // Handing over to the first open device of the group keeps the holder the one that open_group
    // finds. Closing the group while another device uses it would leave later opens without a
    // group descriptor.
    if (d.group >= 0)
        for (Device &o : devices)
            if (&o != &d && o.number == d.number && o.device >= 0) {
                o.group = d.group;
                o.container = d.container;
                d.group = d.container = -1;
                break;
            }
    // After a handover all three fields are -1 and nothing is closed here; for the group's last
    // device this closes the group and the container.
    fail_close(d, 0);
    d = Device{};
}

int hw_list_functions(void (*each)(void *, const char *), void *ctx) {
    DIR *d = opendir(kDevices);
    if (!d) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // The name lies in readdir's buffer and may be gone after the next entry, so each must
        // copy what it wants to keep.
        each(ctx, e->d_name);
        n++;
    }
    closedir(d);
    return n;
}

// One descriptor per function's configuration file, opened read-write where allowed.
struct ConfigFile {
    char fn[16];
    int fd;
};
std::vector<ConfigFile> config_files;

// The first use of a function opens its file and later calls reuse the descriptor, which stays
// open. A failed open is not remembered, so the next call tries again.
int config_fd(const char *fn) {
    for (const ConfigFile &c : config_files)
        if (strcmp(c.fn, fn) == 0) return c.fd;
    char path[256];
    join(path, sizeof path, kDevices, fn, "/config");
    int fd = open(path, O_RDWR | O_CLOEXEC);
    // Reading is still possible where writing is not, so a refused read-write open falls back to
    // read-only; a pwrite on that descriptor then fails.
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
        fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ConfigFile c = {};
    snprintf(c.fn, sizeof c.fn, "%.15s", fn);
    c.fd = fd;
    config_files.push_back(c);
    return fd;
}

ssize_t hw_config_read(const char *fn, void *buf, size_t len, uint64_t off) {
    int fd = config_fd(fn);
    return fd < 0 ? -1 : pread(fd, buf, len, (off_t)off);
}

ssize_t hw_config_write(const char *fn, const void *buf, size_t len, uint64_t off) {
    int fd = config_fd(fn);
    return fd < 0 ? -1 : pwrite(fd, buf, len, (off_t)off);
}

long hw_config_size(const char *fn) {
    int fd = config_fd(fn);
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 ? (long)st.st_size : -1;
}

const char *hw_refused_file() {
    return kiv_port_hw_refused_file();
}

} // namespace

// Filled by position, in the order of the fields in kiv_vfio_ops. Several neighbours have the same
// type, such as give_back and unbind, so the compiler would accept them swapped.
const kiv_vfio_ops kiv_vfio_hw_ops = {
    hw_lockdown,         hw_iommu_present,  hw_iommu_group, hw_driver,       hw_group_functions,
    hw_vfio_pci_present, hw_load_vfio_pci,  hw_bind_vfio,   hw_give_back,    hw_unbind,
    hw_open_device,      hw_region,         hw_read,        hw_write,        hw_map,
    hw_close_device,     hw_list_functions, hw_config_read, hw_config_write, hw_config_size,
    hw_refused_file,
};

namespace {

// Null until a simulator registers its record; kiv_vfio then falls back to none_ops.
const kiv_vfio_ops *sim_ops = nullptr;

// A simulated backend without VFIO operations of its own (a test's record): no lockdown, no IOMMU, and
// never the host's kernel.
const char *none_lockdown() {
    return "none";
}
int none_0() {
    return 0;
}
int none_fn(const char *) {
    errno = ENODEV;
    return -1;
}
int none_driver(const char *, char *, size_t) {
    errno = ENODEV;
    return -1;
}
int none_group(int, char (*)[16], int) {
    errno = ENODEV;
    return -1;
}
int none_fn2(const char *, const char *) {
    errno = ENODEV;
    return -1;
}
int none_open(int, const char *) {
    errno = ENODEV;
    return -1;
}
int none_region(int, unsigned, kiv_vfio_region *) {
    errno = ENODEV;
    return -1;
}
ssize_t none_read(int, void *, size_t, uint64_t) {
    errno = ENODEV;
    return -1;
}
ssize_t none_write(int, const void *, size_t, uint64_t) {
    errno = ENODEV;
    return -1;
}
void *none_map(int, uint64_t, size_t) {
    errno = ENODEV;
    return nullptr;
}
void none_close(int) {}
int none_list(void (*)(void *, const char *), void *) {
    errno = ENODEV;
    return -1;
}
ssize_t none_cread(const char *, void *, size_t, uint64_t) {
    errno = ENODEV;
    return -1;
}
ssize_t none_cwrite(const char *, const void *, size_t, uint64_t) {
    errno = ENODEV;
    return -1;
}
long none_csize(const char *) {
    return -1;
}
const char *none_refused() {
    return nullptr;
}

// Positional as well. Every slot is filled, so callers can call through any field without testing
// it for null.
const kiv_vfio_ops none_ops = {
    none_lockdown, none_0,     none_fn,   none_driver, none_group,  none_0,     none_0,
    none_fn,       none_fn2,   none_fn2,  none_open,   none_region, none_read,  none_write,
    none_map,      none_close, none_list, none_cread,  none_cwrite, none_csize, none_refused,
};

} // namespace

// Only the pointer is kept, so the record must outlive its use; a later registration replaces it.
void kiv_vfio_register_simulator(const kiv_vfio_ops *ops) {
    sim_ops = ops;
}

// The backend is asked on each call and nothing is cached, so a changed backend takes effect at
// the next call. A registered simulator record is ignored while the hardware serves the process.
const kiv_vfio_ops *kiv_vfio() {
    if (!kiv_port_simulated()) return &kiv_vfio_hw_ops;
    return sim_ops ? sim_ops : &none_ops;
}

const char *kiv_lockdown_mode() {
    return kiv_vfio()->lockdown();
}

// Any mode other than "none" counts as locked down, "integrity" and "confidentiality" alike.
bool kiv_locked_down() {
    return strcmp(kiv_lockdown_mode(), "none") != 0;
}

void kiv_access_refused(int what, int e) {
    // Only EPERM is taken for lockdown; EACCES goes on to the privilege test even on a locked-down
    // kernel. For example, KIV_PRIV_PORTS with EPERM in mode "integrity" is noted as
    // KIV_PRIV_LOCKED_PORTS.
    if (e == EPERM && kiv_locked_down()) {
        kiv_privilege locked = what == KIV_PRIV_PORTS    ? KIV_PRIV_LOCKED_PORTS
                               : what == KIV_PRIV_MEMORY ? KIV_PRIV_LOCKED_MEMORY
                                                         : KIV_PRIV_LOCKED_CONFIG_WRITE;
        kiv_lockdown_note(locked, kiv_lockdown_mode(), kiv_vfio()->iommu_present());
        return;
    }
    // A refused configuration write has only a lockdown kind, so without lockdown nothing is noted
    // for it.
    if (what != KIV_PRIV_LOCKED_CONFIG_WRITE && kiv_privilege_refused(e))
        kiv_privilege_note((kiv_privilege)what);
}

const char *kiv_refused_map_file() {
    const char *f = kiv_vfio()->refused_file();
    return f ? f : "/dev/mem";
}
