// Messages of QEMU's proxy device as the card server reads them: any stream of bytes is served or refused
// message by message, never a crash, a hang or a reply where none is owed. Input: messages, each one
// byte for the number of descriptors that come with it, the 16-byte header, then the payload it
// announces.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "card.h"
#include "qemu_proxy.h"
#include "sim.h"

namespace {

std::string dir;

void remove_machine() {
    if (!dir.empty()) (void)!system(("rm -rf '" + dir + "'").c_str());
}

kivsim::mpqemu::ProxyCard *card() {
    static std::unique_ptr<kivsim::Machine> m;
    static std::unique_ptr<kivsim::mpqemu::ProxyCard> p;
    if (p) return p.get();
    char tmpl[] = "/tmp/fuzz_mpqemu.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    atexit(remove_machine);
    std::string err, toml;
    for (auto &preset : kivsim::presets())
        if (std::string(preset.name) == "tq") toml = preset.toml;
    // Small EEPROM, the rest as the preset says.
    toml += "eeprom_size = 0x10000\neeprom_sector = 0x1000\n";
    if (kivsim::Machine::create(dir + "/m", toml, &err) != 0) abort();
    m = kivsim::Machine::load(dir + "/m", &err);
    if (!m) abort();
    p = std::make_unique<kivsim::mpqemu::ProxyCard>(*m, *m->cards().at(0));
    return p.get();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace kivsim::mpqemu;
    ProxyCard *p = card();
    size_t at = 0;
    while (size - at >= 1 + kHeaderSize) {
        Message msg;
        msg.nfds = data[at] % (kMaxFds + 2);
        std::string why;
        if (decode_header(data + at + 1, msg, &why) != 0) {
            if (why.empty()) __builtin_trap();
            break; // the framing is lost: the server closes the connection here
        }
        at += 1 + kHeaderSize;
        if (size - at < msg.size) break;
        memcpy(msg.payload, data + at, (size_t)msg.size);
        at += (size_t)msg.size;
        uint64_t reply = 0;
        bool answered = p->handle(msg, reply, why);
        bool silent = msg.cmd == kSyncSysmem || msg.cmd == kSetIrqfd;
        if (answered == silent) __builtin_trap();
        if (!why.empty() && answered && reply != kError) __builtin_trap();
    }
    return 0;
}
