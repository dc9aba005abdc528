// The JTAG-box client against the simulated box, both protocols, and the scan chains.
#include <gtest/gtest.h>

#include "card.h"
#include "jtagbox.h"
#include "kiv.h"
#include "kiv_jq9.h"
#include "testutil.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

using kivsim::BoxFault;
using kivsim::BoxOptions;
using kivsim::JtagBox;

// Taking plain ints lets an expected payload mix constants with computed bytes without a cast at
// the call; each value is cut to its low eight bits here.
std::vector<u8> bytes(std::initializer_list<int> l) {
    std::vector<u8> v;
    for (int x : l) v.push_back((u8)x);
    return v;
}

class Jq9 : public ::testing::Test {
  protected:
    // The environment belongs to the whole process, so a setting left behind would change the next
    // test. The box is null in a test that brings its own listener.
    void TearDown() override {
        if (box) box->stop();
        unsetenv("KIV_JQ9_PORT");
        unsetenv("KIV_JQ9_OLD_PORT");
        unsetenv("KIV_P7_OLD");
        unsetenv("KIV_JQ9_TIMEOUT");
        unsetenv("KIV_JQ9_READS_PER_BATCH");
    }

    // Starts the box on free ports of 127.0.0.1 and points the library at them.
    void start_box(BoxOptions o = {}) {
        // Port 0 asks for a free port, so the real numbers are known after listen() and are read
        // back below for the library.
        o.port = 0;
        o.old_port = 0;
        box = std::make_unique<JtagBox>(kivsim::card_box_target(*sim.machine().cards()[0]));
        std::string err;
        ASSERT_EQ(box->listen(o, &err), 0) << err;
        box->start();
        setenv("KIV_JQ9_PORT", std::to_string(box->port()).c_str(), 1);
        setenv("KIV_JQ9_OLD_PORT", std::to_string(box->old_port()).c_str(), 1);
    }

    // The slot is counted from 0 here and goes out plus one; the port goes out unchanged as the
    // third payload byte.
    void open(int slot = 2, int port = 1) { lram_open_q9(h.get(), "127.0.0.1", slot, port); }
    u8 *mem() { return sim.machine().cards()[0]->bar0; }

    // The box is built on a card of this machine. Members are destroyed in reverse order, so the
    // machine has to be declared before the box to outlive it.
    SimMachine sim{preset_toml("tq")};
    std::unique_ptr<JtagBox> box;
    std::unique_ptr<lram_t> h{new lram_t()};
};

TEST_F(Jq9, WritesTravelInOneBatchWithTheirHeaders) {
    start_box();
    open(2, 1);
    EXPECT_EQ(h->type, LRAM_Q9);
    EXPECT_EQ(jq9_flush(h.get(), 0), 0); // nothing queued: nothing sent
    for (u32 i = 0; i < 3; i++) {
        u8 v[4] = {(u8)(0x10 + i), 0x22, 0x33, 0x44};
        lram_memcpy_write(h.get(), 0x1000 + 4 * i, v, 4);
    }
    // The writes have so far just been queued; it is the flush that sends them.
    EXPECT_TRUE(box->batches().empty());
    EXPECT_EQ(jq9_flush(h.get(), 0), 0);
    auto b = box->batches();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_FALSE(b[0].old);
    // 4 bytes for the batch and 16 for each of the 3 requests. The older protocol spends 8 and 16,
    // as its own test checks.
    EXPECT_EQ(b[0].header_bytes, 4u + 48u);
    // A write of 4 bytes takes 13: two marker bytes, the port, four of address, two of length,
    // then the data.
    EXPECT_EQ(b[0].payload_bytes, 3u * 13u);
    ASSERT_EQ(b[0].reqs.size(), 3u);
    for (auto &r : b[0].reqs) {
        EXPECT_EQ(r.slot, 3u); // the slot given plus one
        EXPECT_EQ(r.command, 101u);
        EXPECT_EQ(r.rxlen, 1u);
        EXPECT_EQ(r.txlen, 13u);
    }
    // Address and length go out most significant byte first: 0x1004 as 0, 0, 0x10, 0x04 and the
    // length 4 as 0, 4. The data byte 0x11 marks this as the second write.
    EXPECT_EQ(b[0].reqs[1].payload, bytes({0x5A, 0x5A, 1, 0, 0, 0x10, 0x04, 0, 4, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(memcmp(mem() + 0x1008, "\x12\x22\x33\x44", 4), 0);
    lram_close(h.get());
}

TEST_F(Jq9, TheThirtySecondRequestSendsTheBatch) {
    start_box();
    open();
    u8 v = 0xAB;
    // The queue holds 32 requests. With 31 in it nothing may have gone out yet, and the next write
    // sends the batch with no call to jq9_flush.
    for (int i = 0; i < 31; i++) lram_memcpy_write(h.get(), (u32)i, &v, 1);
    EXPECT_TRUE(box->batches().empty());
    lram_memcpy_write(h.get(), 31, &v, 1);
    auto b = box->batches();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].reqs.size(), 32u);
    EXPECT_EQ(mem()[31], 0xAB);
    lram_close(h.get());
}

TEST_F(Jq9, PayloadsNeverOverflowTheArea) {
    start_box();
    open();
    // Twenty requests stay below the limit of 32, so it is the payload area that splits them. 15 x
    // 265 is 3975 bytes; a 16th would make 4240. The first 15 go out when the next no longer fits,
    // the last 5 with the flush.
    std::vector<u8> data(20 * 256);
    for (size_t i = 0; i < data.size(); i++) data[i] = (u8)(i * 7 + 3);
    for (int i = 0; i < 20; i++)
        lram_memcpy_write(h.get(), 0x4000 + 256 * (u32)i, &data[256 * (size_t)i], 256);
    jq9_flush(h.get(), 0);
    auto b = box->batches();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].reqs.size(), 15u); // 15 x 265 bytes fit in 4096, the 16th does not
    EXPECT_EQ(b[1].reqs.size(), 5u);
    for (auto &x : b) EXPECT_LE(x.payload_bytes, 4096u);
    EXPECT_EQ(memcmp(mem() + 0x4000, data.data(), data.size()), 0);
    lram_close(h.get());
}

