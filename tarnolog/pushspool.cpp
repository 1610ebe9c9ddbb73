// The CSV as the upload's spool: rows are read back from the file under
// its own header, found by time with a binary search by offset (the rows
// are in time order), and read forward in bounded chunks, so a day's file
// costs neither a read from its start nor its size in memory.
#include "push.h"

#include "csvlog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>


int spool_open(spoolfile *f)
{
    struct stat st;
    if (stat(f->path.c_str(), &st) != 0)
        return 1;
    if (f->fd >= 0 && st.st_dev == f->dev && st.st_ino == f->ino)
        return 0;
    spool_close(f);
    int fd = open(f->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 1;
    std::string head;
    off_t body = 0;
    if (!csv_read_header(fd, &head, &body))
        head.clear();
    if (head.empty() || fstat(fd, &st) != 0) {
        close(fd);
        return 1;
    }
    f->fd = fd;
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    f->cols = csv_columns(head);
    f->body = body;
    return 0;
}

void spool_close(spoolfile *f)
{
    if (f->fd >= 0)
        close(f->fd);
    f->fd = -1;
}

off_t spool_find(const spoolfile &f, long long ms)
{
    if (ms <= 0)
        return f.body;
    return csv_find(f.fd, f.body, f.cols, ms + 1);
}

off_t spool_read(const spoolfile &f, off_t from, long long after_ms, size_t max,
                 std::vector<logrec> *rows, std::vector<off_t> *ends)
{
    rows->clear();
    ends->clear();
    if (f.fd < 0 || max == 0)
        return from;
    off_t last = from;
    csv_lines(f.fd, from, [&](off_t, off_t end, const std::string &l) {
        logrec x;
        last = end;
        if (parse_csv_row(f.cols, l, &x) && x.ms > after_ms) {
            rows->push_back(x);
            ends->push_back(end);
        }
        return rows->size() < max;
    });
    return last;
}
