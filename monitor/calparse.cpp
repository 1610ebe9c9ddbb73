// The calibration file's text as values: pure, for every program that
// reads the file; and its safe opening.
#include "calparse.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// A whole number beyond an int is taken as the nearest int. The C library
// converts into a long, which it clamps itself; an int could not hold the
// number at all.
static int clampint(long v)
{
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

// A factor beyond a float (written too large, or "inf") is taken as the
// largest float of its sign; one written "nan" counts as 0.
static float clampflt(float v)
{
    if (std::isnan(v))
        return 0.0f;
    return v > FLT_MAX ? FLT_MAX : v < -FLT_MAX ? -FLT_MAX : v;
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

// s holds exactly what its line should (a level, or the three numbers),
// blanks and a CR LF line end around them allowed.
static bool exactly(const std::string &s, bool level)
{
    int n = -1, got;
    float f1, f2;
    int i1, i3;
    if (level)
        got = sscanf(s.c_str(), " %d %n", &i1, &n);
    else
        got = sscanf(s.c_str(), " %f %f %d %n", &f1, &f2, &i3, &n);
    return got == (level ? 1 : 3) && n >= 0 && (size_t)n == s.size();
}

// The three formatted reads of the calibration file. A read that fails
// leaves its variables as they were and the next one starts at the same
// character, so a short file gives zeros and an empty path.
static void formatted_reads(FILE *fp, calfields *f)
{
    char path[256] = "";
    long lvol, lshift;
    float vf, cf;

    if (fscanf(fp, "%ld\n", &lvol) == 1) {
        f->hasvol = true;
        f->vol = clampint(lvol);
    }
    int got = fscanf(fp, "%f %f %ld\n", &vf, &cf, &lshift);
    f->nfactors = got > 0 ? got : 0;
    if (got >= 1)
        f->vfact = clampflt(vf);
    if (got >= 2)
        f->curfact = clampflt(cf);
    if (got >= 3)
        f->pshift = clampint(lshift);
    if (fscanf(fp, "%255[^\t\n]", path) != 1)
        return;

    size_t n = strlen(path);
    int c = getc(fp);
    // A CR before the line end (or the end of the file) is part of the
    // line end, never of the path.
    if (n > 0 && path[n - 1] == '\r' && (c == '\n' || c == EOF))
        path[--n] = '\0';
    if (c == '\r') {
        int c2 = getc(fp);
        if (c2 == '\n' || c2 == EOF)
            c = '\n';
    }
    f->pathcut = c != '\t' && c != '\n' && c != EOF;
    f->haspath = true;
    memcpy(f->path, path, n + 1);
}

void parse_cal(const std::string &text, calfields *f)
{
    *f = calfields();
    // fmemopen refuses a buffer of size 0: give it one byte more than it reads.
    std::string buf = text + '\0';
    FILE *fp = fmemopen(buf.data(), text.size(), "r");
    if (fp != NULL) {
        formatted_reads(fp, f);
        fclose(fp);
    }
    size_t s1, e1, s2, e2;
    line_at(text, 0, &s1, &e1);
    line_at(text, 1, &s2, &e2);
    // A NUL would end sscanf's view of the line early.
    f->layout = s2 != std::string::npos && text.find('\0') == std::string::npos &&
                exactly(text.substr(s1, e1 - s1), true) &&
                exactly(text.substr(s2, e2 - s2), false);
    if (f->layout) {
        f->line2 = s2;
        f->line2end = e2;
    }
}

FILE *open_calfile(const char *path)
{
    // O_NONBLOCK: a named pipe with no writer would hold the open (and the
    // read) for ever. Only a plain file is a calibration file: a folder
    // reads as empty, a pipe or a device as anything or never.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (S_ISDIR(st.st_mode))
        err = EISDIR;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        err = errno;
    FILE *fp = err == 0 ? fdopen(fd, "r") : NULL;
    if (fp == NULL) {
        if (err == 0)
            err = errno;
        close(fd);
        errno = err;
    }
    return fp;
}
