// The cards served to an emulated PC through QEMU's proxy device: the requests, their refusals and the
// framing on a socket.
#include <gtest/gtest.h>

#include "card.h"
#include "card_tq.h"
#include "qemu_proxy.h"
#include "testutil.h"

#include <chrono>
#include <cstring>
#include <map>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace kivsim::mpqemu;

Message cfg(int32_t cmd, uint32_t addr, uint32_t val, int32_t len) {
    Message m;
    m.cmd = cmd;
    m.size = kCfgSize;
    memcpy(m.payload, &addr, 4);
    memcpy(m.payload + 4, &val, 4);
    memcpy(m.payload + 8, &len, 4);
    return m;
}

Message bar(int32_t cmd, uint64_t addr, uint64_t val, uint32_t size, bool memory = true) {
    Message m;
    m.cmd = cmd;
    m.size = kBarSize;
    memcpy(m.payload, &addr, 8);
    memcpy(m.payload + 8, &val, 8);
    memcpy(m.payload + 16, &size, 4);
    m.payload[20] = memory;
    return m;
}

Message bare(int32_t cmd, uint64_t size = 0, unsigned nfds = 0) {
    Message m;
    m.cmd = cmd;
    m.size = size;
    m.nfds = nfds;
    return m;
}

// One card of the tq preset behind the proxy.
class Proxy : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string err;
        ASSERT_EQ(kivsim::Machine::create(t.file("m"), preset_toml("tq"), &err), 0) << err;
        m = kivsim::Machine::load(t.file("m"), &err);
        ASSERT_TRUE(m) << err;
        tq = m->cards().at(0)->as_tq();
        p = std::make_unique<ProxyCard>(*m, *tq);
    }
    // A request that must be answered without a reason to refuse it.
    uint64_t ask(const Message &msg) {
        uint64_t reply = 0;
        std::string why;
        EXPECT_TRUE(p->handle(msg, reply, why));
        EXPECT_EQ(why, "");
        return reply;
    }
    uint64_t read_cfg(uint32_t addr, int len = 4) { return ask(cfg(kCfgRead, addr, 0, len)); }
    void write_cfg(uint32_t addr, uint32_t v, int len = 4) {
        EXPECT_EQ(ask(cfg(kCfgWrite, addr, v, len)), 0u);
    }

    TempDir t;
    std::unique_ptr<kivsim::Machine> m;
    kivsim::TqCard *tq = nullptr;
    std::unique_ptr<ProxyCard> p;
};

// The BAR registers size as real ones do, which is how QEMU and the guest's kernel learn the windows.
TEST_F(Proxy, BarsSizeLikeRealOnes) {
    EXPECT_EQ(read_cfg(0x00), 0x00081E5Au);
    struct {
        uint32_t reg, sized;
    } cases[] = {{0x10, 0xFF000000}, {0x14, 0}, {0x18, 0xFFF00000}, {0x1C, 0},
                 {0x20, 0},          {0x24, 0}, {0x28, 0},          {0x30, 0}};
    for (auto c : cases) {
        uint32_t orig = (uint32_t)read_cfg(c.reg);
        write_cfg(c.reg, 0xFFFFFFFF);
        EXPECT_EQ(read_cfg(c.reg), c.sized) << std::hex << c.reg;
        write_cfg(c.reg, orig);
        EXPECT_EQ(read_cfg(c.reg), orig) << std::hex << c.reg;
    }
    // The type bits stay: a 32-bit memory BAR keeps its low bits whatever is written.
    write_cfg(0x10, 0xFD00000F);
    EXPECT_EQ(read_cfg(0x10), 0xFD000000u);
}

// The vendor capability's protocol works through forwarded configuration accesses: the validation probe
// and an EEPROM read with its one-deep pipeline.
TEST_F(Proxy, VendorCapabilityThroughTheProxy) {
    unsigned vs = tq->vs_cap();
    write_cfg(vs + 4, 0x0055AA00);
    uint32_t x = (uint32_t)read_cfg(vs + 4);
    write_cfg(vs + 4, 0x00AA5500);
    EXPECT_EQ(x + (uint32_t)read_cfg(vs + 4), 0x00FFFF00u);
    const uint8_t *cells = tq->eeprom().cells();
    write_cfg(vs + 4, 0x10 << 8);
    for (uint32_t a = 0x10; a < 0x18; a++) {
        write_cfg(vs + 4, (a + 1) << 8);
        EXPECT_EQ(read_cfg(vs + 8, 1), cells[a]) << a;
    }
    // Window reads of the card's SRAM in 32-bit mode, network order.
    write_cfg(vs + 0x10, 3, 1);
    write_cfg(vs + 0x18, 0x3C);
    uint32_t raw;
    memcpy(&raw, tq->bar0 + 0x3C, 4);
    EXPECT_EQ(read_cfg(vs + 0x14), __builtin_bswap32(raw));
}

