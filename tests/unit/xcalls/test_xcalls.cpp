// Error-report line and error-checking wrappers: every fatal path runs in a child process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "xcalls.h"

namespace {

using ::testing::ExitedWithCode;

// Pattern matching text literally, except that "#" stands for a decimal number (a source line or a count
// the test cannot know in advance).
std::string literal_re(const std::string &text) {
    std::string re;
    for (char c : text) {
        if (c == '#')
            re += "[0-9]+";
        else if (strchr(".[]()*+?{}|^$\\", c))
            re += std::string("\\") + c;
        else
            re += c;
    }
    return re;
}

// The whole of standard error: exactly one report line.
std::string report_re(const std::string &line) {
    return "^" + literal_re(line) + "\n$";
}

std::string err(int e) {
    return strerror(e);
}

std::string ptr_text(const void *p) {
    char b[32];
    snprintf(b, sizeof b, "%p", p);
    return b;
}

class XcallsDeathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char t[] = "/tmp/kiv_xcalls_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string make_file(const std::string &name, const std::string &content, mode_t mode = 0644) {
        std::string path = dir + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
        close(fd);
        return path;
    }

    std::string dir;
};

TEST_F(XcallsDeathTest, HandleErrorWithoutErrorReturnsSilently) {
    EXPECT_EXIT(
        {
            handle_error_func(0, "dir/kiv_pci.cpp", 10, "never %d", 1);
            fputs("returned", stderr);
            exit(7);
        },
        ExitedWithCode(7), "^returned$");
}

TEST_F(XcallsDeathTest, ReportLine) {
    struct Case {
        int has_error;
        const char *file;
        int line;
        const char *fmt;
        int arg;
        const char *expected;
    };
    const Case cases[] = {
        {1, "/home/build/kiv/kiv_pci.cpp", 42, "no access method (%d)", 3,
         "ERROR:kiv_pci.cpp:42:no access method (3)"},
        {1, "kiv/kiv_pci_io.cpp", 7, "bus %d", -1, "ERROR:kiv_pci_io.cpp:7:bus -1"},
        {1, "xcalls.cpp", 0, "bare name %d", 0, "ERROR:xcalls.cpp:0:bare name 0"},
        {-5, nullptr, 99, "no location %d", 12, "ERROR:no location 12"},
        {1, "a/b/kiv_copyblock.cpp", 8, "already ends in newline %d\n", 1,
         "ERROR:kiv_copyblock.cpp:8:already ends in newline 1\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(handle_error_func(c.has_error, c.file, c.line, c.fmt, c.arg), ExitedWithCode(1),
                    report_re(c.expected))
            << c.expected;
    }
    EXPECT_EXIT(fatal_error_func("fatal %s %d", "code", 5), ExitedWithCode(1), "^ERROR:fatal code 5\n$");
}

// The report ends the process through the normal exit, so text still buffered on stdout is written.
TEST_F(XcallsDeathTest, ReportFlushesStdout) {
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            printf("pending;");
            kiv_fatal("boom %d", 1);
        },
        ExitedWithCode(1), "^" + literal_re("ERROR:test_xcalls.cpp:#:boom 1\npending;") + "$");
}