// Reads go in chunks of 256 bytes, as many per batch as KIV_JQ9_READS_PER_BATCH says (default 32, the
// queue's capacity); the older protocol keeps four. The batch sizes are the box's own count.
TEST_F(Jq9, ReadsGoInChunksOf256AsManyPerBatchAsSet) {
    start_box();
    // 40 full chunks and one of 76 bytes, 10316 in all. A limit of 7 therefore gives five batches
    // of 7 and one of 6, and the default of 32 gives 32 and 9.
    const u32 total = 40 * 256 + 76; // 41 chunks
    for (u32 i = 0; i < total; i++) mem()[0x2000 + i] = (u8)(i * 13 + 1);
    struct {
        const char *setting;
        bool old;
        std::vector<size_t> sizes;
    } cases[] = {
        {nullptr, false, {32, 9}},
        {"4", false, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 1}},
        {"1", false, std::vector<size_t>(41, 1)},
        {"32", false, {32, 9}},
        {"7", false, {7, 7, 7, 7, 7, 6}},
        {nullptr, true, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 1}},
    };
    for (auto &c : cases) {
        // A null setting stands for the default, so the variable has to be removed, not left over
        // from the case before. The same holds for the protocol switch below.
        if (c.setting)
            setenv("KIV_JQ9_READS_PER_BATCH", c.setting, 1);
        else
            unsetenv("KIV_JQ9_READS_PER_BATCH");
        if (c.old)
            setenv("KIV_P7_OLD", "1", 1);
        else
            unsetenv("KIV_P7_OLD");
        // The settings are taken up by the open, so the handle is opened anew for each case, after
        // the environment is in place.
        open(0, 3);
        std::vector<u8> out(total);
        // The box keeps its batches across the cases, and with the older protocol the open has
        // already sent a grab. Counting from here leaves both out.
        size_t first = box->batches().size();
        long counted = box->batch_count();
        lram_memcpy_read(h.get(), out.data(), 0x2000, total);
        EXPECT_EQ(memcmp(out.data(), mem() + 0x2000, total), 0);
        auto b = box->batches();
        std::vector<size_t> sizes;
        // Command 101 carries the memory requests; grabs and releases have other numbers and do
        // not count as reads.
        for (size_t i = first; i < b.size(); i++)
            if (!b[i].reqs.empty() && b[i].reqs[0].command == 101) sizes.push_back(b[i].reqs.size());
        EXPECT_EQ(sizes, c.sizes) << (c.setting ? c.setting : "default") << (c.old ? " older" : "");
        // The box's running counter has to agree with the list: for the default case it rises by
        // 2, for a limit of 1 by 41.
        EXPECT_EQ(box->batch_count() - counted, (long)c.sizes.size());
        for (size_t i = first; i < b.size(); i++)
            if (b[i].reqs[0].command == 101) {
                EXPECT_LE(b[i].payload_bytes, 4096u);
            }
        lram_close(h.get());
    }
    unsetenv("KIV_JQ9_READS_PER_BATCH");
    unsetenv("KIV_P7_OLD");
    // The requests themselves: 256 bytes each and the rest, addresses in order.
    open(0, 3);
    size_t first = box->batches().size();
    // 1100 is 4 x 256 + 76, so five requests, which fit in one batch at the default limit.
    std::vector<u8> out(1100);
    lram_memcpy_read(h.get(), out.data(), 0x2000, 1100);
    auto b = box->batches();
    ASSERT_EQ(b.size(), first + 1);
    ASSERT_EQ(b[first].reqs.size(), 5u);
    for (int i = 0; i < 4; i++) {
        // One status byte comes ahead of the data, so a chunk of 256 asks for 257.
        EXPECT_EQ(b[first].reqs[i].rxlen, 257u);
        u32 a = 0x2000 + 256 * (u32)i;
        // The chunks start on multiples of 256, so the low address byte is 0 and a >> 8 gives the
        // one that changes: 0x20, 0x21, 0x22, 0x23. The final pair 1, 0 is the length 256.
        EXPECT_EQ(b[first].reqs[i].payload, bytes({0x3A, 0x3A, 3, 0, 0, (int)(a >> 8), 0, 1, 0}));
    }
    EXPECT_EQ(b[first].reqs[4].rxlen, 77u);
    // The rest starts at 0x2000 + 4 x 256 = 0x2400 and is 76 bytes long, 77 with the status.
    EXPECT_EQ(b[first].reqs[4].payload, bytes({0x3A, 0x3A, 3, 0, 0, 0x24, 0, 0, 76}));
    lram_close(h.get());
}