// BAR accesses arrive at the address where the guest put the BAR; the window follows the register.
TEST_F(Proxy, WindowsFollowTheBars) {
    write_cfg(0x10, 0xFD000000);
    write_cfg(0x18, 0xFEA00000);
    write_cfg(0x04, 0x0002, 2);
    EXPECT_EQ(ask(bar(kBarWrite, 0xFD100000, 0x1122334455667788ull, 8)), 0u);
    uint64_t in_sram;
    memcpy(&in_sram, tq->bar0 + 0x100000, 8);
    EXPECT_EQ(in_sram, 0x1122334455667788ull);
    EXPECT_EQ(ask(bar(kBarRead, 0xFD100002, 0, 2)), 0x5566u);
    EXPECT_EQ(ask(bar(kBarRead, 0xFD100007, 0, 1)), 0x11u);
    // BAR2's configuration mirror answers with the card's identity.
    EXPECT_EQ(ask(bar(kBarRead, 0xFEA80000, 0, 4)), 0x00081E5Au);
    EXPECT_EQ(p->bar_reads, 3u);
    EXPECT_EQ(p->bar_writes, 1u);
    // Where the machine puts the windows is nowhere to the guest now.
    uint64_t reply;
    std::string why;
    EXPECT_TRUE(p->handle(bar(kBarRead, 0xD0000000, 0, 4), reply, why));
    EXPECT_EQ(reply, kError);
    EXPECT_EQ(why, "BAR_READ: 0xd0000000 (4 bytes) is in none of the card's windows");
    // After the guest, the machine's own placement comes back.
    p->restore_bars();
    EXPECT_EQ(read_cfg(0x10), tq->bar0_addr);
    EXPECT_EQ(read_cfg(0x18), tq->bar2_addr);
}

// A malformed or refused request gets the error value when it wants a reply, nothing otherwise, and
// changes nothing of the card.
TEST_F(Proxy, RefusalsChangeNothing) {
    write_cfg(0x04, 0x0002, 2);
    Message with_fd = cfg(kCfgWrite, 0x40, 0, 4);
    with_fd.nfds = 1;
    Message short_cfg = cfg(kCfgWrite, 0x40, 0, 4);
    short_cfg.size = 8;
    uint64_t bar0 = tq->bar0_addr;
    struct Case {
        Message msg;
        bool reply;
        std::string why;
    } cases[] = {
        {cfg(kCfgWrite, 0x40, 0xAB, 3), true, "PCI_CFGWRITE: access of 3 bytes"},
        {cfg(kCfgWrite, 0xFE, 0xFFFF, 4), true,
         "PCI_CFGWRITE: register 0xfe is beyond the 256 bytes the proxy forwards"},
        {cfg(kCfgRead, 0x100, 0, 4), true,
         "PCI_CFGREAD: register 0x100 is beyond the 256 bytes the proxy forwards"},
        {short_cfg, true, "PCI_CFGWRITE: 8 bytes of payload, expected 12"},
        {with_fd, true, "PCI_CFGWRITE: 1 descriptors, expected 0"},
        {bar(kBarWrite, bar0, 1, 4, false), true,
         "BAR_WRITE: I/O space at 0xd0000000: the card has no I/O BAR"},
        {bar(kBarWrite, bar0, 1, 3), true, "BAR_WRITE: access of 3 bytes at 0xd0000000"},
        {bar(kBarWrite, bar0 + 0xFFFFFC, 1, 8), true,
         "BAR_WRITE: 0xd0fffffc (8 bytes) is in none of the card's windows"},
        {bare(kDeviceReset, 4), true, "DEVICE_RESET: 4 bytes of payload, expected 0"},
        {bare(kRet, 8), true, "RET: not a request"},
        {bare(42), true, "command 42: not a request"},
        {bare(-1), true, "command -1: not a request"},
        {bare(kSyncSysmem, kMaxPayload, 0), false, "SYNC_SYSMEM: expected 1 to 8 descriptors and 192 bytes"},
        {bare(kSetIrqfd, 0, 1), false, "SET_IRQFD: 1 descriptors, expected 2"},
        {bare(kSyncSysmem, kMaxPayload, 2), false, ""},
        {bare(kSetIrqfd, 0, 2), false, ""},
    };
    std::vector<uint8_t> before(tq->fn().cfg, tq->fn().cfg + 256);
    uint64_t sram_before;
    memcpy(&sram_before, tq->bar0, 8);
    for (auto &c : cases) {
        uint64_t reply = 0;
        std::string why;
        EXPECT_EQ(p->handle(c.msg, reply, why), c.reply) << c.why;
        if (c.reply) {
            EXPECT_EQ(reply, kError) << c.why;
        }
        EXPECT_EQ(why, c.why);
    }
    EXPECT_EQ(std::vector<uint8_t>(tq->fn().cfg, tq->fn().cfg + 256), before);
    uint64_t sram_after;
    memcpy(&sram_after, tq->bar0, 8);
    EXPECT_EQ(sram_after, sram_before);
    // With memory decoding off, the card answers no BAR access.
    write_cfg(0x04, 0, 2);
    uint64_t reply;
    std::string why;
    EXPECT_TRUE(p->handle(bar(kBarRead, bar0, 0, 4), reply, why));
    EXPECT_EQ(reply, kError);
    EXPECT_EQ(why, "BAR_READ: memory decoding is off (command register 0x0)");
}

