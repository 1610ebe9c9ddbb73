#include "startup.h"

#include <cstring>

#include "shared.h"

// Examines argv[1] only. Returns -1 when start-up goes on, or the exit
// status when main must return at once.
int get_option(int argc, char **argv)
{
    if (argc < 2)
        return -1;
    if (strcmp(argv[1], "-man") == 0) {
        manual = 1;
        printf("Manual mode selected, mixer settings will not be changed.\n");
    } else if (strcmp(argv[1], "-rev") == 0) {
        revcnt = 1;
        printf("Reverse count mode set for mixer channel enumeration.\n");
    } else if (strcmp(argv[1], "-v") == 0 || strcmp(argv[1], "-ver") == 0) {
        printf("tarnoke.exe version 1.0\n");
        return EXIT_VERSION;
    } else {
        printf("Illegal option.\nOptions:\n-rev : reverse line count for mixer\n"
               "-man : manual mode, no attempt to change mixer settings");
        return EXIT_BADOPT;
    }
    return -1;
}

void read_cal(FILE *fp)
{
    // Its fields are its first lines: past a megabyte a file holds nothing
    // read, and is not held in memory whatever it is.
    std::string text;
    char buf[4096];
    size_t n;
    while (text.size() < (1u << 20) && (n = fread(buf, 1, sizeof buf, fp)) > 0)
        text.append(buf, n);
    calfields f;
    parse_cal(text, &f);
    if (f.hasvol)
        vol = f.vol;
    if (f.nfactors >= 1)
        vfact = f.vfact;
    if (f.nfactors >= 2)
        curfact = f.curfact;
    if (f.nfactors >= 3)
        pshift = f.pshift;
    if (!f.haspath)
        return;
    if (f.pathcut)
        printf("Data file path in vorlencal.dat is longer than 255 characters; "
               "using its first 255.\n");
    memcpy(defsavfil, f.path, strlen(f.path) + 1);
}

int read_calfile(void)
{
    FILE *fp = open_calfile("vorlencal.dat");
    if (fp == NULL) {
        printf("error opening vorlencal.dat....exiting program\n");
        return 1;
    }
    read_cal(fp);
    fclose(fp);
    return 0;
}

void format_texts(void)
{
    snprintf(voltxt, sizeof voltxt, "Volume = %d\n", vol);
    snprintf(vfacttxt, sizeof vfacttxt, "Voltage factor = %8.3e", vfact);
    snprintf(curfacttxt, sizeof curfacttxt, "Current factor = %8.3e", curfact);
    snprintf(pshifttxt, sizeof pshifttxt, "Phase shift = %d", pshift);
}