TEST_F(XcallsDeathTest, FailingCallsReport) {
    static char buf[128];
    std::string missing = dir + "/missing";
    std::string short_file = make_file("ten", "0123456789");

    // A loopback address already taken, for bind.
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, (sockaddr *)&in, sizeof in), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t inlen = sizeof in;
    ASSERT_EQ(getsockname(taken, (sockaddr *)&in, &inlen), 0);
    std::string port = std::to_string(ntohs(in.sin_port));

    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    ASSERT_LT(missing.size(), sizeof un.sun_path);
    strcpy(un.sun_path, missing.c_str());

    const int system_line = __LINE__ + 1;
    auto run_exit3 = [] { kiv_xsystem("exit 3"); };

    struct Case {
        const char *name;
        std::function<void()> call;
        std::string expected;
    };
    const Case cases[] = {
        {"socket", [] { kiv_xsocket(12345, SOCK_STREAM, 0); },
         "ERROR:socket:socket(12345,1,0):-1:" + err(EAFNOSUPPORT)},
        {"listen", [] { kiv_xlisten(-1, 5); }, "ERROR:listen:listen(-1,5):" + err(EBADF)},
        {"recv", [] { kiv_xrecv(-1, buf, 8, 0); }, "ERROR:recv:recv(len=8):" + err(EBADF)},
        {"send", [] { kiv_xsend(-1, buf, 8, 0); }, "ERROR:send:send(len=8)=-1:" + err(EBADF)},
        {"gethostbyname", [] { kiv_xgethostbyname("bad..name"); },
         "ERROR:gethostbyname:gethostbyname(bad..name):host not found"},
        {"bind",
         [&] {
             int s = kiv_xsocket(AF_INET, SOCK_STREAM, 0);
             kiv_xxbind("/src/kiv/nicdbgd.cpp", 321, s, (sockaddr *)&in, sizeof in);
         },
         "ERROR:nicdbgd.cpp:321:bind(#,inet:127.0.0.1:" + port + "):" + err(EADDRINUSE)},
        {"connect",
         [&] {
             int s = kiv_xsocket(AF_UNIX, SOCK_STREAM, 0);
             kiv_xconnect(s, (sockaddr *)&un, sizeof un);
         },
         "ERROR:xcalls.cpp:#:connect(#,family=1:?\?\?):" + err(ENOENT)},
        {"accept", [] { kiv_xaccept(-1, nullptr, nullptr); }, "ERROR:accept:accept(-1):" + err(EBADF)},
        {"open missing", [&] { kiv_xopen(missing.c_str(), O_RDONLY); },
         "ERROR:open(" + missing + ",0x8000):" + err(ENOENT)},
        {"open create in missing directory",
         [&] { kiv_xopen((missing + "/f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); },
         "ERROR:open(" + missing + "/f,0x8241):" + err(ENOENT)},
        {"read", [] { kiv_xread(-1, buf, 8); }, "ERROR:read:read(len=8):" + err(EBADF)},
        {"write", [] { kiv_xxwrite("tools/memsweep.cpp", 5, -1, buf, 8); },
         "ERROR:memsweep.cpp:5:write(-1," + ptr_text(buf) + ",8)=-1:" + err(EBADF)},
        {"partwrite", [] { kiv_xpartwrite(-1, buf, 8); },
         "ERROR:xcalls.cpp:#:partwrite(len=8)=-1:" + err(EBADF)},
        {"system exit status", run_exit3,
         "ERROR:test_xcalls.cpp:" + std::to_string(system_line) + ":system(exit 3):3"},
        {"system killed by signal", [] { kiv_xxsystem("nicflash.cpp", 9, "kill -9 $$"); },
         "ERROR:nicflash.cpp:9:system(kill -9 $$):137"},
        {"pwrite", [] { kiv_xxpwrite("x/ramcheck.cpp", 11, -1, buf, 4, 8); },
         "ERROR:ramcheck.cpp:11:pwrite:(-1," + ptr_text(buf) + ",4, 8)=-1:" + err(EBADF)},
        {"fullpread short at end of file",
         [&] { kiv_xxfullpread("nicflash.cpp", 12, kiv_xopen(short_file.c_str(), O_RDONLY), buf, 20, 4); },
         "ERROR:nicflash.cpp:12:fullpread(20, 4)=6:" + err(0)},
        {"pread on a pipe",
         [] {
             int p[2];
             if (pipe(p) != 0) exit(9);
             kiv_xxpread("linkfix.cpp", 13, p[0], buf, 16, 5);
         },
         "ERROR:linkfix.cpp:13:pread:(16, 5):" + err(ESPIPE)},
        {"fullrecv peer closes early",
         [] {
             int sv[2];
             if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) exit(9);
             if (send(sv[1], buf, 10, 0) != 10) exit(9);
             close(sv[1]);
             kiv_xfullrecv(sv[0], buf, 100, 0);
         },
         "ERROR:xcalls.cpp:#:recv(len=100),got=10:premature end of data"},
        {"fullread writer closes early",
         [] {
             int p[2];
             if (pipe(p) != 0 || write(p[1], buf, 10) != 10) exit(9);
             close(p[1]);
             kiv_xfullread(p[0], buf, 100);
         },
         "ERROR:xcalls.cpp:#:read(len=100),got=10,cc=0:premature end of data:" + err(0)},
        {"send to a closed peer",
         [] {
             int sv[2];
             if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) exit(9);
             close(sv[1]);
             kiv_xsend(sv[0], buf, 8, 0);
         },
         "ERROR:send:send(len=8)=-1:" + err(EPIPE)},
    };
    for (const Case &c : cases) EXPECT_EXIT(c.call(), ExitedWithCode(1), report_re(c.expected)) << c.name;
    close(taken);
}

#if defined(__SANITIZE_ADDRESS__)
#define KIV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_ASAN 1
#endif
#endif

TEST_F(XcallsDeathTest, AllocationFailure) {
#ifdef KIV_ASAN
    GTEST_SKIP() << "the sanitizer's allocator aborts on impossible sizes instead of returning null";
#else
    const size_t huge = (size_t)1 << 62;
    EXPECT_EXIT(xmalloc(huge), ExitedWithCode(1),
                report_re("ERROR:malloc:malloc(4611686018427387904):out-of-mem:" + err(ENOMEM)));
    EXPECT_EXIT(xrealloc(xmalloc(16), huge), ExitedWithCode(1),
                report_re("ERROR:realloc:realloc(4611686018427387904):out-of-mem:" + err(ENOMEM)));
#endif
}

