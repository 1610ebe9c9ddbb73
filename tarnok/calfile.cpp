#include "calfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string factor_line(float vfact, float curfact, int pshift)
{
    char buf[128];
    snprintf(buf, sizeof buf, "%e %e %d", vfact, curfact, pshift);
    return buf;
}

// Line k (from 0) of text with its line end; npos start when it lacks.
static void line_at(const std::string &text, int k, size_t *start, size_t *end)
{
    size_t at = 0;
    for (int j = 0; j < k && at != std::string::npos; j++) {
        size_t nl = text.find('\n', at);
        at = nl == std::string::npos ? nl : nl + 1;
    }
    if (at == std::string::npos || at >= text.size()) {
        *start = *end = std::string::npos;
        return;
    }
    size_t nl = text.find('\n', at);
    *start = at;
    *end = nl == std::string::npos ? text.size() : nl + 1;
}

// s holds exactly what fmt converts (count items), blanks and a CR LF
// line end around them allowed.
static bool exactly(const std::string &s, int count, bool ints_only)
{
    int n = -1, got;
    float f1, f2;
    int i1, i3;
    if (ints_only)
        got = sscanf(s.c_str(), " %d %n", &i1, &n);
    else
        got = sscanf(s.c_str(), " %f %f %d %n", &f1, &f2, &i3, &n);
    return got == count && n >= 0 && (size_t)n == s.size();
}

std::string new_caltext(const std::string &old, bool existed, int vol, const char *path,
                        float vfact, float curfact, int pshift, bool *reshaped)
{
    *reshaped = false;
    std::string line2 = factor_line(vfact, curfact, pshift);
    if (existed) {
        size_t s1, e1, s2, e2;
        line_at(old, 0, &s1, &e1);
        line_at(old, 1, &s2, &e2);
        // A NUL would end sscanf's view of the line early.
        if (s2 != std::string::npos && old.find('\0') == std::string::npos &&
            exactly(old.substr(s1, e1 - s1), 1, true) &&
            exactly(old.substr(s2, e2 - s2), 3, false)) {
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

int replace_file(const char *path, const std::string &text, const std::string *oldtext,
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
