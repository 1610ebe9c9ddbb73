/*
 * Appends lines to a file that stays open between them. logfile_open gets the descriptor,
 * logfile_put sends each line through write_whole, and logfile_close sets it to -1, after which
 * puts do nothing. The cut-back relies on the size read before writing, so nothing else may append
 * meanwhile.
 */
#include "filewrite.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "say.h"

int write_whole(int fd, const std::string &s)
{
    struct stat st;
    // -1 marks a pipe, a device or a failed fstat: no cut-back then.
    off_t before = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // errno is kept before ftruncate can change it; a write of 0 bytes counts as a full
            // disk, which ends the loop.
            int e = n < 0 ? errno : ENOSPC;
            // With 1000 bytes before and 25 of 60 written, the file goes from 1025 back to 1000.
            if (done > 0 && before >= 0 && ftruncate(fd, before) != 0) {
                // Nothing more to do: the next line starts on a new line.
            }
            return e;
        }
        done += (size_t)n;
    }
    return 0;
}

std::string file_open_error(const std::string &path, int e)
{
    struct stat st;
    // ELOOP can also come from a loop of links among the folders, so lstat checks the last name
    // itself.
    if (e == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return "it is a symbolic link, which the logger does not follow (a file of its own "
               "is written there, or none)";
    return strerror(e);
}

int logfile_open(logfile *f)
{
    f->fd = open(f->path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (f->fd < 0) {
        tell(1, "cannot open " + f->path + ": " + file_open_error(f->path, errno));
        return 1;
    }
    f->failing = false;
    f->header_sent = false;
    return 0;
}

void logfile_put(logfile *f, const std::string &line)
{
    if (f->fd < 0)
        return;
    struct stat st;
    std::string text = line;
    // A regular file gets its header whenever it is empty (a full disk may
    // have kept it out); a device or pipe once.
    bool reg = fstat(f->fd, &st) == 0 && S_ISREG(st.st_mode);
    // Header and line go out as one text, so a failed first write takes both back and the next put
    // sends the header again.
    if (reg ? st.st_size == 0 : !f->header_sent)
        text = f->header + line;
    int e = write_whole(f->fd, text);
    if (!e)
        f->header_sent = true;
    if (e && !f->failing)
        tell(1, "cannot write " + f->path + ": " + strerror(e) + "; " + f->lacks);
    else if (!e && f->failing)
        tell(0, "writing " + f->path + " works again");
    f->failing = e != 0;
}

void logfile_close(logfile *f)
{
    if (f->fd >= 0)
        close(f->fd);
    f->fd = -1;
}