// Queued writes go first, in their own batch, and a read that follows still gets every reply.
TEST_F(Jq9, AFullBatchOfReadsAfterQueuedWrites) {
    start_box();
    open();
    // 32 x 256 bytes fill the queue exactly. If the pending write shared the batch, one read would
    // no longer fit, and the split would not be 1 and 32.
    std::vector<u8> v(32 * 256, 0x5C), back(32 * 256);
    lram_memcpy_write(h.get(), 0x8000, v.data(), 200);
    lram_memcpy_read(h.get(), back.data(), 0x8000, (unsigned)back.size());
    EXPECT_EQ(memcmp(back.data(), mem() + 0x8000, back.size()), 0);
    // The write covered 200 bytes, so index 199 is the last one it set.
    EXPECT_EQ(back[199], 0x5C);
    auto b = box->batches();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].reqs.size(), 1u);
    EXPECT_EQ(b[1].reqs.size(), 32u);
    lram_close(h.get());
}

TEST_F(Jq9, AReadSeesTheWritesQueuedBeforeIt) {
    start_box();
    open();
    u8 v[5] = {1, 2, 3, 4, 5}, back[5] = {};
    lram_memcpy_write(h.get(), 0x300, v, 5);
    // There is no flush in between: the read itself has to push the queued write out first, or it
    // would return the old memory.
    lram_memcpy_read(h.get(), back, 0x300, 5);
    EXPECT_EQ(memcmp(v, back, 5), 0);
    lram_close(h.get());
}

TEST_F(Jq9, OlderProtocolGrabsPerBatchAndReleases) {
    BoxOptions o;
    // The client tries 20 times, so 19 resets leave it just the last try, the edge at which the
    // open still succeeds.
    o.reset_grabs = 19;
    start_box(o);
    setenv("KIV_P7_OLD", "1", 1);
    open(4, 0);
    EXPECT_EQ(box->grabs(), 20); // 19 resets, then the grab that holds
    u8 v[2] = {0xBE, 0xEF};
    lram_memcpy_write(h.get(), 0x10, v, 2);
    // The write is still queued here. Closing has to send it before it gives up the grab, which
    // the batch order below confirms: write at index 20, release at 21.
    lram_close(h.get());
    EXPECT_EQ(box->releases(), 1);
    auto b = box->batches();
    ASSERT_EQ(b.size(), 22u); // 20 grabs, the write, the release
    for (auto &x : b) {
        EXPECT_TRUE(x.old);
        EXPECT_EQ(x.id, 1515u);
        EXPECT_EQ(x.header_bytes, 8u + 16u);
        EXPECT_EQ(x.reqs[0].slot, 5u);
    }
    EXPECT_EQ(b[0].reqs[0].command, 1u);
    EXPECT_EQ(b[20].reqs[0].command, 101u);
    EXPECT_EQ(b[21].reqs[0].command, 2u);
    // One connection per batch: 22 batches, 22 connections.
    EXPECT_EQ(box->connections(), 22);
    EXPECT_EQ(mem()[0x10], 0xBE);
}

TEST_F(Jq9, OlderProtocolGivesUpAfterTwentyResetGrabs) {
    BoxOptions o;
    o.reset_grabs = 1000;
    start_box(o);
    setenv("KIV_P7_OLD", "yes", 1);
    // The open runs in a child process made by EXPECT_EXIT, but it talks to the box over TCP, so
    // its grabs are counted by the box in this process.
    EXPECT_EXIT(open(), ::testing::ExitedWithCode(1),
                "^ERROR:kiv_jq9.cpp:[0-9]+:Cannot grab scan process after 20 tries\n\n$");
    EXPECT_EQ(box->grabs(), 20); // never a 21st
}

