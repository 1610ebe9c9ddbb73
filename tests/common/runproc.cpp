#include "runproc.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

std::vector<std::string> child_env(const std::vector<std::string> &extra)
{
    // An entry given replaces the test's own of that name: two
    // ALSA_CONFIG_PATHs would leave the choice to the C library.
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++) {
        std::string name = std::string(*e).substr(0, std::string(*e).find('=') + 1);
        bool replaced = false;
        for (const auto &x : extra)
            replaced = replaced || x.compare(0, name.size(), name) == 0;
        if (!replaced)
            envs.push_back(*e);
    }
    for (const auto &e : extra)
        envs.push_back(e);
    return envs;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

int exit_status(int ws)
{
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &cwd,
            const std::vector<std::string> &env, int out, int err, bool group)
{
    std::vector<std::string> envs = child_env(env);
    std::vector<char *> av, ev;
    for (const auto &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (auto &e : envs)
        ev.push_back(e.data());
    ev.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (group)
            setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        if (in < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvpe(av[0], av.data(), ev.data());
        _exit(127);
    }
    return pid;
}

pid_t fork_child(const std::function<int()> &body)
{
    // What the test printed so far is printed once, not again by the child.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int r = body();
        fflush(nullptr);
        _exit(r);
    }
    return pid;
}

ProcResult runproc(const std::string &path, const std::vector<std::string> &args,
                   const std::string &cwd, const std::vector<std::string> &env,
                   double timeout_s)
{
    ProcResult r;
    int outp[2], errp[2];
    if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0)
        return r;
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn(argv, cwd, env, outp[1], errp[1], true);
    close(outp[1]);
    close(errp[1]);
    if (pid < 0) {
        close(outp[0]);
        close(errp[0]);
        return r;
    }

    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds((long)(timeout_s * 1000));
    pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
        long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            r.timedout = true;
            kill(-pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, (int)left) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, (size_t)n);
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = exit_status(ws);
    return r;
}

void Child::start(const std::vector<std::string> &argv, const std::string &cwd,
                  const std::string &out, const std::string &err,
                  const std::vector<std::string> &env)
{
    outfile = out;
    errfile = err;
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    int o = open(out.c_str(), flags, 0644);
    int e = err == out ? o : open(err.c_str(), flags, 0644);
    if (o >= 0 && e >= 0)
        pid = spawn(argv, cwd, env, o, e);
    if (o >= 0)
        close(o);
    if (e >= 0 && e != o)
        close(e);
}

void Child::signal(int sig) const
{
    if (pid > 0)
        kill(pid, sig);
}

bool Child::ended_within(double timeout_s)
{
    if (pid <= 0)
        return true;
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds((long)(timeout_s * 1000));
    for (;;) {
        int ws = 0;
        if (waitpid(pid, &ws, WNOHANG) == pid) {
            pid = -1;
            status = exit_status(ws);
            return true;
        }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool Child::wait(double timeout_s)
{
    if (ended_within(timeout_s))
        return true;
    int ws = 0;
    kill(pid, SIGKILL);
    waitpid(pid, &ws, 0);
    pid = -1;
    status = -1;
    return false;
}

std::string Child::out() const
{
    return read_file(outfile);
}

std::string Child::err() const
{
    return read_file(errfile);
}

Child::~Child()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        int ws;
        waitpid(pid, &ws, 0);
    }
}
