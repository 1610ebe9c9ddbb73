// The one way the logger writes its files: a line (a row, an event, a
// ten-minute value) goes out in one write() so it reaches the kernel whole
// as soon as it is taken; a short write is tried again, and a line cut
// short by a full disk is taken back out of the file, so that the file
// never holds half a line. The first failure and the recovery are told
// once each.
#pragma once

#include <string>

// Writes all of text to fd. A regular file that took only part of it is
// cut back to its size before. 0, or the errno of the failure.
int write_whole(int fd, const std::string &text);

// A file of lines under a header, appended to.
struct logfile {
    std::string path;
    std::string header;         // with its line end; written whenever the file is empty
    std::string lacks;          // the failure's words: what goes missing meanwhile
    int fd = -1;
    bool failing = false;
    bool header_sent = false;
};

// Why a file did not open with O_NOFOLLOW: errno's text, or that it is a
// symbolic link.
std::string file_open_error(const std::string &path, int e);

// Opens (creates) f.path for appending, read and write, not through a
// symbolic link (one planted in the folder would have the lines written
// wherever it points). 0, or 1 having told why.
int logfile_open(logfile *f);

// Appends line (the header first when the file is empty; a device or pipe
// gets it once).
void logfile_put(logfile *f, const std::string &line);

void logfile_close(logfile *f);