TEST_F(XcallsDeathTest, ZeroLengthAllocationsAreUsable) {
    void *p = xmalloc(0);
    ASSERT_NE(p, nullptr);
    p = xrealloc(p, 0); // realloc(p, 0) may free p and return null; the wrapper keeps a valid block
    ASSERT_NE(p, nullptr);
    p = xrealloc(p, 64);
    memset(p, 0xa5, 64);
    free(p);
}

// A short send is fatal; a short partwrite is returned; a partwrite that moves nothing is fatal.
TEST_F(XcallsDeathTest, ShortTransfers) {
    std::vector<char> big(4 << 20, 'x');
    const std::string len = std::to_string(big.size());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);

    ssize_t n = kiv_xpartwrite(sv[0], big.data(), big.size());
    EXPECT_GT(n, 0);
    EXPECT_LT(n, (ssize_t)big.size());
    EXPECT_EQ(kiv_xpartwrite(sv[0], big.data(), 0), 0);

    EXPECT_EXIT(kiv_xpartwrite(sv[0], big.data(), big.size()), ExitedWithCode(1),
                report_re("ERROR:xcalls.cpp:#:partwrite(len=" + len + ")=-1:" + err(EAGAIN)));
    EXPECT_EXIT(
        {
            int fresh[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fresh) != 0) exit(9);
            kiv_xsend(fresh[0], big.data(), big.size(), 0);
        },
        ExitedWithCode(1), report_re("ERROR:send:send(len=" + len + ")=#:" + err(0)));
    close(sv[0]);
    close(sv[1]);
}

// Each record of a packet socket arrives by its own call, so the loops must advance through the buffer.
TEST_F(XcallsDeathTest, FullReceiveAndReadGatherPieces) {
    std::string msg(100, 0);
    for (size_t i = 0; i < msg.size(); i++) msg[i] = (char)('A' + i % 26);
    for (bool use_read : {false, true}) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        ASSERT_EQ(send(sv[1], msg.data(), 30, 0), 30);
        ASSERT_EQ(send(sv[1], msg.data() + 30, 1, 0), 1);
        ASSERT_EQ(send(sv[1], msg.data() + 31, 69, 0), 69);
        std::string got(100, '?');
        if (use_read)
            kiv_xfullread(sv[0], got.data(), got.size());
        else
            kiv_xfullrecv(sv[0], got.data(), got.size(), 0);
        EXPECT_EQ(got, msg) << (use_read ? "read" : "recv");
        close(sv[0]);
        close(sv[1]);
    }
    // Nothing is asked of the descriptor for an empty request (an empty non-blocking socket would fail).
    EXPECT_EXIT(
        {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) exit(9);
            char b;
            kiv_xfullrecv(sv[0], &b, 0, 0);
            kiv_xfullread(sv[0], &b, 0);
            exit(7);
        },
        ExitedWithCode(7), "^$");
}

TEST_F(XcallsDeathTest, PositionedTransfersKeepFilePosition) {
    std::string path = make_file("data", "0123456789");
    int fd = kiv_xopen(path.c_str(), O_RDWR);
    ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);

    EXPECT_EQ(kiv_xpwrite(fd, "AB", 2, 6), 2);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
    char b[8] = {};
    EXPECT_EQ(kiv_xpread(fd, b, 4, 5), 4);
    EXPECT_STREQ(b, "5AB8");
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
    EXPECT_EQ(kiv_xpread(fd, b, 8, 8), 2); // short at the end of the file, returned as is
    EXPECT_EQ(kiv_xfullpread(fd, b, 3, 0), 3);
    EXPECT_EQ(std::string(b, 3), "012");
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
    EXPECT_EQ(kiv_xread(fd, b, 3), 3); // the descriptor's own position is where it was put
    EXPECT_EQ(std::string(b, 3), "345");
    close(fd);
}