TEST_F(Jq9, UnreachableBoxIsFatal) {
    start_box();
    // This has to come after start_box(), which sets the same variable to the port of the running
    // box.
    setenv("KIV_JQ9_PORT", "1", 1); // nothing listens there
    EXPECT_EXIT(open(), ::testing::ExitedWithCode(1),
                "^ERROR:kiv_jq9.cpp:[0-9]+:Connect to 127.0.0.1:Connection refused\n"
                "JTAG box 127.0.0.1:1 cannot be reached\n$");
    setenv("KIV_JQ9_PORT", "99999", 1);
    EXPECT_EXIT(open(), ::testing::ExitedWithCode(1),
                "^ERROR:kiv_jq9.cpp:[0-9]+:KIV_JQ9_PORT=99999: not a TCP port number\n$");
    // KIV_JQ9_PORT still holds 99999, yet the report expected is about the name: the host is
    // looked up before the port is checked. Names under .invalid are reserved and do not resolve.
    EXPECT_EXIT(lram_open_q9(h.get(), "no-such-box.invalid", 0, 0), ::testing::ExitedWithCode(1),
                "^ERROR:gethostbyname:gethostbyname\\(no-such-box.invalid\\):host not found\n$");
}

// The returning open: the same reports, and the process goes on.
TEST_F(Jq9, OpenFailuresAreReturned) {
    BoxOptions o;
    o.reset_grabs = 1000;
    start_box(o);
    kiv_err_t err;
    setenv("KIV_P7_OLD", "yes", 1);
    // Passing err is what turns the exit into a result of -1. The text then comes without the
    // ERROR prefix and source position of the fatal form.
    EXPECT_EQ(lram_open_q9(h.get(), "127.0.0.1", 0, 0, &err), -1);
    EXPECT_STREQ(err.text, "Cannot grab scan process after 20 tries\n");
    EXPECT_EQ(box->grabs(), 20);
    unsetenv("KIV_P7_OLD");
    // The port field does double duty: a value starting with "reads:" goes to
    // KIV_JQ9_READS_PER_BATCH instead, without that prefix, so "reads:33" sets it to 33.
    struct Case {
        const char *port, *host, *text;
    } cases[] = {
        {"1", "127.0.0.1", "Connect to 127.0.0.1:Connection refused\nJTAG box 127.0.0.1:1 cannot be reached"},
        {"2", "localhost", "Connect to localhost:Connection refused\nJTAG box localhost:2 cannot be reached"},
        {"99999", "127.0.0.1", "KIV_JQ9_PORT=99999: not a TCP port number"},
        {"reads:0", "127.0.0.1", "KIV_JQ9_READS_PER_BATCH=0: not a number of reads from 1 to 32"},
        {"reads:33", "127.0.0.1", "KIV_JQ9_READS_PER_BATCH=33: not a number of reads from 1 to 32"},
        {"reads:4x", "127.0.0.1", "KIV_JQ9_READS_PER_BATCH=4x: not a number of reads from 1 to 32"},
        {"1", "no-such-box.invalid", "gethostbyname:gethostbyname(no-such-box.invalid):host not found"},
    };
    for (auto &c : cases) {
        bool reads = strncmp(c.port, "reads:", 6) == 0;
        setenv(reads ? "KIV_JQ9_READS_PER_BATCH" : "KIV_JQ9_PORT", reads ? c.port + 6 : c.port, 1);
        EXPECT_EQ(lram_open_q9(h.get(), c.host, 0, 0, &err), -1);
        EXPECT_STREQ(err.text, c.text);
        // A failed open must leave no connection behind in the handle; -1 marks that there is
        // none.
        EXPECT_EQ(h->jq9.socket, -1);
        // KIV_JQ9_PORT is not taken back. It stays at 99999 through the three "reads:" cases, so
        // their texts also show that the read count is checked before the port.
        unsetenv("KIV_JQ9_READS_PER_BATCH");
    }
}

// A box fault on the first memory request ends the process with its report, after the handle was closed.
struct FaultCase {
    const char *name;
    BoxFault::Kind kind;
    bool old;
    bool read;
    const char *stderr_re;
};

// GoogleTest finds this overload by argument type and prints the case by name; otherwise it would
// fall back to dumping the bytes of the struct.
void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.name;
}

