// Runs a real binary the way a user would and captures what it prints.
#pragma once

#include <string>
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
