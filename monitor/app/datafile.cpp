#include "datafile.h"

#include <cstdio>
#include <cstring>

#include "dislin.h"
#include "run.h"
#include "shared.h"

// Shortens a long path to its first and last 27 characters around
// "....", so the label never runs past the Change button.
int chopstr(char *str)
{
    size_t n = strlen(str);
    if (n <= 58)
        return 0;
    memcpy(str + 27, "....", 4);
    memmove(str + 31, str + n - 27, 27);
    str[58] = '\0';
    return 0;
}

// The label text: the prefix and a shortened copy of path. lab holds a
// whole path behind the prefix, so nothing is cut before chopstr.
static void savlabel_text(char *lab, size_t size, const char *path)
{
    char shortpath[256];

    snprintf(shortpath, sizeof shortpath, "%s", path);
    chopstr(shortpath);
    snprintf(lab, size, "%s%s", savprefix, shortpath);
}

void first_savlabel(void)
{
    char lab[283] = "";

    snprintf(savfil, sizeof savfil, "%s", defsavfil);
    savlabel_text(lab, sizeof lab, defsavfil);
    swgwin(10, 102, 630, 18);
    wglab(imain, lab);
}

// The dialog always starts from the default path, and a cancel (which
// hands that path back) returns the run to it. Ignored during a run, whose
// file stays the one it opened.
void change_file(int)
{
    char lab[283] = "";

    if (running)
        return;

    snprintf(savfil, sizeof savfil, "%s", defsavfil);
    dwgfil("Select new file location", savfil, "*.dat");
    savfil[sizeof savfil - 1] = '\0';
    savlabel_text(lab, sizeof lab, savfil);
    swgwin(10, 102, 620, 18);
    wglab(imain, lab);
}
