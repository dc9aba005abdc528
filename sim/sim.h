// The simulated machine: chipset, PCI functions, physical memory regions and their side effects.
//
// A machine is a directory holding machine.toml (the description) and state/ (what real hardware keeps
// between program runs: configuration registers, card memories), kept in shared memory-mapped files so
// that two programs running at once see the same machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivsim {

class Machine;
struct Function;
class Card;

// Behaviour of a PCI function beyond plain registers (cards, chipset quirks).
struct FunctionModel {
    virtual ~FunctionModel() = default;
    // What kind of model this is: a card, or one of the chipset models.
    enum class Kind { Card, E7520, Link };
    virtual Kind kind() const = 0;
    // The card this model is, or null for a chipset model.
    virtual Card *as_card() { return nullptr; }
    // True when this model, on function self, keeps function f from answering now (a chipset register
    // that hides a function, a disabled link in front of a bus).
    virtual bool hides(const Function & /*self*/, const Function & /*f*/) const { return false; }
    // Called after the configuration bytes [reg, reg + width) have been written (masked) with value.
    virtual void cfg_written(Machine &, Function &, unsigned /*reg*/, unsigned /*width*/,
                             uint32_t /*value*/) {}
    // Called before the configuration bytes [reg, reg + width) are read: a register with side effects on
    // read (a status that counts polls, a data port) updates the bytes here.
    virtual void cfg_reading(Machine &, Function &, unsigned /*reg*/, unsigned /*width*/) {}
};

struct Function {
    int domain = 0, bus = 0, dev = 0, fn = 0;
    uint8_t *cfg = nullptr;     // 4096 bytes of configuration space (shared state file)
    std::vector<uint8_t> wmask; // writable bits per configuration byte
    bool hidden = false;        // present in the description but not answering now
    std::shared_ptr<FunctionModel> model;
    // What the host's kernel would say of it: its IOMMU group (-1: none) and the driver that holds it
    // at power-on ("" for none; the driver bound now is the machine's, see Machine::driver).
    int iommu_group = -1;
    std::string driver;
    std::string name() const;
    uint16_t bdf() const { return (uint16_t)(bus << 8 | dev << 3 | fn); }
};

// The accesses a register or a range decodes, as a bus does (QEMU's MemoryRegionOps "valid"): widths
// that are powers of two from min to max bytes, aligned to their width unless unaligned is set. Any other
// access is a fault: a read returns all ones, a write is dropped, and the machine's state/faults file gets
// a line.
struct Valid {
    unsigned min = 1, max = 8;
    bool unaligned = false;
    bool accepts(uint64_t addr, unsigned width) const;
    // "1, 2 or 4 bytes, aligned"
    std::string text() const;
};

// A range of physical address space. Plain regions are memory (a raw store works, 1 to 8 bytes at any
// alignment); regions with handlers see every device-memory access made through the port layer and say
// which they accept.
struct RegionOps {
    virtual ~RegionOps() = default;
    // The accesses accepted at [offset, offset + width), and what answers there (for the fault line).
    virtual Valid valid(uint64_t offset, unsigned width, std::string &what) const = 0;
    virtual uint64_t read(uint64_t offset, unsigned width) = 0;
    virtual void write(uint64_t offset, unsigned width, uint64_t value) = 0;
};

struct Region {
    uint64_t base = 0, size = 0;
    uint8_t *host = nullptr;
    std::shared_ptr<RegionOps> ops; // null: plain memory
    std::string what;
    // Accepts the access at offset (else it reports the fault).
    bool check(Machine &m, bool write, uint64_t offset, unsigned width) const;
};

// One recorded access of a program to the machine.
struct Access {
    enum Kind : char { PortIn = 'i', PortOut = 'o', Read = 'r', Write = 'w', Fence = 'f' };
    Kind kind;
    unsigned width; // bytes
    uint64_t addr;  // port number or physical address
    uint64_t value;
    bool operator==(const Access &) const = default;
};

class Machine {
  public:
    ~Machine();
    // Loads dir/machine.toml and the state files (created from the description when missing or stale).
    // On failure returns null and sets *err (when err is not null) to "<file>:<line>: <what is wrong>".
    // The others return 0, or -1 with the reason in *err, in the same way.
    static std::unique_ptr<Machine> load(const std::string &dir, std::string *err);
    // Checks a description without a machine directory (no state is laid down); path names it in err.
    static int check_description(const std::string &text, const std::string &path, std::string *err);
    // Writes a description into a new machine directory.
    static int create(const std::string &dir, const std::string &toml, std::string *err);
    // Puts every state file back to its power-on contents.
    static int reset(const std::string &dir, std::string *err);

    const std::string &dir() const { return dir_; }

    // Configuration space: 1, 2 or 4 bytes, aligned. An absent function reads all ones (no fault: that is how
    // a scan finds nothing there).
    Function *find(int domain, int bus, int dev, int fn);
    uint32_t cfg_read(int domain, int bus, int dev, int fn, unsigned reg, unsigned width);
    void cfg_write(int domain, int bus, int dev, int fn, unsigned reg, unsigned width, uint32_t value);
    std::vector<Function> &functions() { return functions_; }
    const std::vector<std::shared_ptr<Card>> &cards() const { return cards_; }

