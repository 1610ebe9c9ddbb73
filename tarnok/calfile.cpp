#include "calfile.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "startup.h"

std::string factor_line(float vfact, float curfact, int pshift)
{
    char buf[128];
    snprintf(buf, sizeof buf, "%e %e %d", vfact, curfact, pshift);
    return buf;
}

std::string new_caltext(const std::string &old, bool existed, int vol, const char *path,
                        float vfact, float curfact, int pshift, bool *reshaped)
{
    *reshaped = false;
    std::string line2 = factor_line(vfact, curfact, pshift);
    if (existed) {
        // The layout is the start-up reader's to know.
        calfields f;
        parse_cal(old, &f);
        if (f.layout) {
            size_t s2 = f.line2, e2 = f.line2end;
            std::string eol = old.compare(e2 - 2, 2, "\r\n") == 0 ? "\r\n"
                              : old[e2 - 1] == '\n'               ? "\n"
                                                                  : "";
            return old.substr(0, s2) + line2 + eol + old.substr(e2);
        }
        *reshaped = true;
    }
    char head[32];
    snprintf(head, sizeof head, "%d\n", vol);
    return head + line2 + "\n" + path + "\n";
}

static int fail(char *why, size_t whylen, const char *what, const std::string &name, int err)
{
    snprintf(why, whylen, "%s %s: %s", what, name.c_str(), strerror(err));
    return -1;
}

static std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Writes text to a new temporary file beside dest, flushes it to the disk
// and renames it to dest.
static int put_file(const std::string &dest, const std::string &text, mode_t mode, char *why,
                    size_t whylen)
{
    std::string tmp = dest + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        return fail(why, whylen, "cannot make a temporary file for", dest, errno);

    int err = 0;
    const char *what = "";
    if (fchmod(fd, mode) != 0) {
        err = errno;
        what = "cannot set the permissions of";
    }
    size_t done = 0;
    while (err == 0 && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            what = "cannot write";
        }
        done += n > 0 ? (size_t)n : 0;
    }
    if (err == 0 && fsync(fd) != 0) {
        err = errno;
        what = "cannot flush";
    }
    if (close(fd) != 0 && err == 0) {
        err = errno;
        what = "cannot close";
    }
    if (err == 0 && rename(tmp.c_str(), dest.c_str()) != 0) {
        err = errno;
        what = "cannot rename the new file to";
    }
    if (err != 0) {
        unlink(tmp.c_str());
        return fail(why, whylen, what, dest, err);
    }
    return 0;
}

static int replace_now(const char *path, const std::string &text, const std::string *oldtext,
                       mode_t mode, char *why, size_t whylen)
{
    std::string dest = path;
    if (oldtext != nullptr && put_file(dest + ".bak", *oldtext, mode, why, whylen) != 0)
        return -1;
    if (put_file(dest, text, mode, why, whylen) != 0)
        return -1;
    // The renames live in the folder: flush it too, so that a crash soon
    // after cannot bring back the old name. The new file is in place
    // whatever this gives, so a failure here is no failure of the write.
    int dfd = open(folder_of(dest).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

int replace_file(const char *path, const std::string &text, const std::string *oldtext,
                 mode_t mode, char *why, size_t whylen)
{
    // An interrupt in the middle would leave a temporary file behind; the
    // write takes a moment, so it waits.
    sigset_t block, was;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, &was);
    int rc = replace_now(path, text, oldtext, mode, why, whylen);
    sigprocmask(SIG_SETMASK, &was, NULL);
    return rc;
}

std::string link_target(const char *path)
{
    struct stat lst;
    if (lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char *real = realpath(path, NULL);
        if (real != NULL) {
            std::string target = real;
            free(real);
            return target;
        }
    }
    return path;
}

int folder_writable(const std::string &path, char *why, size_t whylen)
{
    std::string dir = folder_of(path);
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        snprintf(why, whylen, "cannot write in the folder %s: %s", dir.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}