TEST_F(XcallsDeathTest, OpenPassesModeOnlyWithCreate) {
    std::string path = dir + "/created";
    mode_t old = umask(0);
    int fd = kiv_xopen(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    umask(old);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    close(fd);
    fd = kiv_xopen(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST(Straddr, Texts) {
    struct Case {
        int family;
        const char *ip;
        int port;
        const char *expected;
    };
    const Case cases[] = {
        {AF_INET, "127.0.0.1", 3000, "inet:127.0.0.1:3000"},
        {AF_INET, "255.255.255.255", 65535, "inet:255.255.255.255:65535"},
        {AF_INET, "10.1.2.3", 0, "inet:10.1.2.3:0"},
        {23, nullptr, 0, "family=23:???"},
        {AF_UNIX, nullptr, 0, "family=1:???"},
    };
    for (const Case &c : cases) {
        sockaddr_in in{};
        in.sin_family = (sa_family_t)c.family;
        if (c.ip) {
            ASSERT_EQ(inet_pton(AF_INET, c.ip, &in.sin_addr), 1);
        }
        in.sin_port = htons((uint16_t)c.port);
        char buf[50];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(straddr((sockaddr *)&in, sizeof in, buf), buf);
        EXPECT_STREQ(buf, c.expected);
    }
}

// The directory of argv0 is searched first, whatever characters it holds; without a directory the
// current directory is not searched; oversize texts are reported, never cut.
TEST_F(XcallsDeathTest, SystemWithProgramDirectory) {
    std::string bindir = dir + "/it's a dir";
    ASSERT_TRUE(std::filesystem::create_directory(bindir));
    std::string probe = bindir + "/kiv-xcalls-probe";
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT, 0755);
    ASSERT_GE(fd, 0);
    const char script[] = "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(write(fd, script, sizeof script - 1), (ssize_t)sizeof script - 1);
    close(fd);
    std::string argv0 = bindir + "/nicflash";

    EXPECT_EXIT(
        {
            kiv_xsystemp(argv0.c_str(), "kiv-xcalls-probe");
            exit(7);
        },
        ExitedWithCode(7), "^$");
    EXPECT_EXIT(
        {
            if (chdir(bindir.c_str()) != 0) exit(9);
            kiv_xxsystemp("tools/nicflash.cpp", 20, "nicflash", "kiv-xcalls-probe 2>/dev/null");
        },
        ExitedWithCode(1), report_re("ERROR:nicflash.cpp:20:system(kiv-xcalls-probe 2>/dev/null):127"));

    std::string long_dir(300, 'd');
    std::string long_argv0 = "/" + long_dir + "/nicflash";
    EXPECT_EXIT(kiv_xxsystemp("nicflash.cpp", 21, long_argv0.c_str(), "true"), ExitedWithCode(1),
                report_re("ERROR:nicflash.cpp:21:systemp:dirname(" + long_argv0 + "):too long"));
    std::string long_cmd = "true " + std::string(250, 'a');
    EXPECT_EXIT(kiv_xxsystemp("nicflash.cpp", 22, "/usr/bin/nicflash", long_cmd.c_str()), ExitedWithCode(1),
                report_re("ERROR:nicflash.cpp:22:systemp:command(" + long_cmd + "):too long"));
}

// Texts from outside as the text output shows them: every control character escaped, printable ASCII and
// UTF-8 as they are, C1 controls and bytes that are not UTF-8 escaped byte by byte.
TEST(Escaped, ControlCharactersOfOutsideTexts) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"5.0.2", "5.0.2"},
        {" ~", " ~"},                               // first and last printable ASCII
        {std::string("\x1f\x7f", 2), "\\x1f\\x7f"}, // one past each end
        {std::string("a\0b", 3), "a\\x00b"},        // a NUL inside the text
        {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},       // clear the screen, cursor home
        {"6.0\r\nFinished", "6.0\\r\\nFinished"},
        {"\t\x01\x08", "\\t\\x01\\x08"},
        {"back\\slash", "back\\slash"},
        {"K\xc3\xa4rtchen \xe2\x82\xac \xf0\x9f\x98\x80", "K\xc3\xa4rtchen \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\x9b"
         "31m",
         "\\xc2\\x9b31m"},                                            // C1 CSI in UTF-8
        {"\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"}, // C1's ends; U+00A0 is no control
        {"\x9b"
         "1m",
         "\\x9b1m"},       // a C1 byte alone
        {"\xc3", "\\xc3"}, // a sequence cut short at the end
        {"\xc3(", "\\xc3("},
        {"\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},          // overlong forms
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                            // a surrogate
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},                       // the last code point
        {"\xf4\x90\x80\x80\xf5\xff", "\\xf4\\x90\\x80\\x80\\xf5\\xff"}, // past it; never UTF-8
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(kiv_escaped(c.in), c.out);
        EXPECT_EQ(kiv_escaped(c.in.data(), c.in.size()), c.out);
    }
}

TEST(Usecs, SystemTimeInMicroseconds) {
    timespec a, b;
    clock_gettime(CLOCK_REALTIME, &a);
    uint64_t t = kiv_xget_usecs();
    clock_gettime(CLOCK_REALTIME, &b);
    EXPECT_GE(t, (uint64_t)a.tv_sec * 1000000 + (uint64_t)a.tv_nsec / 1000);
    EXPECT_LE(t, (uint64_t)b.tv_sec * 1000000 + (uint64_t)b.tv_nsec / 1000);
}

} // namespace
