// Runs a real binary the way a user would and captures what it prints:
// to its end (runproc), or in the background while the test acts on it
// (Child). Every child a test starts is started here.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct ProcResult {
    int status = -1;       // exit status, or 128 + signal
    bool timedout = false; // killed after the time limit
    std::string out;       // standard output
    std::string err;       // standard error
};

// Runs path with args (argv[0] is path) in folder cwd, with the extra
// environment entries "NAME=value" added to the test's own. Kills the
// process after timeout_s seconds.
ProcResult runproc(const std::string &path, const std::vector<std::string> &args,
                   const std::string &cwd, const std::vector<std::string> &env = {},
                   double timeout_s = 30.0);

// Starts argv[0] (looked up on PATH unless it names a folder) with the
// rest as arguments, in folder cwd, with env's entries "NAME=value" in
// place of the test's own of those names; standard input from /dev/null,
// output and error on the descriptors out and err (they may be one), in a
// process group of its own when group. Its pid, or -1.
pid_t spawn(const std::vector<std::string> &argv, const std::string &cwd,
            const std::vector<std::string> &env, int out, int err, bool group = false);

// Runs body in a child of the test's own process (the test's code, not a
// program), which ends with body's value as its status, its output
// flushed. Its pid, or -1.
pid_t fork_child(const std::function<int()> &body);

// A wait status as an exit status, or 128 + the signal.
int exit_status(int ws);

// A child process in the background whose output goes to files.
struct Child {
    pid_t pid = -1;
    std::string outfile, errfile;
    int status = -1;        // exit status, or 128 + signal, once waited for

    // Starts argv[0] with the rest as arguments in folder cwd, with the
    // extra environment entries "NAME=value"; output and error in the
    // files named (they may be one).
    void start(const std::vector<std::string> &argv, const std::string &cwd,
               const std::string &outfile, const std::string &errfile,
               const std::vector<std::string> &env = {});
    void signal(int sig) const;
    // True once it has ended within timeout_s (status then set); it runs on
    // otherwise.
    bool ended_within(double timeout_s);
    // Waits up to timeout_s; false (and the child killed) when it did not end.
    bool wait(double timeout_s);
    std::string out() const;
    std::string err() const;
    ~Child();
};