class Jq9Faults : public Jq9, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Jq9Faults, EndTheProcessAfterClosingTheHandle) {
    const FaultCase &c = GetParam();
    BoxOptions o;
    o.fault.kind = c.kind;
    start_box(o);
    if (c.old) setenv("KIV_P7_OLD", "1", 1);
    // This runs in the child process, so the handle of the parent is not opened and needs no close
    // afterwards.
    auto run = [&] {
        open();
        // A read of 300 bytes becomes two requests, 256 and 44, hence "(0/2)" and 257 expected
        // bytes in the reports. The write of 4 is a single request, hence "(0/1)" and 1.
        u8 buf[300] = {};
        if (c.read) {
            lram_memcpy_read(h.get(), buf, 0x100, 300);
        } else {
            lram_memcpy_write(h.get(), 0x100, buf, 4);
            // The write alone would only be queued; the flush brings the reply, and with it the
            // fault.
            jq9_flush(h.get(), 0);
        }
        // Getting here fails the test twice over: the exit code is 0, and this line breaks a
        // pattern anchored at both ends.
        fprintf(stderr, "not reached\n");
        exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), c.stderr_re);
    // With the older protocol the open holds a grab on the box. The dying process has to give it
    // back, and the box sees exactly one release.
    if (c.old) {
        EXPECT_EQ(box->releases(), 1);
    }
}

