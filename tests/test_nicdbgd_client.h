// A running nicdbgd (or any of our programs in the background) and a scripted GDB remote-protocol client,
// for the debug-server tests and benchmark. Everything runs on 127.0.0.1 with bounded waits.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testutil.h"

extern char **environ;

namespace dbgtest {

// A TCP port of 127.0.0.1 that was free a moment ago.
inline int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (sockaddr *)&a, sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    getsockname(s, (sockaddr *)&a, &len);
    close(s);
    return ntohs(a.sin_port);
}

// A program running in the background with its standard output and error in files (or standard output on
// a pipe); killed at destruction if it is still running.
class Background {
  public:
    Background(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
               bool stdout_pipe = false) {
        std::vector<std::string> envs = child_environment(env);
        std::vector<char *> envp, args;
        for (auto &e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> a = argv;
        a[0] = bin_path(a[0]);
        for (auto &s : a) args.push_back(s.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        int p[2] = {-1, -1};
        if (stdout_pipe) {
            if (pipe(p) != 0) throw std::runtime_error("pipe");
            posix_spawn_file_actions_adddup2(&fa, p[1], 1);
            posix_spawn_file_actions_addclose(&fa, p[0]);
            posix_spawn_file_actions_addclose(&fa, p[1]);
        } else {
            posix_spawn_file_actions_addopen(&fa, 1, out_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0644);
        }
        posix_spawn_file_actions_addopen(&fa, 2, out_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (stdout_pipe) {
            close(p[1]);
            pipe_ = p[0];
        }
        if (rc != 0) throw std::runtime_error("cannot start " + a[0] + ": " + strerror(rc));
    }
    ~Background() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (pipe_ >= 0) close(pipe_);
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    // The exit status (128 + signal when killed by one), or -1 when it has not ended within ms (it is then
    // killed).
    int wait(int ms = 10000) {
        if (status_ >= 0) return status_;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int st;
            pid_t r = wait4(pid_, &st, WNOHANG, &usage_);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            if (std::chrono::steady_clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                status_ = 1000;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool running() {
        if (status_ >= 0) return false;
        int st;
        pid_t r = wait4(pid_, &st, WNOHANG, &usage_);
        if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_ < 0;
    }
    // A line of standard output (pipe mode), waiting at most ms.
    std::string line(int ms = 10000) {
        std::string l;
        char c;
        while (true) {
            pollfd p{pipe_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0 || read(pipe_, &c, 1) != 1 || c == '\n') return l;
            l += c;
        }
    }
    pid_t pid() const { return pid_; }
    // The CPU seconds (user and system) the program used, once wait() saw it end.
    double cpu_seconds() const {
        return (double)(usage_.ru_utime.tv_sec + usage_.ru_stime.tv_sec) +
               (double)(usage_.ru_utime.tv_usec + usage_.ru_stime.tv_usec) / 1e6;
    }
    std::string out() const { return read_file(out_.file("out")); }
    std::string err() const { return read_file(out_.file("err")); }

  private:
    TempDir out_;
    pid_t pid_ = -1;
    int status_ = -1;
    int pipe_ = -1;
    struct rusage usage_ {};
};

// The comparison line of bench_nicdbgd: each time of gdbserver over nicdbgd's for the same work, so that
// 1.0 or more means nicdbgd is at least as fast.
inline std::string time_ratio_lines(double nic_dump, double nic_restore, double nic_read, double gs_dump,
                                    double gs_restore, double gs_read) {
    char t[240];
    snprintf(t, sizeof t,
             "time ratio gdbserver / nicdbgd (1.0 or more: nicdbgd at least as fast):\n"
             "  dump %.2f, restore %.2f, 4-byte read %.2f\n",
             gs_dump / nic_dump, gs_restore / nic_restore, gs_read / nic_read);
    return t;
}

// The port of the "Listening on ADDRESS:PORT" line the server writes once it is ready, or -1 when it ends
// or ms pass first.
inline int listening_port(Background &b, int ms = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        std::string e = b.err();
        size_t at = e.find("Listening on ");
        size_t nl = at == std::string::npos ? at : e.find('\n', at);
        if (nl != std::string::npos) {
            size_t colon = e.rfind(':', nl);
            return atoi(e.substr(colon + 1, nl - colon - 1).c_str());
        }
        if (!b.running() || std::chrono::steady_clock::now() > until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Connects to 127.0.0.1:port, trying again while nothing listens yet; -1 after ms.
inline int connect_port(int port, int ms = 10000, Background *server = nullptr) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, (sockaddr *)&a, sizeof a) == 0) {
            int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return s;
        }
        close(s);
        if (std::chrono::steady_clock::now() > until || (server && !server->running())) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// nicdbgd on a free port of 127.0.0.1 with one client connected. A port taken between the choice and the
// bind is tried again with another.
struct Session {
    std::unique_ptr<Background> server;
    int fd = -1;
    int port = 0;
    ~Session() {
        if (fd >= 0) close(fd);
    }
};

inline std::unique_ptr<Session> start_session(std::vector<std::string> args,
                                              const std::map<std::string, std::string> &env) {
    for (int attempt = 0; attempt < 5; attempt++) {
        auto s = std::make_unique<Session>();
        s->port = free_port();
        std::vector<std::string> argv = {"nicdbgd", "-p", std::to_string(s->port)};
        argv.insert(argv.end(), args.begin(), args.end());
        s->server = std::make_unique<Background>(argv, env);
        s->fd = connect_port(s->port, 10000, s->server.get());
        if (s->fd >= 0) return s;
        if (s->server->wait(2000) == 1 &&
            s->server->err().find("Address already in use") != std::string::npos)
            continue;
        throw std::runtime_error("nicdbgd did not come up: " + s->server->err());
    }
    throw std::runtime_error("no free port for nicdbgd");
}

// "$" data "#" checksum.
inline std::string packet(const std::string &data) {
    unsigned sum = 0;
    for (unsigned char c : data) sum += c;
    char cs[3];
    snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
    return "$" + data + "#" + cs;
}

inline bool send_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t r = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (r <= 0) return false;
        off += (size_t)r;
    }
    return true;
}

// Reads until count complete reply packets ("$...#xx") have arrived, the peer closes, or ms pass; returns
// all bytes read (acknowledgements included).
inline std::string receive(int fd, int count = 1, int ms = 5000) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto complete = [&] {
        int n = 0;
        size_t pos = 0;
        for (;;) {
            size_t d = got.find('$', pos);
            if (d == std::string::npos) return n;
            size_t h = got.find('#', d);
            if (h == std::string::npos || h + 2 >= got.size()) return n;
            n++;
            pos = h + 3;
        }
    };
    while (complete() < count) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       until - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        char buf[4096];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, (size_t)r);
    }
    return got;
}

// Sends raw bytes and returns what comes back for one reply.
inline std::string transact(int fd, const std::string &bytes, int replies = 1) {
    if (!send_all(fd, bytes)) return "<send failed>";
    return receive(fd, replies);
}

} // namespace dbgtest
