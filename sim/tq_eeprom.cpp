// The EEPROM of a simulated TQ card.
#include "tq_eeprom.h"
#include "sim.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kivsim {

// Holds the chip's bytes in a mapped file, or in heap memory when the mapping fails, and the
// progress of an erase in an EepromState that may belong to the caller. attach() has to come
// before any access, since it sets both pointers. erase() normally only records the sector and its
// waits; the cells turn to ones in the read() that finds both waits used up. Until then program()
// and further erase() calls are dropped, so a caller must keep reading for an ordinary erase to
// end.
Eeprom::~Eeprom() {
    if (mapped_)
        munmap(cells_, size);
    else
        delete[] cells_;
}

int Eeprom::attach(const std::string &path, EepromState *state, bool fresh, std::string *err) {
    state_ = state ? state : &own_;
    bool created = false;
    cells_ = (uint8_t *)map_state_file(path, size, created, err);
    mapped_ = cells_ != nullptr;
    path_ = path;
    if (!cells_) {
        cells_ = new uint8_t[size];
        created = true;
    }
    if (created || fresh) factory();
    return mapped_ ? 0 : -1;
}

// Fills the file behind a mapping with ones through the file itself: the pages come in without a fault
// each, and this process touches none of them.
static bool fill_file_with_ones(const std::string &path, uint32_t size) {
    static const std::vector<uint8_t> ones(0x10000, 0xFF);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    // A short write only advances at, and the rest goes out in the next round. A return of 0
    // counts as failure, otherwise the loop could spin forever.
    for (uint32_t at = 0; ok && at < size;) {
        ssize_t n = pwrite(fd, ones.data(), std::min<size_t>(ones.size(), size - at), at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        at += ok ? (uint32_t)n : 0;
    }
    close(fd);
    return ok;
}

void Eeprom::factory() {
    // An erased chip is all ones.
    if (!mapped_ || !fill_file_with_ones(path_, size)) memset(cells_, 0xFF, size);
    // This also drops an erase in progress; left pending on sector 0, it would later wipe the
    // header written below.
    memset(state_, 0, sizeof *state_);
    uint8_t *h = cells_;
    memset(h, 0, 8); // the jump slot of the boot code
    auto put = [&](unsigned at, uint32_t v) {
        for (int i = 0; i < 4; i++) h[at + i] = (uint8_t)(v >> (24 - 8 * i));
    };
    put(8, header.eeprom_len);
    put(12, header.segment_len);
    put(16, header.fwl1_offset);
    put(20, header.fwl2_offset);
    put(24, header.version);
    put(28, header.string_specs_offset);
}

namespace {

uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

} // namespace

// Counts no poll and finishes nothing: busy() can stay true after this turns false, until a read
// comes.
bool Eeprom::waiting_real_time() const {
    return state_->erase_busy && !state_->erase_never && state_->erase_until_ns != 0 &&
           monotonic_ns() < state_->erase_until_ns;
}

uint8_t Eeprom::read(uint32_t addr) {
    if (state_->erase_busy) {
        // With erase_polls at 2, two reads return kBusy and the third goes on to the clock. A
        // sector that never erases uses up no polls.
        if (state_->erase_never || state_->erase_polls_left > 0) {
            if (!state_->erase_never) state_->erase_polls_left--;
            return kBusy;
        }
        if (state_->erase_until_ns && monotonic_ns() < state_->erase_until_ns) return kBusy;
        // The read that ends the wait does the erase itself, then returns the cell, already 0xFF
        // if it lies in that sector.
        finish_erase();
    }
    return cells_[addr & mask()];
}

void Eeprom::program(uint32_t addr, uint8_t value) {
    if (state_->erase_busy && state_->erase_never) state_->erase_busy = 0;
    if (state_->erase_busy) return;
    addr &= mask();
    if (never_programs.count(addr)) return;
    // Bits only go from 1 to 0: programming 0x3C over 0xF0 leaves 0x30.
    cells_[addr] &= value;
}

void Eeprom::erase(uint32_t addr) {
    if (state_->erase_busy && state_->erase_never) state_->erase_busy = 0;
    if (state_->erase_busy) return;
    // Addresses wrap at the chip size: with the default geometry 0x212345 becomes 0x12345, in the
    // sector at 0x10000.
    uint32_t start = addr & mask() & ~(sector - 1);
    state_->erase_sector = start;
    state_->erase_never = never_erases.count(start) ? 1 : 0;
    state_->erase_polls_left = erase_polls;
    state_->erase_until_ns = erase_ms ? monotonic_ns() + (uint64_t)erase_ms * 1000000u : 0;
    state_->erase_busy = 1;
    // With nothing to wait for, the erase completes here; otherwise busy() would stay true until
    // the next read.
    if (!state_->erase_never && erase_polls == 0 && erase_ms == 0) finish_erase();
}

void Eeprom::finish_erase() {
    memset(cells_ + state_->erase_sector, 0xFF, sector);
    state_->erase_busy = 0;
}

} // namespace kivsim