// The reply lengths follow from the request: a read asks for 257, so Short gives 256 and Long 258,
// while a write asks for 1, so Long gives 2. Cut stops after 128 bytes. The names become test name
// suffixes, so they must be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(
    Box, Jq9Faults,
    ::testing::Values(
        FaultCase{"BusyRead", BoxFault::Busy, false, true,
                  "^ERROR:kiv_jq9.cpp:[0-9]+:jq9_flush: command 101: rx0 = 1 \\(jtag busy\\?\\)\n\n$"},
        FaultCase{"BusyWriteOlder", BoxFault::Busy, true, false,
                  "^ERROR:kiv_jq9.cpp:[0-9]+:jq9_flush: command 101: rx0 = 1 \\(jtag busy\\?\\)\n\n$"},
        FaultCase{"NegativeRead", BoxFault::Negative, false, true,
                  "^ERROR:kiv_jq9.cpp:[0-9]+:jq9_flush: command 0x65\\(0/2\\): result=-5\n\n$"},
        FaultCase{"NegativeWriteOlder", BoxFault::Negative, true, false,
                  "^ERROR:kiv_jq9.cpp:[0-9]+:jq9_flush: command 0x65\\(0/1\\): result=-5\n\n$"},
        FaultCase{"ShortRead", BoxFault::Short, false, true,
                  "^ERROR:kiv_jq9.cpp:[0-9]+:jq9_flush: command 0x65\\(0/2\\): reply of 256 bytes, 257 "
                  "expected\n\n$"},
        FaultCase{"LongRead", BoxFault::Long, false, true,
                  "^ERROR:kiv_jq9.cpp:[0-9]+:jq9_flush: command 0x65\\(0/2\\): reply of 258 bytes, 257 "
                  "expected\n\n$"},
        FaultCase{
            "LongWriteOlder", BoxFault::Long, true, false,
            "^ERROR:kiv_jq9.cpp:[0-9]+:jq9_flush: command 0x65\\(0/1\\): reply of 2 bytes, 1 expected\n\n$"},
        FaultCase{"HugeRead", BoxFault::Huge, false, true,
                  "^ERROR:kiv_jq9.cpp:[0-9]+:jq9_flush: command 0x65\\(0/2\\): reply of 2048 bytes, 257 "
                  "expected\n\n$"},
        FaultCase{"CutRead", BoxFault::Cut, false, true,
                  "^ERROR:kiv_jq9.cpp:[0-9]+:recv\\(len=257\\),got=128:premature end of data\n$"}),
    [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

// A box that takes the connection and never answers: the wait ends after KIV_JQ9_TIMEOUT seconds with a
// report that names the box and the request.
TEST_F(Jq9, ASilentBoxTimesOut) {
    // A listening socket that is not accepted from is enough: the system completes the connection
    // from the backlog, so the open succeeds and it is the wait for a reply that runs out.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(s, 4), 0);
    socklen_t len = sizeof a;
    // The address was bound with port 0, so the number the system picked has to be asked for.
    getsockname(s, (sockaddr *)&a, &len);
    std::string port = std::to_string(ntohs(a.sin_port));
    setenv("KIV_JQ9_PORT", port.c_str(), 1);
    setenv("KIV_JQ9_TIMEOUT", "0.2", 1);
    open();
    EXPECT_EQ(h->jq9.timeout_ms, 200);
    u8 buf[8];
    // The fatal read happens in the child, so the handle here is unchanged and the returning form
    // below can meet the same silence again.
    EXPECT_EXIT(lram_memcpy_read(h.get(), buf, 0x100, 8), ::testing::ExitedWithCode(1),
                "^ERROR:kiv_jq9.cpp:[0-9]+:JTAG box 127.0.0.1:" + port +
                    ": no answer within 0.2 s to command 0x65 \\(0/1\\)\n\n$");
    kiv_err_t err;
    EXPECT_EQ(lram_q9_read(h.get(), buf, 0x100, 8, &err), -1);
    EXPECT_EQ(h->jq9.failure, JQ9_EIO);
    EXPECT_EQ(h->jq9.socket, -1); // out of step with the box: the next request connects again
    unsetenv("KIV_JQ9_TIMEOUT");
    close(s);
}

// The returning forms: a box failure is a result with the report's text, and the handle goes on.
TEST_F(Jq9, AFailureIsReturnedAndTheHandleGoesOn) {
    BoxOptions o;
    o.fault.kind = BoxFault::Busy;
    // The fault is set for the second memory request: the first read works, the second fails, and
    // the ones after it work again.
    o.fault.at = 2;
    start_box(o);
    memcpy(mem() + 0x100, "\x0a\x0b\x0c\x0d", 4);
    open();
    u8 buf[4];
    kiv_err_t err;
    EXPECT_EQ(lram_q9_read(h.get(), buf, 0x100, 4, &err), 0);
    EXPECT_EQ(lram_q9_read(h.get(), buf, 0x100, 4, &err), -1);
    // The box did answer, but with a bad status, so this is JQ9_EBOX; a box that stays silent
    // gives JQ9_EIO.
    EXPECT_EQ(h->jq9.failure, JQ9_EBOX);
    EXPECT_STREQ(err.text, "jq9_flush: command 101: rx0 = 1 (jtag busy?)\n");
    // A copy past the end of the address space is refused before the box is asked: no failure of the box
    // (the fatal forms close the handle only after one).
    EXPECT_EQ(lram_memcpy_read(h.get(), buf, 0xFFFFFFFE, 4, &err), -1);
    // 0xFFFFFFFE + 4 runs past 2^32. The code must not keep the JQ9_EBOX of the call before, or
    // this refusal would look like a box failure.
    EXPECT_EQ(h->jq9.failure, JQ9_OK);
    // The first read left the right bytes in the buffer; without clearing it the comparison below
    // could pass on them.
    memset(buf, 0, 4);
    EXPECT_EQ(lram_q9_read(h.get(), buf, 0x100, 4, &err), 0);
    EXPECT_EQ(h->jq9.failure, JQ9_OK);
    EXPECT_EQ(memcmp(buf, "\x0a\x0b\x0c\x0d", 4), 0);
    // Writes longer than one request go out as several.
    std::vector<u8> data(600, 0x5C);
    // 600 bytes make requests of 256, 256 and 88. Checking offset 599 after the flush shows that
    // the last one arrived too.
    EXPECT_EQ(lram_q9_write(h.get(), 0x1000, data.data(), 600, &err), 0);
    EXPECT_EQ(jq9_flush(h.get(), 0, &err), 0);
    EXPECT_EQ(mem()[0x1000 + 599], 0x5C);
    lram_close(h.get());
}

TEST_F(Jq9, ScanChainThroughTheBox) {
    start_box();
    const unsigned len = 77;
    // The chain lies so that it ends at kBoxChainEnd. Rising values make the reversal visible: the
    // first byte returned is 0x80 + 76 = 0xCC, the last 0x80.
    for (unsigned i = 0; i < len; i++) mem()[kivsim::kBoxChainEnd - len + i] = (u8)(0x80 + i);
    open(1, 3);
    jq9_rscan_bits_t chain;
    lram_scan_read(h.get(), &chain, KIV_SCAN_JQ9_RDWR_BITS, 0);
    const u8 *c = (const u8 *)&chain;
    for (unsigned i = 0; i < len; i++) EXPECT_EQ(c[i], (u8)(0x80 + len - 1 - i)) << i;
    auto b = box->batches();
    // Reading the chain takes two batches: one asks for 78 bytes, one more than the chain, and a
    // short one after it asks for a single byte.
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].reqs[0].payload, bytes({0xC5, 0xC5, 6, 0x0D, 77, 0}));
    EXPECT_EQ(b[0].reqs[0].rxlen, 78u);
    EXPECT_EQ(b[1].reqs[0].payload, bytes({0xA5, 0xA5, 0x01}));
    EXPECT_EQ(b[1].reqs[0].rxlen, 1u);
    EXPECT_EXIT(lram_scan_write(h.get(), &chain, KIV_SCAN_JQ9_RDWR_BITS), ::testing::ExitedWithCode(1),
                "^ERROR:kiv_jq9.cpp:[0-9]+:scan_write\\(type=8\\) not implemented\n\n$");
    lram_close(h.get());
}

