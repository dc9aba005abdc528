// The simulated machine: description, state files, configuration space, ports and physical memory.
#include "sim.h"
#include "desc.h"
#include "card.h"
#include "chipset.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

namespace kivsim {

using namespace desc;

namespace {

// Builds a machine from its TOML description and answers configuration, port and memory accesses
// to it. load() has build() turn the text into functions, cards, memories and initial register
// images; open_state() then maps the state files and registers the decoded address ranges as
// regions. Port accesses end in cfg_read or cfg_write, and memory accesses go to the region that
// holds the host address. Registers live in shared file mappings, so they outlast the process and
// are common to programs that load the same directory. The hash of the text ties config.bin to its
// description: another text means fresh registers.
uint64_t fnv1a(const std::string &s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// Stores v low byte first, as configuration space has it: 0x8086 at offset 0 becomes 86 80. There
// is no bounds check, so the caller keeps at + width within the buffer.
void put(uint8_t *cfg, unsigned at, unsigned width, uint64_t v) {
    for (unsigned i = 0; i < width; i++) cfg[at + i] = (uint8_t)(v >> (8 * i));
}

const std::vector<std::string> kFunctionKeys = {
    "address",    "vendor",         "device",          "revision",  "class",       "header_type", "irq",
    "bars",       "secondary_bus",  "subordinate_bus", "cap_ptr",   "status",      "command",     "config",
    "capability", "ext_capability", "hidden",          "subsystem", "iommu_group", "driver"};

// Reads back what put() stores. parse_function passes the result as a key's default, so that an
// absent key leaves the register as it was.
uint64_t cur(const std::vector<uint8_t> &cfg, unsigned at, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; i++) v |= (uint64_t)cfg[at + i] << (8 * i);
    return v;
}

// The keys every function description shares, over the values already in cfg.
void parse_function(const toml::table *t, Function &fn, std::vector<uint8_t> &cfg,
                    const std::vector<Function> &existing) {
    const toml::node *an = t->get("address");
    if (!an) fail(*t, "function: missing \"address\"");
    auto as = an->value<std::string>();
    if (!as || !parse_address(*as, fn.domain, fn.bus, fn.dev, fn.fn))
        fail(*an, "address: expected \"[dddd:]bb:dd.f\"");
    if (fn.domain != 0) fail(*an, "address: only domain 0 is simulated");
    for (auto &o : existing)
        if (o.bus == fn.bus && o.dev == fn.dev && o.fn == fn.fn)
            fail(*an, "address: " + fn.name() + " is described twice");
    fn.iommu_group = (int)get_int(*t, "iommu_group", 0, 0xFFFF, -1);
    fn.driver = get_string(*t, "driver", "");
    if (fn.driver.size() >= 64 ||
        fn.driver.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") != std::string::npos)
        fail(*t->get("driver"), "driver: expected a driver's name (letters, digits, '_' and '-')");
    put(cfg.data(), 0, 2, (uint64_t)get_int(*t, "vendor", 0, 0xFFFF, (int64_t)cur(cfg, 0x0, 2)));
    put(cfg.data(), 2, 2, (uint64_t)get_int(*t, "device", 0, 0xFFFF, (int64_t)cur(cfg, 0x2, 2)));
    put(cfg.data(), 8, 1, (uint64_t)get_int(*t, "revision", 0, 0xFF, (int64_t)cur(cfg, 0x8, 1)));
    put(cfg.data(), 9, 3, (uint64_t)get_int(*t, "class", 0, 0xFFFFFF, (int64_t)cur(cfg, 0x9, 3)));
    int htype = (int)get_int(*t, "header_type", 0, 0xFF, cfg[0x0E]);
    put(cfg.data(), 0x0E, 1, (uint64_t)htype);
    put(cfg.data(), 0x3C, 1, (uint64_t)get_int(*t, "irq", 0, 0xFF, (int64_t)cur(cfg, 0x3c, 1)));
    put(cfg.data(), 0x04, 2, (uint64_t)get_int(*t, "command", 0, 0xFFFF, (int64_t)cur(cfg, 0x4, 2)));
    bool bridge = (htype & 0x7F) == 1;
    if (const toml::node *bn = t->get("bars")) {
        const toml::array *ba = bn->as_array();
        unsigned nbars = bridge ? 2 : 6;
        if (!ba || ba->size() > nbars)
            fail(*bn, "bars: expected an array of at most " + std::to_string(nbars) + " register values");
        unsigned i = 0;
        for (const toml::node &b : *ba)
            put(cfg.data(), 0x10 + 4 * i++, 4, (uint64_t)integer(b, "bars", 0, 0xFFFFFFFF));
    }
    if (bridge) {
        const toml::node *sn = t->get("secondary_bus");
        if (!sn) fail(*t, "function " + fn.name() + ": a bridge needs \"secondary_bus\"");
        int sec = (int)integer(*sn, "secondary_bus", 0, 255);
        cfg[0x18] = (uint8_t)fn.bus;
        cfg[0x19] = (uint8_t)sec;
        cfg[0x1A] = (uint8_t)get_int(*t, "subordinate_bus", 0, 255, sec);
    } else if (t->get("secondary_bus")) {
        fail(*t->get("secondary_bus"), "secondary_bus: only a bridge (header_type 1) has one");
    }
    if (const toml::node *sn = t->get("subsystem")) {
        const toml::array *sa = sn->as_array();
        if (!sa || sa->size() != 2) fail(*sn, "subsystem: expected [vendor, device]");
        unsigned at = bridge ? 0 : 0x2C;
        if (!at) fail(*sn, "subsystem: a bridge has no subsystem registers here");
        put(cfg.data(), at, 2, (uint64_t)integer(*sa->get(0), "subsystem", 0, 0xFFFF));
        put(cfg.data(), at + 2, 2, (uint64_t)integer(*sa->get(1), "subsystem", 0, 0xFFFF));
    }
    // Standard capabilities: chained in list order unless "next" says otherwise.
    if (const toml::node *cn = t->get("capability")) {
        const toml::array *ca = cn->as_array();
        if (!ca) fail(*cn, "capability: expected [[function.capability]] tables");
        std::vector<const toml::table *> caps;
        for (const toml::node &c : *ca) {
            if (!c.as_table()) fail(c, "capability: expected a table");
            check_keys(*c.as_table(), {"at", "id", "next", "body"}, "capability");
            caps.push_back(c.as_table());
        }
        for (size_t i = 0; i < caps.size(); i++) {
            const toml::table &c = *caps[i];
            const toml::node *atn = c.get("at");
            if (!atn) fail(*ca->get(i), "capability: missing \"at\"");
            unsigned at = (unsigned)integer(*atn, "at", 0x40, 0xFE);
            unsigned dflt = 0;
            if (i + 1 < caps.size() && caps[i + 1]->get("at"))
                dflt = (unsigned)integer(*caps[i + 1]->get("at"), "at", 0x40, 0xFE);
            cfg[at] = (uint8_t)get_int(c, "id", 0, 255, 0);
            cfg[at + 1] = (uint8_t)get_int(c, "next", 0, 255, dflt);
            auto body = get_bytes(c, "body");
            if (at + 2 + body.size() > 256) fail(c, "capability: body runs past offset 0xFF");
            std::copy(body.begin(), body.end(), cfg.begin() + at + 2);
        }
        if (!caps.empty() && caps[0]->get("at")) {
            cfg[0x34] = (uint8_t)integer(*caps[0]->get("at"), "at", 0x40, 0xFE);
            cfg[0x06] |= 0x10;
        }
    }
    if (const toml::node *cn = t->get("ext_capability")) {
        const toml::array *ca = cn->as_array();
        if (!ca) fail(*cn, "ext_capability: expected [[function.ext_capability]] tables");
        std::vector<const toml::table *> caps;
        for (const toml::node &c : *ca) {
            if (!c.as_table()) fail(c, "ext_capability: expected a table");
            check_keys(*c.as_table(), {"at", "id", "version", "next", "body"}, "ext_capability");
            caps.push_back(c.as_table());
        }
        for (size_t i = 0; i < caps.size(); i++) {
            const toml::table &c = *caps[i];
            const toml::node *atn = c.get("at");
            if (!atn) fail(*ca->get(i), "ext_capability: missing \"at\"");
            unsigned at = (unsigned)integer(*atn, "at", 0x100, 0xFFC);
            if (at & 3) fail(*atn, "at: an extended capability is 4-byte aligned");
            unsigned dflt = 0;
            if (i + 1 < caps.size() && caps[i + 1]->get("at"))
                dflt = (unsigned)integer(*caps[i + 1]->get("at"), "at", 0x100, 0xFFC);
            uint32_t hdr = (uint32_t)get_int(c, "id", 0, 0xFFFF, 0) |
                           (uint32_t)get_int(c, "version", 0, 15, 1) << 16 |
                           (uint32_t)get_int(c, "next", 0, 0xFFF, dflt) << 20;
            put(cfg.data(), at, 4, hdr);
            auto body = get_bytes(c, "body");
            if (at + 4 + body.size() > 4096) fail(c, "ext_capability: body runs past 0xFFF");
            std::copy(body.begin(), body.end(), cfg.begin() + at + 4);
        }
    }
    if (t->get("cap_ptr")) {
        cfg[0x34] = (uint8_t)get_int(*t, "cap_ptr", 0, 255, 0);
        cfg[0x06] |= 0x10;
    }
    if (t->get("status")) put(cfg.data(), 6, 2, (uint64_t)get_int(*t, "status", 0, 0xFFFF, 0));
    // Raw configuration bytes, applied last so that they can say anything.
    if (const toml::node *rn = t->get("config")) {
        const toml::array *ra = rn->as_array();
        if (!ra) fail(*rn, "config: expected an array of { at = ..., u8/u16/u32/bytes = ... }");
        for (const toml::node &r : *ra) {
            const toml::table *rt = r.as_table();
            if (!rt) fail(r, "config: expected a table");
            check_keys(*rt, {"at", "u8", "u16", "u32", "bytes"}, "config");
            const toml::node *atn = rt->get("at");
            if (!atn) fail(r, "config: missing \"at\"");
            unsigned at = (unsigned)integer(*atn, "at", 0, 0xFFF);
            int given = 0;
            for (auto [k, w] : {std::pair{"u8", 1u}, {"u16", 2u}, {"u32", 4u}}) {
                if (!rt->get(k)) continue;
                given++;
                if (at + w > 4096) fail(r, "config: register runs past 0xFFF");
                put(cfg.data(), at, w, (uint64_t)get_int(*rt, k, 0, (1ll << (8 * w)) - 1, 0));
            }
            if (rt->get("bytes")) {
                given++;
                auto b = get_bytes(*rt, "bytes");
                if (at + b.size() > 4096) fail(r, "config: bytes run past 0xFFF");
                std::copy(b.begin(), b.end(), cfg.begin() + at);
            }
            if (given != 1) fail(r, "config: give exactly one of u8, u16, u32 or bytes");
        }
    }
}

// Plain configuration registers: IDs, class, header type and the capability pointer are read-only.
std::vector<uint8_t> default_wmask(bool bridge) {
    // A 1 bit lets cfg_write change the register bit. Status bytes 0x06 and 0x07 are masked off
    // too; cfg_write clears the error bits in 0x07 by a rule of its own.
    std::vector<uint8_t> m(4096, 0xFF);
    for (unsigned r : {0x00u, 0x01u, 0x02u, 0x03u, 0x06u, 0x07u, 0x08u, 0x09u, 0x0Au, 0x0Bu, 0x0Eu, 0x34u})
        m[r] = 0;
    if (bridge) m[0x34] = 0;
    return m;
}

class MmConfigOps : public RegionOps {
  public:
    explicit MmConfigOps(Machine &m) : m_(m) {}
    // The chipset turns each access into one configuration access; it has none of eight bytes.
    Valid valid(uint64_t, unsigned, std::string &what) const override {
        what = "the configuration window";
        return {1, 4, false};
    }
    uint64_t read(uint64_t off, unsigned width) override {
        // Bits 20 and up of the offset are the bus, 15 to 19 the device, 12 to 14 the function and
        // the low 12 the register. Offset 0x1A8044 is register 0x44 of 01:15.0.
        return m_.cfg_read(0, (int)(off >> 20), (int)(off >> 15) & 31, (int)(off >> 12) & 7, off & 0xFFF,
                           width);
    }
    void write(uint64_t off, unsigned width, uint64_t v) override {
        // The cast loses nothing, as valid() allows no more than four bytes and Region::check is
        // asked before the access is carried out.
        m_.cfg_write(0, (int)(off >> 20), (int)(off >> 15) & 31, (int)(off >> 12) & 7, off & 0xFFF, width,
                     (uint32_t)v);
    }

  private:
    Machine &m_;
};

// Device-memory accesses to a card window go to the card.
class CardOps : public RegionOps {
  public:
    CardOps(Card &c, int bar) : card_(c), bar_(bar) {}
    Valid valid(uint64_t off, unsigned width, std::string &what) const override {
        return card_.valid(bar_, off, width, what);
    }
    uint64_t read(uint64_t off, unsigned width) override { return card_.host_read(bar_, off, width); }
    void write(uint64_t off, unsigned width, uint64_t v) override { card_.host_write(bar_, off, width, v); }

  private:
    Card &card_;
    // 0 or 2: the window this object stands for. It goes along with each access because one card
    // serves both.
    int bar_;
};

const char kConfigMagic[8] = {'K', 'I', 'V', 'S', 'I', 'M', 'C', 'F'};
// The start of config.bin. The 4096 register bytes of each function follow it, in the order of
// functions_. Its layout is read back by later runs, and open_state() starts afresh when the
// magic, the hash, the count or the file's length does not match.
struct ConfigHeader {
    char magic[8];
    uint64_t hash;
    uint32_t count;
    uint32_t cf8; // the address latch of configuration mechanism #1: one per machine, as on hardware
    uint32_t pad[10];
};
// The padding keeps the register images at a fixed place: function i starts at 64 + 4096 * i.
static_assert(sizeof(ConfigHeader) == 64);

} // namespace

void *map_state_file(const std::string &path, size_t len, bool &created, std::string *err) {
    std::string ignored;
    if (!err) err = &ignored;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *err = path + ": " + strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *err = path + ": " + strerror(errno);
        ::close(fd);
        return nullptr;
    }
    created = (size_t)st.st_size != len;
    if (created && (ftruncate(fd, 0) != 0 || ftruncate(fd, (off_t)len) != 0)) {
        *err = path + ": " + strerror(errno);
        ::close(fd);
        return nullptr;
    }
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
        *err = path + ": " + strerror(errno);
        return nullptr;
    }
    return p;
}

