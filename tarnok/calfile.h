// Writing the calibration file: its new text, and replacing it so that a
// crash or a full disk leaves the old file or the new one, never a mix.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// Line 2 as tarnoke reads it: "vfact curfact pshift".
std::string factor_line(float vfact, float curfact, int pshift);

// The new text of a calibration file whose old text is old (existed false:
// there was none). When the old file has the three-line layout (line 1 the
// level alone, line 2 three numbers), line 2 is replaced and every other
// byte kept; otherwise the file is written afresh as three lines from what
// tarnoke read (vol, path) and *reshaped is set. A new file gets vol and an
// empty path line.
std::string new_caltext(const std::string &old, bool existed, int vol, const char *path,
                        float vfact, float curfact, int pshift, bool *reshaped);

// Replaces the file at path with text, with permissions mode: the text
// goes to a temporary file in the same folder, is flushed to the disk and
// renamed over path. When oldtext is given it is first kept the same way
// as path + ".bak". 0 on success; -1 with why (whylen bytes) saying what
// failed, every temporary file removed and path as it was. SIGINT, SIGTERM
// and SIGHUP wait until it is done.
int replace_file(const char *path, const std::string &text, const std::string *oldtext,
                 mode_t mode, char *why, size_t whylen);

// The file a path names: the file a link points to (a link stays a link
// when the file is replaced), else path itself.
std::string link_target(const char *path);

// 0 when a file can be made in path's folder; -1 with why ("cannot write
// in the folder F: reason").
int folder_writable(const std::string &path, char *why, size_t whylen);