// Local paths: the chains are mirrored just below fixed card addresses, last byte first.
TEST(JtagBoxOptions, LatencyInMilliseconds) {
    // Accepted are 0 to 10000 with at most three decimals, as one microsecond is the finest step:
    // "0.001" gives 1, "0.0005" is refused. A point needs digits on both sides, and signs and
    // exponents are refused.
    struct {
        const char *text;
        int us; // -1: refused
    } cases[] = {{"0", 0},       {"0.5", 500},    {"2", 2000}, {"1.25", 1250},     {"10000", 10000000},
                 {"0.001", 1},   {"10000.1", -1}, {"", -1},    {".5", -1},         {"1.", -1},
                 {"0.0005", -1}, {"-1", -1},      {"1e3", -1}, {"99999999999", -1}};
    for (auto &c : cases) {
        int us = -1;
        bool ok = kivsim::parse_latency_ms(c.text, us);
        EXPECT_EQ(ok, c.us >= 0) << c.text;
        if (ok) {
            EXPECT_EQ(us, c.us) << c.text;
        }
    }
}

TEST(ScanChains, LocalPathsAddressesAndReversal) {
    SimMachine sim(preset_toml("tq"));
    u8 *mem = sim.machine().cards()[0]->bar0;
    // The value of each byte follows from its address, so a chain read from the wrong place or in
    // the wrong order shows up.
    for (unsigned a = 0x1DFE00; a < 0x1E0000; a++) mem[a] = (u8)(a * 5);
    lram_t h;
    lram_open_pio(&h, mem, kivsim::Card::kBar0Size);
    // Both chains numbered 2 end at the same address: 0x1DFFC7 + 53 and 0x1DFFB3 + 73 are both
    // 0x1DFFFC. The two numbered 0 end at different ones, 0x1DFFBC and 0x1DFF9C.
    struct {
        unsigned bits;
        int chain;
        u32 addr;
    } cases[] = {{636, 0, 0x1DFF6C}, {896, 0, 0x1DFF2C}, {420, 2, 0x1DFFC7}, {582, 2, 0x1DFFB3}};
    for (auto &c : cases) {
        // 112 bytes hold the longest chain, 896 bits.
        u8 out[112];
        // Lengths are rounded up to whole bytes: 636 bits take 80, 420 take 53 and 582 take 73.
        unsigned len = (c.bits + 7) / 8;
        lram_scan_read(&h, out, c.bits, c.chain);
        for (unsigned i = 0; i < len; i++)
            ASSERT_EQ(out[i], (u8)((c.addr + len - 1 - i) * 5)) << c.bits << " " << i;
    }
    u8 out[112];
    EXPECT_EXIT(lram_scan_read(&h, out, 636, 1), ::testing::ExitedWithCode(1),
                "^ERROR:kiv_jq9.cpp:[0-9]+:Scan-chain 1 not implemented\n\n$");
    EXPECT_EXIT(lram_scan_read(&h, out, 100, 0), ::testing::ExitedWithCode(1),
                "^ERROR:kiv_jq9.cpp:[0-9]+:scan-read bits=100\n\n$");
    // A wrong length for chain 2 trips an assertion, which aborts instead of exiting with code 1,
    // so this has to be EXPECT_DEATH.
    EXPECT_DEATH(lram_scan_read(&h, out, 600, 2),
                 "bits == KIV_SCAN_H6E_WRITE_BITS \\|\\| bits == KIV_SCAN_H6ES_WRITE_BITS");

    h6_wscan_bits_t w;
    for (unsigned i = 0; i < sizeof w; i++) ((u8 *)&w)[i] = (u8)(0xC0 + i);
    lram_scan_write(&h, &w, KIV_SCAN_H6E_WRITE_BITS);
    // The write reverses as the read does: the first address gets the last byte, 0xC0 + 52 = 0xF4,
    // and the highest gets 0xC0.
    for (unsigned i = 0; i < 53; i++) ASSERT_EQ(mem[0x1DFFC7 + i], (u8)(0xC0 + 52 - i)) << i;
    // 400 bits are 50 bytes, neither of the two lengths a chain can be written with.
    EXPECT_DEATH(lram_scan_write(&h, &w, 400), "len == 53 \\|\\| len == 73");
}

TEST(ScanChains, FieldsFollowTheBitOrder) {
    // Bit 0 is the least significant bit of the first byte; fields run on across byte boundaries.
    h6_rscan_bits_t r{};
    u8 *p = (u8 *)&r;
    p[0] = 0x5A;              // tx_event, bits 0..7
    p[2] = 0x34, p[3] = 0x12; // crc_err_cnt, bits 16..31
    p[79] = 0x08;             // bit 635: the top of the last field
    EXPECT_EQ(r.tx_event, 0x5Au);
    EXPECT_EQ(r.crc_err_cnt, 0x1234u);
    // Byte 79, bit 3 is bit 79 x 8 + 3 = 635. It reads as 4, so the field starts at bit 633. Being
    // last, it would move if a field before it had the wrong width.
    EXPECT_EQ(r.spare, 4u);
    jq9_rscan_bits_t q{};
    ((u8 *)&q)[76] = 0x02; // bit 609
    EXPECT_EQ(q.spare, 1u);
    h6es_wscan_bits_t w{};
    ((u8 *)&w)[72] = 0x20; // bit 581
    // Byte 72, bit 5 is bit 581. It is bit 52 of the field, which therefore starts at 529 and
    // needs a 64-bit constant to compare with.
    EXPECT_EQ(w.reserved3, 1ull << 52);
}

} // namespace