    // I/O ports: configuration mechanism #1 at 0xCF8 (4 bytes only) and 0xCFC to 0xCFF (1, 2 or 4 bytes,
    // aligned); nothing else decodes a port.
    uint32_t port_in(uint16_t port, unsigned width);
    void port_out(uint16_t port, unsigned width, uint32_t value);

    // Physical memory
    void *map_phys(uint64_t addr, size_t len);
    uint64_t mmio_read(const volatile void *p, unsigned width);
    void mmio_write(volatile void *p, unsigned width, uint64_t value);
    void fence();
    // True while a card waits for real time to pass: a host sleep must then really sleep.
    bool waiting_real_time() const;
    // The host slept: cards whose real-time waits are over act now.
    void time_passed();
    const Region *region_at(uint64_t phys) const;

    // Recomputes which functions answer: hidden by the description, by a chipset register (the E7520's
    // function 0:0.1) or behind a disabled PCI Express link. Chipset models call it after their writes.
    void refresh_visibility();
    // Puts the configuration registers of function index back to their power-on values.
    void restore_config(size_t index);

    // The host's kernel as the description declares it: its lockdown mode ("none", "integrity" or
    // "confidentiality"), and the driver that holds each function now (shared state, so that a binding
    // outlives the program that made it, as on a real host). set_driver stores a byte string in the
    // shared state and nothing else: a signal handler may call it.
    const char *lockdown() const { return lockdown_.c_str(); }
    const char *driver(size_t index) const;
    void set_driver(size_t index, const char *name);
    // Whether the vfio-pci driver is loaded now (shared state), and whether the kernel's modprobe would load
    // it (an initramfs may have none).
    bool vfio_pci_loaded() const { return drivers_ && drivers_[functions_.size()][0] == 1; }
    void set_vfio_pci_loaded() {
        if (drivers_) drivers_[functions_.size()][0] = 1;
    }
    bool has_modprobe() const { return modprobe_; }

    // Memory-mapped configuration window as the chipset decodes it (0 when there is none).
    uint64_t mmconfig_base() const { return mmcfg_base_; }
    uint64_t mmconfig_size() const { return mmcfg_size_; }

    // An access that nothing accepts (see Valid): appends "<read|write> <where> size <width>: <why>" to
    // state/faults. where is "port 0xcf9", "config 02:00.0 0x89" or "memory 0xbf0ffff9".
    void fault(bool write, const std::string &where, unsigned width, const std::string &why);
    // The file the faults go to.
    std::string faults_path() const { return dir_ + "/state/faults"; }
    // All ones in width bytes.
    static uint64_t ones(unsigned width) { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }

    // Access recording for tests.
    void record(bool on) { recording_ = on; }
    std::vector<Access> &accesses() { return accesses_; }
    uint64_t access_count() const { return access_count_; }

  private:
    Machine() = default;
    int build(const std::string &text, std::string *err);
    void attach_chipset();
    int open_state(bool fresh, std::string *err);
    void add_region(Region r);
    void note(Access::Kind k, unsigned width, uint64_t addr, uint64_t value);

    std::string dir_, toml_path_;
    uint64_t desc_hash_ = 0;
    std::vector<Function> functions_;
    std::vector<std::shared_ptr<Card>> cards_;
    std::vector<std::vector<uint8_t>> initial_cfg_;
    std::vector<bool> hidden_desc_; // per function: "hidden" of the description
    // By bus, then devfn (domain 0); a bus without functions has no table, so that loading a machine does
    // not clear half a megabyte of pointers.
    std::vector<std::vector<Function *>> index_;
    std::vector<Region> regions_; // sorted by host address
    struct Mapping {
        void *addr;
        size_t len;
    };
    std::vector<Mapping> mappings_;
    struct PlainMemory {
        uint64_t base, size;
    };
    std::vector<PlainMemory> memories_;
    uint64_t mmcfg_base_ = 0, mmcfg_size_ = 0;
    uint32_t *cf8_ = nullptr; // in the shared configuration state
    std::string lockdown_ = "none";
    bool vfio_pci_at_power_on_ = true, modprobe_ = true;
    char (*drivers_)[64] = nullptr; // per function, in state/drivers.bin
    bool recording_ = false;
    std::vector<Access> accesses_;
    uint64_t access_count_ = 0;
};

// Presets for kivsim create.
struct Preset {
    const char *name;
    const char *summary;
    const char *toml;
};
const std::vector<Preset> &presets();

// Maps a state file of len bytes shared between processes, creating it (zero-filled) when it is missing
// or of another size; created tells which. Null on failure, with *err (err may be null) naming the file
// and the cause.
void *map_state_file(const std::string &path, size_t len, bool &created, std::string *err);
// Zeroes len bytes of a state file's mapping (or of plain memory). Whole pages of a file give their
// storage back instead of being written, so that clearing a large window that was never written costs
// nothing.
void zero_state(void *p, size_t len);

// Parses "[dddd:]bb:dd.f" (hexadecimal, function decimal 0-7).
bool parse_address(const std::string &s, int &domain, int &bus, int &dev, int &fn);

} // namespace kivsim