// DEVICE_RESET is a PCI reset: registers to power-on, the firmware restarted from the EEPROM.
TEST_F(Proxy, DeviceResetRestartsTheCard) {
    std::vector<uint8_t> power_on(tq->fn().cfg, tq->fn().cfg + 256);
    write_cfg(0x04, 0x0006, 2);
    write_cfg(0x10, 0xFD000000);
    memset(tq->bar0, 0, 0x1000); // the firmware's header is gone
    kivsim::fw::Identity id;
    EXPECT_FALSE(tq->running(id, nullptr, nullptr));
    EXPECT_EQ(ask(bare(kDeviceReset)), 0u);
    EXPECT_EQ(std::vector<uint8_t>(tq->fn().cfg, tq->fn().cfg + 256), power_on);
    EXPECT_TRUE(tq->running(id, nullptr, nullptr));
    EXPECT_EQ(p->resets, 1u);
}

// Framing on a socket, as QEMU sends it: header and payload in one write, descriptors with the header.
void send_message(int fd, int32_t cmd, const void *payload, uint64_t size, std::vector<int> fds = {}) {
    uint8_t buf[kHeaderSize + 256] = {};
    memcpy(buf, &cmd, 4);
    memcpy(buf + 8, &size, 8);
    if (payload && size <= 256) memcpy(buf + kHeaderSize, payload, (size_t)size);
    iovec iov = {buf, kHeaderSize + (size_t)std::min<uint64_t>(size, 256)};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    if (!fds.empty()) {
        mh.msg_control = control;
        mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_EQ(sendmsg(fd, &mh, 0), (ssize_t)iov.iov_len);
}

uint64_t receive_reply(int fd) {
    uint8_t b[24];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = read(fd, b + got, sizeof b - got);
        if (n <= 0) return 0xDEAD;
        got += (size_t)n;
    }
    int32_t cmd;
    uint64_t size, v;
    memcpy(&cmd, b, 4);
    memcpy(&size, b + 8, 8);
    memcpy(&v, b + 16, 8);
    EXPECT_EQ(cmd, kRet);
    EXPECT_EQ(size, 8u);
    return v;
}

TEST_F(Proxy, ServesASocketAndEndsOnLostFraming) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    FILE *log = tmpfile();
    std::vector<Endpoint> ends = {{sv[0], p.get()}};
    std::string err;
    bool served = false;
    std::thread server([&] { served = serve(ends, log, &err) == 0; });
    Message id = cfg(kCfgRead, 0, 0, 2);
    send_message(sv[1], kCfgRead, id.payload, kCfgSize);
    EXPECT_EQ(receive_reply(sv[1]), 0x1E5Au);
    // Interrupt descriptors: taken, closed, not answered; the next request is answered in order.
    int e1 = eventfd(0, EFD_CLOEXEC), e2 = eventfd(0, EFD_CLOEXEC);
    send_message(sv[1], kSetIrqfd, nullptr, 0, {e1, e2});
    close(e1);
    close(e2);
    Message dev = cfg(kCfgRead, 2, 0, 2);
    send_message(sv[1], kCfgRead, dev.payload, kCfgSize);
    EXPECT_EQ(receive_reply(sv[1]), 0x0008u);
    // A header that announces more than a payload can hold: the error, then the end of the connection.
    uint8_t junk[8] = {};
    send_message(sv[1], kCfgRead, junk, 4096);
    EXPECT_EQ(receive_reply(sv[1]), kError);
    uint8_t b;
    EXPECT_LE(read(sv[1], &b, 1), 0); // closed (reset, with the payload left unread)
    server.join();
    // The serving ends with the card it can no longer reach.
    EXPECT_FALSE(served);
    EXPECT_EQ(err, "the connection of card 02:00.0 is lost");
    rewind(log);
    char line[256] = {};
    ASSERT_TRUE(fgets(line, sizeof line, log));
    EXPECT_STREQ(line, "card 02:00.0: PCI_CFGREAD announces 4096 bytes of payload (at most 192); closing the "
                       "connection\n");
    fclose(log);
    close(sv[1]);
}

} // namespace
