/* A slow disk for one file, preloaded into a program: its write, pwrite,
 * fsync and fdatasync calls on a descriptor whose path contains
 * SLOWDISK_MATCH are held up while a window of SLOWDISK_HOLD_MS lasts,
 * which opens SLOWDISK_AFTER_MS after the program started: each returns
 * only when the window closes, as a write to a busy SD card or NAS
 * does. Other descriptors, and all calls outside the window, pass at once.
 * The window's opening is written to SLOWDISK_LOG (when set), so a test
 * knows the program met it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double t_open = -1, t_close = -1;
static const char *match;
static int told;

static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

__attribute__((constructor)) static void slowdisk_init(void)
{
    match = getenv("SLOWDISK_MATCH");
    const char *after = getenv("SLOWDISK_AFTER_MS"), *hold = getenv("SLOWDISK_HOLD_MS");
    if (!match || !*match || !after || !hold)
        return;
    t_open = now_s() + atof(after) / 1000;
    t_close = t_open + atof(hold) / 1000;
}

/* Waits out the window when fd is the file's and the window is open. */
static void hold_up(int fd)
{
    if (t_open < 0)
        return;
    double t = now_s();
    if (t < t_open || t >= t_close)
        return;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return;
    path[n] = '\0';
    if (!strstr(path, match))
        return;
    int saved = errno;
    if (!__atomic_exchange_n(&told, 1, __ATOMIC_SEQ_CST) && getenv("SLOWDISK_LOG")) {
        FILE *f = fopen(getenv("SLOWDISK_LOG"), "a");
        if (f) {
            fprintf(f, "held %s from %.3f s before the window closes\n", path, t_close - t);
            fclose(f);
        }
    }
    double left;
    while ((left = t_close - now_s()) > 0) {
        struct timespec ts = {(time_t)left, (long)((left - (time_t)left) * 1e9)};
        nanosleep(&ts, NULL);
    }
    errno = saved;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void *buf, size_t count)
{
    static ssize_t (*next)(int, const void *, size_t);
    if (!next)
        next = NEXT(write);
    hold_up(fd);
    return next(fd, buf, count);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t off)
{
    static ssize_t (*next)(int, const void *, size_t, off_t);
    if (!next)
        next = NEXT(pwrite);
    hold_up(fd);
    return next(fd, buf, count, off);
}

int fsync(int fd)
{
    static int (*next)(int);
    if (!next)
        next = NEXT(fsync);
    hold_up(fd);
    return next(fd);
}

int fdatasync(int fd)
{
    static int (*next)(int);
    if (!next)
        next = NEXT(fdatasync);
    hold_up(fd);
    return next(fd);
}