// Zeroes the range by punching its whole pages out of the file, which spares writing a 16 MiB
// window and keeps the file sparse. Only the partial pages at both ends are written.
void zero_state(void *p, size_t len) {
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    auto *b = (uint8_t *)p, *e = b + len;
    // Rounded inwards to whole pages. With 4096-byte pages, 0x1800 to 0x4400 gives 0x2000 to
    // 0x4000, and the remainders on both sides are cleared by memset.
    auto *pb = (uint8_t *)(((uintptr_t)b + page - 1) & ~(page - 1)),
         *pe = (uint8_t *)((uintptr_t)e & ~(page - 1));
    // Only a shared file mapping punches holes; anything else refuses, and is written as usual.
    if (pb < pe && madvise(pb, (size_t)(pe - pb), MADV_REMOVE) == 0) {
        memset(b, 0, (size_t)(pb - b));
        memset(pe, 0, (size_t)(e - pe));
        return;
    }
    memset(p, 0, len);
}

// width & (width - 1) removes the lowest set bit, which leaves 0 for a power of two: 4 & 3 is 0,
// but 6 & 5 is 4. Since pow2 is tested first, a width of 0 does not reach the division.
bool Valid::accepts(uint64_t addr, unsigned width) const {
    bool pow2 = width && !(width & (width - 1));
    return pow2 && width >= min && width <= max && (unaligned || addr % width == 0);
}