namespace {

TEST(ScanChains, WindowWriteRewritesTheCommandRegister) {
    SimMachine sim(preset_toml("tq"));
    kiv_nic *nic = kiv_open(0, KIV_TQ, 0);
    lram_t h;
    lram_open_cfg_pio(&h, nic);
    h6_wscan_bits_t w;
    for (unsigned i = 0; i < sizeof w; i++) ((u8 *)&w)[i] = (u8)(0x40 + i);
    // The value is read before recording starts, so this access is not in the list and there is
    // something to compare the final write with.
    unsigned cmd = pci_read_word(nic->dev, 4);
    auto &m = sim.machine();
    m.record(true);
    kiv_port_unfenced(); // the sequence shows its first fence
    lram_scan_write(&h, &w, KIV_SCAN_H6E_WRITE_BITS);
    m.record(false);
    const u8 *sram = m.cards()[0]->bar0;
    for (unsigned i = 0; i < 53; i++) ASSERT_EQ(sram[0x1DFFC7 + i], (u8)(0x40 + 52 - i)) << i;
    // The last configuration access is the command register written back with its own value.
    const uint64_t cmd_reg = m.mmconfig_base() + ((uint64_t)nic->dev->bus << 20) + 4;
    auto &acc = m.accesses();
    // Searching from the end skips reads and other trailing entries. Port writes count as well, so
    // one that came after the expected memory write would be found and fail the comparison.
    auto last = std::find_if(acc.rbegin(), acc.rend(), [](const kivsim::Access &a) {
        return a.kind == kivsim::Access::Write || a.kind == kivsim::Access::PortOut;
    });
    ASSERT_NE(last, acc.rend());
    EXPECT_EQ(*last, (kivsim::Access{kivsim::Access::Write, 2, cmd_reg, cmd}));
    kiv_nic_release(nic);
}

// The decoder takes each reply as long as its request asked, never longer, whatever the command: a grab or
// release answered with more than its byte, a memory sub-command with more or fewer than it asked.
TEST(Jq9Decode, RepliesLongerThanAskedAreRefusedForEveryCommand) {
    // Grab and release may come back shorter than asked, even empty, but not longer.
    // KIV_JQ9_CMD_CHIP must match exactly: of 8 asked, both 7 and 9 are refused.
    struct Case {
        uint32_t command, want, got;
        int result; // 1 done, -1 refused
    } cases[] = {
        {KIV_JQ9_CMD_GRAB, 1, 1, 1},    {KIV_JQ9_CMD_GRAB, 1, 2, -1},   {KIV_JQ9_CMD_RELEASE, 1, 4, -1},
        {KIV_JQ9_CMD_RELEASE, 1, 0, 1}, {KIV_JQ9_CMD_CHIP, 8, 8, 1},    {KIV_JQ9_CMD_CHIP, 8, 9, -1},
        {KIV_JQ9_CMD_CHIP, 8, 7, -1},   {KIV_JQ9_CMD_GRAB, 16, 17, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.command) + " " + std::to_string(c.want) + " " + std::to_string(c.got));
        auto q = std::make_unique<kiv_jq9>();
        memset(q.get(), 0, sizeof *q);
        q->nb_commands = 1;
        // The queue holds its request fields in network byte order, so a request put in by hand
        // has to be converted too.
        q->reqs[0].command = htonl(c.command);
        q->reqs[0].rxlen = htonl(c.want);
        // A reply is a length of four bytes, most significant first, and then that many bytes. For
        // got = 9 that is 0, 0, 0, 9 and nine zeros, 13 bytes in all.
        std::vector<uint8_t> reply = {(uint8_t)(c.got >> 24), (uint8_t)(c.got >> 16), (uint8_t)(c.got >> 8),
                                      (uint8_t)c.got};
        reply.resize(4 + c.got, 0);
        jq9_decoder d;
        jq9_decode_start(&d);
        kiv_err_t err{};
        size_t used = 0;
        EXPECT_EQ(jq9_decode(q.get(), &d, reply.data(), reply.size(), &used, &err), c.result);
        if (c.result < 0) {
            char want[128];
            snprintf(want, sizeof want, "reply of %u bytes, %u expected", c.got, c.want);
            EXPECT_NE(std::string(err.text).find(want), std::string::npos) << err.text;
        } else {
            // The decoder must use up the length and all the data; bytes left over would be taken
            // for the start of the next reply.
            EXPECT_EQ(used, reply.size());
        }
    }
}

} // namespace