// {1, 4, false} reads "1, 2 or 4 bytes, aligned". min must be at least 1, as doubling 0 would not
// get past max.
std::string Valid::text() const {
    std::string t;
    for (unsigned w = min; w <= max; w *= 2) {
        if (!t.empty()) t += w == max ? " or " : ", ";
        t += std::to_string(w);
    }
    return t + (max == 1 ? " byte" : " bytes") + (unaligned ? "" : ", aligned");
}

// Returns whether the access may be made and reports it through Machine::fault when it may not;
// the caller then leaves the memory alone. Alignment is judged on the physical address, not on the
// offset.
bool Region::check(Machine &m, bool write, uint64_t offset, unsigned width) const {
    std::string name = what;
    // ops->valid() can put a more exact name in place of the region's for the message. A region
    // without ops is plain memory and takes 1, 2, 4 or 8 bytes at any address.
    Valid v = ops ? ops->valid(offset, width, name) : Valid{1, 8, true};
    if (v.accepts(base + offset, width)) return true;
    char where[32];
    snprintf(where, sizeof where, "memory 0x%llx", (unsigned long long)(base + offset));
    m.fault(write, where, width, name + " accepts " + v.text());
    return false;
}

// Domain 0 is left out, giving "03:00.1"; parse_address reads both forms.
std::string Function::name() const {
    char b[32];
    if (domain)
        snprintf(b, sizeof b, "%04x:%02x:%02x.%d", domain, bus, dev, fn);
    else
        snprintf(b, sizeof b, "%02x:%02x.%d", bus, dev, fn);
    return b;
}

bool parse_address(const std::string &s, int &domain, int &bus, int &dev, int &fn) {
    // The %c at the end of each format catches trailing text: "03:00.1x" converts four items where
    // three are wanted and is refused. The long form is tried first, and on "03:00.1" it stores 3
    // in d before it gives up, which is why d is set to 0 again for the short form.
    unsigned d = 0, b, sl, f;
    char tail;
    if (sscanf(s.c_str(), "%x:%x:%x.%u%c", &d, &b, &sl, &f, &tail) == 4) {
    } else if (d = 0, sscanf(s.c_str(), "%x:%x.%u%c", &b, &sl, &f, &tail) == 3) {
    } else {
        return false;
    }
    // Checked before the results are stored, so the caller's variables change only on success.
    if (d > 0xFFFF || b > 255 || sl > 31 || f > 7) return false;
    domain = (int)d;
    bus = (int)b;
    dev = (int)sl;
    fn = (int)f;
    return true;
}

// The regions, cards and functions merely point into these mappings, so none of their pointers may
// be used after this.
Machine::~Machine() {
    for (auto &m : mappings_) munmap(m.addr, m.len);
}

int Machine::create(const std::string &dir, const std::string &toml, std::string *err) {
    std::string ignored;
    if (!err) err = &ignored;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *err = dir + ": " + strerror(errno);
        return -1;
    }
    std::string path = dir + "/machine.toml";
    std::ofstream f(path, std::ios::trunc);
    f << toml;
    if (!f.flush()) {
        *err = path + ": cannot write";
        return -1;
    }
    f.close();
    auto m = load(dir, err); // validates and lays down fresh state
    return m ? 0 : -1;
}

int Machine::check_description(const std::string &text, const std::string &path, std::string *err) {
    std::string ignored;
    if (!err) err = &ignored;
    Machine m;
    m.toml_path_ = path;
    return m.build(text, err);
}

int Machine::reset(const std::string &dir, std::string *err) {
    std::string ignored;
    if (!err) err = &ignored;
    std::string state = dir + "/state";
    // The next load lays every state file down anew from the description.
    if (auto *dp = opendir(state.c_str())) {
        while (auto *e = readdir(dp)) {
            if (e->d_name[0] == '.') continue;
            unlink((state + "/" + e->d_name).c_str());
        }
        closedir(dp);
    }
    auto m = load(dir, err);
    return m ? 0 : -1;
}

std::unique_ptr<Machine> Machine::load(const std::string &dir, std::string *err) {
    std::string ignored;
    if (!err) err = &ignored;
    std::unique_ptr<Machine> m(new Machine());
    m->dir_ = dir;
    m->toml_path_ = dir + "/machine.toml";
    std::ifstream f(m->toml_path_);
    if (!f) {
        *err = m->toml_path_ + ": cannot read the machine description: " + strerror(errno);
        return nullptr;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    m->desc_hash_ = fnv1a(text);
    if (m->build(text, err) != 0 || m->open_state(false, err) != 0) return nullptr;
    return m;
}

namespace {

// Plain memory of a description: each region and all of them together (they are state files).
constexpr int64_t kMaxMemory = 0x10000000;
constexpr uint64_t kMaxMemoryTotal = 0x40000000;

// The end is exclusive: "memory" at 0x1000 with size 0x2000 reads "memory [0x1000, 0x3000)".
std::string range_text(const std::string &what, uint64_t base, uint64_t size) {
    char b[64];
    snprintf(b, sizeof b, " [0x%llx, 0x%llx)", (unsigned long long)base, (unsigned long long)(base + size));
    return what + b;
}

} // namespace

// The line of the first non-ASCII byte outside a comment line (one whose first non-blank character is '#'),
// or 0. No description needs one elsewhere, and the TOML parser's whitespace test reaches an unreachable
// point on some of them; telling strings from the rest as the parser would is the parser's job, so only
// whole comment lines, which no parser state can misread, may hold them.
static int64_t stray_non_ascii(const std::string &t) {
    int64_t line = 1;
    // start holds until the first non-blank character of a line. A '#' after other text therefore
    // opens no comment line, and what follows it is still checked.
    bool comment = false, start = true;
    for (char c : t) {
        if (c == '\n') {
            line++;
            comment = false;
            start = true;
        } else if (start && c == '#') {
            comment = true;
            start = false;
        } else if (c != ' ' && c != '\t') {
            start = false;
            if ((unsigned char)c >= 0x80 && !comment) return line;
        }
    }
    return 0;
}

// The line of the first place the TOML parser takes for granted without checking (an assertion, and an
// assumption in a build without assertions), or 0, with *what saying which: a table header ('[' or '[['
// first on a line, outside any value) whose name begins with no key character, quote or ']', or a '}'
// where an array is open (where the parser expects a value).
static int64_t misread_by_parser(const std::string &t, const char **what) {
    auto key_start = [](char c) {
        return isalnum((unsigned char)c) || c == '_' || c == '-' || c == '"' || c == '\'' || c == ']';
    };
    int64_t line = 1;
    size_t n = t.size();
    std::string open; // the brackets of the values open here, innermost last
    bool start = true, header = false;
    for (size_t i = 0; i < n; i++) {
        char c = t[i];
        if (c == '\n') {
            line++;
            start = true;
            header = false;
        } else if (c == ' ' || c == '\t' || c == '\r') {
        } else if (c == '#') {
            while (i + 1 < n && t[i + 1] != '\n') i++;
        } else if (c == '"' || c == '\'') {
            start = false;
            // A string, multi-line when it opens with three quotes; escapes only in basic strings.
            bool multi = t.compare(i, 3, std::string(3, c)) == 0;
            i += multi ? 3 : 1;
            for (; i < n; i++) {
                if (c == '"' && t[i] == '\\') {
                    if (i + 1 < n && t[i + 1] == '\n') line++;
                    i++;
                } else if (t[i] == '\n') {
                    line++;
                    if (!multi) {
                        start = true;
                        header = false;
                        break;
                    }
                } else if (t[i] == c && (!multi || t.compare(i, 3, std::string(3, c)) == 0)) {
                    if (multi) i += 2;
                    break;
                }
            }
        } else if (start && open.empty() && c == '[') {
            start = false;
            header = true;
            size_t j = i + 1;
            if (j < n && t[j] == '[') j++;
            while (j < n && (t[j] == ' ' || t[j] == '\t')) j++;
            if (j < n && !key_start(t[j])) {
                *what = "a table header must begin with a key";
                return line;
            }
        } else {
            start = false;
            if (header) continue; // the brackets of a header are no value's
            if (c == '[' || c == '{') open += c;
            if (c == '}' && !open.empty() && open.back() == '[') {
                *what = "'}' where an array is open";
                return line;
            }
            if ((c == ']' || c == '}') && !open.empty()) open.pop_back();
        }
    }
    return 0;
}

int Machine::build(const std::string &text, std::string *err) {
    toml::table root;
    if (int64_t line = stray_non_ascii(text)) {
        *err = toml_path_ + ":" + std::to_string(line) + ": a character outside ASCII outside a comment line";
        return -1;
    }
    const char *what = "";
    if (int64_t line = misread_by_parser(text, &what)) {
        *err = toml_path_ + ":" + std::to_string(line) + ": " + what;
        return -1;
    }
    try {
        root = toml::parse(text, toml_path_);
    } catch (const toml::parse_error &e) {
        *err = toml_path_ + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
        return -1;
    }
    try {
        check_keys(root, {"machine", "chipset", "function", "card", "memory", "kernel"},
                   "machine description");
        if (const toml::node *kn = root.get("kernel")) {
            const toml::table *kt = kn->as_table();
            if (!kt) fail(*kn, "kernel: expected a table");
            check_keys(*kt, {"lockdown", "vfio_pci", "modprobe"}, "kernel");
            vfio_pci_at_power_on_ = get_bool(*kt, "vfio_pci", true);
            modprobe_ = get_bool(*kt, "modprobe", true);
            lockdown_ = get_string(*kt, "lockdown", "none");
            if (lockdown_ != "none" && lockdown_ != "integrity" && lockdown_ != "confidentiality")
                fail(*kt->get("lockdown"),
                     "lockdown: expected \"none\", \"integrity\" or \"confidentiality\"");
        }
        // Every decoded range of physical address space, to refuse two that overlap.
        struct Span {
            uint64_t base, size;
            std::string what;
            const toml::node *n;
        };
        std::vector<Span> spans;
        if (const toml::table *cs = root["chipset"].as_table()) {
            check_keys(*cs, {"mmconfig_base", "mmconfig_size"}, "chipset");
            mmcfg_base_ = (uint64_t)get_int(*cs, "mmconfig_base", 0, (int64_t)1 << 46, 0);
            mmcfg_size_ =
                (uint64_t)get_int(*cs, "mmconfig_size", 0, 0x10000000, mmcfg_base_ ? 0x10000000 : 0);
            if (mmcfg_base_ && (mmcfg_base_ & 0xFFFFF || mmcfg_size_ < 0x100000 || mmcfg_size_ & 0xFFFFF))
                fail(*root["chipset"].node(),
                     "chipset: the configuration window must be aligned to 1 MiB and cover at least one bus");
            if (mmcfg_base_)
                spans.push_back(
                    {mmcfg_base_, mmcfg_size_, "the configuration window", root["chipset"].node()});
        }
        if (const toml::node *fnode = root.get("function")) {
            const toml::array *fa = fnode->as_array();
            if (!fa) fail(*fnode, "function: expected [[function]] tables");
            for (const toml::node &n : *fa) {
                const toml::table *t = n.as_table();
                if (!t) fail(n, "function: expected a table");
                std::vector<std::string> keys = kFunctionKeys;
                keys.push_back("model");
                check_keys(*t, keys, "function");
                Function fn;
                std::vector<uint8_t> cfg(4096, 0);
                put(cfg.data(), 0, 2, 0x8086);
                parse_function(t, fn, cfg, functions_);
                fn.hidden = get_bool(*t, "hidden", false);
                if (const toml::node *mn = t->get("model")) {
                    fn.model = make_chipset_model(get_string(*t, "model", ""));
                    if (!fn.model) fail(*mn, std::string("model: expected ") + chipset_model_names());
                }
                fn.wmask = default_wmask((cfg[0x0E] & 0x7F) == 1);
                initial_cfg_.push_back(std::move(cfg));
                functions_.push_back(std::move(fn));
            }
        }
        if (const toml::node *cn = root.get("card")) {
            const toml::array *ca = cn->as_array();
            if (!ca) fail(*cn, "card: expected [[card]] tables");
            for (const toml::node &n : *ca) {
                const toml::table *t = n.as_table();
                if (!t) fail(n, "card: expected a table");
                std::string type = get_string(*t, "type", "");
                auto card = make_card(type);
                if (!card)
                    fail(t->get("type") ? *t->get("type") : n, "card: \"type\" must be cuv, bry, doq or tq");
                std::vector<std::string> keys = kFunctionKeys;
                for (const char *k : {"type", "bar0", "bar2"}) keys.push_back(k);
                for (auto &k : Card::common_keys()) keys.push_back(k);
                for (auto &k : card->keys()) keys.push_back(k);
                check_keys(*t, keys, "card");
                // Windows are placed one after the other unless the description says where.
                size_t index = cards_.size();
                card->bar0_addr =
                    (uint64_t)get_int(*t, "bar0", 0, 0xFFFFFFFF, 0xC0000000 + 0x2000000 * (int64_t)index);
                card->bar2_addr = card->has_bar2() ? (uint64_t)get_int(*t, "bar2", 0, 0xFFFFFFFF,
                                                                       0xBF000000 + 0x100000 * (int64_t)index)
                                                   : 0;
                if (card->bar0_addr & (Card::kBar0Size - 1))
                    fail(*t->get("bar0"), "bar0: must be aligned to 16 MiB");
                if (card->bar2_addr & (Card::kBar2Size - 1))
                    fail(*t->get("bar2"), "bar2: must be aligned to 1 MiB");
                if (!card->has_bar2() && t->get("bar2"))
                    fail(*t->get("bar2"), "bar2: only a tq card has one");
                Function fn;
                std::vector<uint8_t> cfg(4096, 0);
                card->defaults(cfg);
                put(cfg.data(), 0x10, 4, card->bar0_addr);
                put(cfg.data(), 0x18, 4, card->bar2_addr);
                parse_function(t, fn, cfg, functions_);
                card->configure_common(*t);
                card->configure(*t);
                fn.hidden = get_bool(*t, "hidden", false);
                fn.wmask = default_wmask(false);
                card->bar_masks(fn.wmask);
                card->fn_index = functions_.size();
                card->machine = this;
                fn.model = card;
                std::string name = fn.name();
                if (card->bar0_addr)
                    spans.push_back(
                        {card->bar0_addr, Card::kBar0Size, "the BAR0 window of card " + name, &n});
                if (card->bar2_addr)
                    spans.push_back(
                        {card->bar2_addr, Card::kBar2Size, "the BAR2 window of card " + name, &n});
                initial_cfg_.push_back(std::move(cfg));
                functions_.push_back(std::move(fn));
                cards_.push_back(card);
            }
        }
        attach_chipset();
        uint64_t memory_total = 0;
        if (const toml::node *mn = root.get("memory")) {
            const toml::array *ma = mn->as_array();
            if (!ma) fail(*mn, "memory: expected [[memory]] tables");
            for (const toml::node &n : *ma) {
                const toml::table *t = n.as_table();
                if (!t) fail(n, "memory: expected a table");
                check_keys(*t, {"base", "size"}, "memory");
                uint64_t base = (uint64_t)get_int(*t, "base", 0, (int64_t)1 << 46, 0);
                uint64_t size = (uint64_t)get_int(*t, "size", 1, kMaxMemory, 4096);
                if ((base | size) & 0xFFF) fail(n, "memory: base and size must be multiples of 4096");
                memory_total += size;
                if (memory_total > kMaxMemoryTotal)
                    fail(n, "memory: all memories together exceed " + std::to_string(kMaxMemoryTotal >> 20) +
                                " MiB");
                memories_.push_back({base, size});
                spans.push_back({base, size, "memory", &n});
            }
        }
        for (size_t j = 0; j < spans.size(); j++)
            for (size_t i = 0; i < j; i++) {
                const Span &a = spans[i], &b = spans[j];
                if (a.base < b.base + b.size && b.base < a.base + a.size)
                    fail(*b.n, range_text(b.what, b.base, b.size) + " overlaps " +
                                   range_text(a.what, a.base, a.size));
            }
    } catch (const desc::Error &e) {
        *err = toml_path_ + ":" + std::to_string(e.line) + ": " + e.what;
        return -1;
    }
    return 0;
}

void Machine::attach_chipset() {
    // Keeps what the description says about "hidden", because refresh_visibility() overwrites the
    // flag in the functions and starts from this copy each time.
    hidden_desc_.clear();
    for (const Function &f : functions_) hidden_desc_.push_back(f.hidden);
    // The E7520's error-reporting function exists even where the description leaves it out.
    size_t n = functions_.size();
    // n was taken before the loop, so functions appended here are not visited themselves.
    for (size_t i = 0; i < n; i++) {
        // A copy and not a reference, as the push_back below may move the elements.
        const Function b = functions_[i];
        if (b.model && is_e7520_model(*b.model)) {
            bool described = false;
            for (const Function &f : functions_) described = described || e7520_reveals(b, f);
            // A function 1 that the description gives is left exactly as described.
            if (described) continue;
            Function f;
            f.domain = b.domain;
            f.bus = b.bus;
            f.dev = b.dev;
            f.fn = 1;
            std::vector<uint8_t> cfg(4096, 0);
            put(cfg.data(), 0, 2, 0x8086);
            put(cfg.data(), 2, 2, 0x3591);
            // The added function carries the revision of its host bridge.
            cfg[0x08] = initial_cfg_[i][0x08];
            put(cfg.data(), 0x0A, 2, 0xFF00);
            f.wmask = default_wmask(false);
            initial_cfg_.push_back(std::move(cfg));
            functions_.push_back(std::move(f));
            // Has to grow with functions_, since refresh_visibility() uses one index for both.
            hidden_desc_.push_back(false);
        }
    }
    // Downstream ports whose link can be disabled.
    for (size_t i = 0; i < functions_.size(); i++)
        if (!functions_[i].model)
            if (unsigned cap = pcie_capability(initial_cfg_[i].data()))
                functions_[i].model = make_link_model(cap);
}

int Machine::open_state(bool fresh, std::string *err) {
    std::string state = dir_ + "/state";
    if (mkdir(state.c_str(), 0755) != 0 && errno != EEXIST) {
        *err = state + ": " + strerror(errno);
        return -1;
    }
    // Configuration registers of every function.
    size_t len = sizeof(ConfigHeader) + 4096 * functions_.size();
    bool created = false;
    auto *p = (uint8_t *)map_state_file(state + "/config.bin", len, created, err);
    if (!p) return -1;
    mappings_.push_back({p, len});
    auto *hdr = (ConfigHeader *)p;
    bool reinit = fresh || created || memcmp(hdr->magic, kConfigMagic, 8) != 0 || hdr->hash != desc_hash_ ||
                  hdr->count != functions_.size();
    if (reinit) {
        memset(p, 0, len);
        for (size_t i = 0; i < functions_.size(); i++)
            memcpy(p + sizeof(ConfigHeader) + 4096 * i, initial_cfg_[i].data(), 4096);
        hdr->hash = desc_hash_;
        hdr->count = (uint32_t)functions_.size();
        memcpy(hdr->magic, kConfigMagic, 8);
    }
    cf8_ = &hdr->cf8;
    // The driver of each function, as the description binds it at power-on.
    size_t dlen = 64 * functions_.size() + 64;
    bool dcreated = false;
    auto *dp = (char(*)[64])map_state_file(state + "/drivers.bin", dlen, dcreated, err);
    if (!dp) return -1;
    mappings_.push_back({dp, dlen});
    drivers_ = dp;
    if (reinit || dcreated) {
        for (size_t i = 0; i < functions_.size(); i++) set_driver(i, functions_[i].driver.c_str());
        drivers_[functions_.size()][0] = vfio_pci_at_power_on_ ? 1 : 0;
    }
    index_.assign(256, {});
    for (size_t i = 0; i < functions_.size(); i++) {
        Function &f = functions_[i];
        f.cfg = p + sizeof(ConfigHeader) + 4096 * i;
        std::vector<Function *> &bus = index_[f.bdf() >> 8];
        if (bus.empty()) bus.assign(256, nullptr);
        bus[f.bdf() & 0xFF] = &f;
    }
    // The memory-mapped configuration window decodes every access.
    if (mmcfg_base_) {
        void *r = mmap(nullptr, mmcfg_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (r == MAP_FAILED) {
            *err = "cannot reserve the configuration window: " + std::string(strerror(errno));
            return -1;
        }
        mappings_.push_back({r, mmcfg_size_});
        add_region(
            {mmcfg_base_, mmcfg_size_, (uint8_t *)r, std::make_shared<MmConfigOps>(*this), "mmconfig"});
    }
    for (auto &card : cards_) {
        Function &f = card->fn();
        char prefix[64];
        snprintf(prefix, sizeof prefix, "/card-%02x-%02x.%d", f.bus, f.dev, f.fn);
        card->state_prefix = state + prefix;
        bool fresh_card = reinit;
        for (int bar : {0, 2}) {
            uint64_t addr = bar == 0 ? card->bar0_addr : card->bar2_addr;
            if (bar == 2 && !card->has_bar2()) continue;
            size_t size = bar == 0 ? Card::kBar0Size : Card::kBar2Size;
            bool c = false;
            auto *mp = (uint8_t *)map_state_file(card->state_prefix + (bar == 0 ? "-bar0.bin" : "-bar2.bin"),
                                                 size, c, err);
            if (!mp) return -1;
            if (reinit && !c) zero_state(mp, size);
            fresh_card = fresh_card || c;
            mappings_.push_back({mp, size});
            (bar == 0 ? card->bar0 : card->bar2) = mp;
            if (addr)
                add_region({addr, size, mp, std::make_shared<CardOps>(*card, bar),
                            "card " + f.name() + (bar == 0 ? " BAR0" : " BAR2")});
        }
        card->power_on(fresh_card);
    }
    refresh_visibility();
    for (auto &mem : memories_) {
        char name[64];
        snprintf(name, sizeof name, "/memory-%llx.bin", (unsigned long long)mem.base);
        bool c = false;
        auto *mp = (uint8_t *)map_state_file(state + name, mem.size, c, err);
        if (!mp) return -1;
        mappings_.push_back({mp, mem.size});
        add_region({mem.base, mem.size, mp, nullptr, "memory"});
    }
    return 0;
}

void Machine::add_region(Region r) {
    // The regions stay sorted by host address, which the binary searches in mmio_read and
    // mmio_write rely on.
    auto it = std::lower_bound(regions_.begin(), regions_.end(), r,
                               [](const Region &a, const Region &b) { return a.host < b.host; });
    regions_.insert(it, std::move(r));
}

const char *Machine::driver(size_t index) const {
    if (!drivers_ || index >= functions_.size()) return "";
    drivers_[index][63] = 0;
    return drivers_[index];
}

void Machine::set_driver(size_t index, const char *name) {
    if (!drivers_ || index >= functions_.size()) return;
    size_t i = 0;
    for (; name[i] && i < 63; i++) drivers_[index][i] = name[i];
    for (; i < 64; i++) drivers_[index][i] = 0;
}

// Returns null for a hidden function just as for one that does not exist, so callers cannot tell
// the two apart. The range checks come first because the numbers index the tables directly.
Function *Machine::find(int domain, int bus, int dev, int fn) {
    if (domain != 0 || bus < 0 || bus > 255 || dev < 0 || dev > 31 || fn < 0 || fn > 7) return nullptr;
    const std::vector<Function *> &b = index_[(unsigned)bus];
    Function *f = b.empty() ? nullptr : b[(unsigned)(dev << 3 | fn)];
    return f && !f->hidden ? f : nullptr;
}

namespace {

constexpr Valid kConfigValid{1, 4, false};

std::string cfg_where(int bus, int dev, int fn, unsigned reg) {
    char b[48];
    snprintf(b, sizeof b, "config %02x:%02x.%d 0x%x", bus, dev, fn, reg);
    return b;
}

} // namespace

// An access of a bad width or alignment is reported and reads all ones, for instance four bytes at
// 0x0E. An absent function also reads all ones but is not reported, since probing empty slots is
// how software finds its devices.
uint32_t Machine::cfg_read(int domain, int bus, int dev, int fn, unsigned reg, unsigned width) {
    if (!kConfigValid.accepts(reg, width) || reg + width > 4096) {
        fault(false, cfg_where(bus, dev, fn, reg), width,
              "configuration space accepts " + kConfigValid.text());
        return (uint32_t)ones(width);
    }
    Function *f = find(domain, bus, dev, fn);
    if (!f) return (uint32_t)ones(width);
    // The hooks run before the bytes are gathered, so changes they make to cfg show up in this
    // read.
    if (f->model) {
        if (Card *card = f->model->as_card()) card->host_cfg_reading(reg, width);
        f->model->cfg_reading(*this, *f, reg, width);
    }
    uint32_t v = 0;
    for (unsigned i = 0; i < width; i++) v |= (uint32_t)f->cfg[reg + i] << (8 * i);
    return v;
}

void Machine::cfg_write(int domain, int bus, int dev, int fn, unsigned reg, unsigned width, uint32_t value) {
    if (!kConfigValid.accepts(reg, width) || reg + width > 4096) {
        fault(true, cfg_where(bus, dev, fn, reg), width,
              "configuration space accepts " + kConfigValid.text());
        return;
    }
    Function *f = find(domain, bus, dev, fn);
    if (!f) return;
    for (unsigned i = 0; i < width; i++) {
        // Only mask bits set to 1 take the new value: old 0xA5, mask 0x0F and written 0x3C give
        // 0xAC.
        uint8_t m = f->wmask[reg + i], b = (uint8_t)(value >> (8 * i));
        f->cfg[reg + i] = (uint8_t)((f->cfg[reg + i] & ~m) | (b & m));
        // The error bits of the status register (8, 11 to 15) are cleared by writing 1.
        if (reg + i == 0x07) f->cfg[0x07] &= (uint8_t) ~(b & 0xF9);
    }
    // Called after the bytes are stored, because the models look at the new register values; the
    // chipset models then recompute which functions are visible.
    if (f->model) f->model->cfg_written(*this, *f, reg, width, value);
}

// Copies past the write mask and calls no model hook. A caller that restores a register on which
// visibility depends has to call refresh_visibility() itself. An index out of range is ignored.
void Machine::restore_config(size_t index) {
    if (index < functions_.size()) memcpy(functions_[index].cfg, initial_cfg_[index].data(), 4096);
}

void Machine::note(Access::Kind k, unsigned width, uint64_t addr, uint64_t value) {
    // The count goes on even while nothing is being recorded.
    access_count_++;
    if (recording_) accesses_.push_back({k, width, addr, value});
}

void Machine::fault(bool write, const std::string &where, unsigned width, const std::string &why) {
    // A machine without a directory, such as the one check_description() makes, has no place for
    // the log.
    if (dir_.empty()) return;
    // A four-byte read at port 0xCFE gives "read port 0xcfe size 4: the configuration data port
    // accepts 1, 2 or 4 bytes, aligned".
    std::string line = std::string(write ? "write " : "read ") + where + " size " + std::to_string(width) +
                       ": " + why + "\n";
    // One write of one line to a file opened for appending: lines of two programs at once do not mix.
    int fd = ::open(faults_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    // Logging is best effort: if the file cannot be opened or written, the line is lost and the
    // program goes on.
    if (fd < 0) return;
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}

namespace {

// The ports of configuration mechanism #1.
constexpr uint16_t kCf8 = 0xCF8, kCfc = 0xCFC;
constexpr Valid kCf8Valid{4, 4, false}, kCfcValid{1, 4, false};

// Whether the machine decodes the port access; if not, the fault is reported.
bool port_decoded(Machine &m, bool write, uint16_t port, unsigned width) {
    const char *what = nullptr;
    Valid v;
    if (port >= kCf8 && port < kCf8 + 4) {
        what = "the configuration address port";
        v = kCf8Valid;
    } else if (port >= kCfc && port < kCfc + 4) {
        what = "the configuration data port";
        v = kCfcValid;
    }
    // Alignment also keeps an accepted access within its four ports: two bytes at 0xCFF are
    // refused.
    if (what && v.accepts(port, width)) return true;
    char where[32];
    snprintf(where, sizeof where, "port 0x%x", port);
    m.fault(write, where, width,
            what ? std::string(what) + " accepts " + v.text() : "nothing decodes this port");
    return false;
}

} // namespace

uint32_t Machine::port_in(uint16_t port, unsigned width) {
    uint32_t v = (uint32_t)ones(width);
    if (port_decoded(*this, false, port, width)) {
        // Loaded atomically because the latch lies in a shared mapping that other programs may
        // write.
        uint32_t cf8 = __atomic_load_n(cf8_, __ATOMIC_SEQ_CST);
        if (port == kCf8) {
            v = cf8;
        } else if (cf8 & 0x80000000u) {
            // With the enable bit clear, no configuration cycle is made: the data port reads all ones.
            unsigned reg = (cf8 & 0xFC) | (port - kCfc);
            // The address 0x800310F4 selects bus 3, device 2, function 0, and reading port 0xCFE
            // adds 2 to the register: 03:02.0, 0xF6. The register number has eight bits, so this
            // way reaches only the first 256 bytes.
            v = cfg_read(0, (int)(cf8 >> 16) & 0xFF, (int)(cf8 >> 11) & 31, (int)(cf8 >> 8) & 7, reg, width);
        }
    }
    // Refused accesses are recorded as well, with the all ones they returned.
    note(Access::PortIn, width, port, v);
    return v;
}

void Machine::port_out(uint16_t port, unsigned width, uint32_t value) {
    // Noted before decoding, so a write that is refused still appears in the record.
    note(Access::PortOut, width, port, value);
    if (!port_decoded(*this, true, port, width)) return;
    uint32_t cf8 = __atomic_load_n(cf8_, __ATOMIC_SEQ_CST);
    if (port == kCf8) {
        // Only latches the address; the configuration access is made by a later access to the data
        // port.
        __atomic_store_n(cf8_, value, __ATOMIC_SEQ_CST);
    } else if (cf8 & 0x80000000u) {
        unsigned reg = (cf8 & 0xFC) | (port - kCfc);
        cfg_write(0, (int)(cf8 >> 16) & 0xFF, (int)(cf8 >> 11) & 31, (int)(cf8 >> 8) & 7, reg, width, value);
    }
}

// The whole range has to lie in one region. The test subtracts instead of adding, so a huge addr
// or len cannot wrap round: in a 16 MiB window at 0xC0000000, address 0xC0FFF000 leaves room for
// 0x1000 bytes. The pointer belongs to the machine, and the caller must not unmap it.
void *Machine::map_phys(uint64_t addr, size_t len) {
    for (const Region &r : regions_)
        if (addr >= r.base && addr - r.base < r.size && len <= r.size - (addr - r.base))
            return r.host + (addr - r.base);
    errno = ENXIO;
    return nullptr;
}

const Region *Machine::region_at(uint64_t phys) const {
    for (const Region &r : regions_)
        if (phys >= r.base && phys - r.base < r.size) return &r;
    return nullptr;
}

uint64_t Machine::mmio_read(const volatile void *p, unsigned width) {
    auto *a = (const uint8_t *)p;
    // Finds the first region that starts above the address, so the one before it is the only one
    // that can contain it. The condition below steps back to it and compares the distance with its
    // size.
    auto it = std::upper_bound(regions_.begin(), regions_.end(), a,
                               [](const uint8_t *x, const Region &r) { return x < r.host; });
    // What a refused access returns.
    uint64_t v = ones(width);
    if (it != regions_.begin() && a - (--it)->host < (ptrdiff_t)it->size) {
        uint64_t off = (uint64_t)(a - it->host);
        if (!it->check(*this, false, off, width)) {
        } else if (it->ops) {
            v = it->ops->read(off, width);
        } else {
            // Cleared first, as memcpy fills only width bytes; on a little-endian host these are
            // the low ones.
            v = 0;
            memcpy(&v, a, width);
        }
        note(Access::Read, width, it->base + off, v);
        return v;
    }
    // An address that no mapping of the machine's gave out is the program's own memory (a handle onto a
    // buffer, as for an image file): an ordinary load. An address that nothing decodes has no mapping to
    // reach it by: map_phys refuses it.
    v = 0;
    memcpy(&v, a, width);
    note(Access::Read, width, (uint64_t)(uintptr_t)a, v);
    return v;
}

// Finds the region as mmio_read does. The write is noted before it is checked, so a refused one is
// recorded and reported but changes nothing.
void Machine::mmio_write(volatile void *p, unsigned width, uint64_t value) {
    auto *a = (uint8_t *)p;
    auto it = std::upper_bound(regions_.begin(), regions_.end(), (const uint8_t *)a,
                               [](const uint8_t *x, const Region &r) { return x < r.host; });
    if (it != regions_.begin() && a - (--it)->host < (ptrdiff_t)it->size) {
        uint64_t off = (uint64_t)(a - it->host);
        note(Access::Write, width, it->base + off, value);
        if (!it->check(*this, true, off, width)) return;
        if (it->ops)
            it->ops->write(off, width, value);
        else
            memcpy(a, &value, width);
        return;
    }
    note(Access::Write, width, (uint64_t)(uintptr_t)a, value);
    memcpy(a, &value, width);
}

void Machine::fence() {
    // Has no effect on the simulated state; it marks the place of the barrier among the recorded
    // accesses.
    note(Access::Fence, 0, 0, 0);
}

void Machine::time_passed() {
    for (const auto &c : cards_) c->time_passed();
}

// True as soon as one card says that it is waiting.
bool Machine::waiting_real_time() const {
    for (const auto &c : cards_)
        if (c->waiting_real_time()) return true;
    return false;
}

} // namespace kivsim
