#include "window.h"

#include "datafile.h"
#include "dislin.h"
#include "run.h"
#include "settings.h"
#include "shared.h"
#include "waveform.h"

// Each "|" becomes a line break in the help box.
const char helptext[] =
    "Vezuze Didivuravuv  Odivirivez Irudido version 1.0 | |Instructions:|"
    "Run tarnok first with a known load to obtain calibration factors. "
    "Check waveform if desired, then choose a duration and an interval.  "
    "Be sure to press refresh to calculate the number of points and save the new "
    "duration and interval.  Choose your own file to save to if desired using the "
    "'Change' button.  Data is written to the file after each data point.  "
    "Pressing 'Abort' keeps all data collected so far.||"
    "Written by the Zuzaz Eradaro authors"
    "| 03-Feb-2010";

// Steps 1 and 2: the hidden form, whose id becomes imain, and its help.
static int open_form(void)
{
    swgpop("NOOK");
    swgtit("Zuzaz Eradaro");
    swgwin(112, 0, 800, 680);
    imain = wgini("FORM");

    swghlp(helptext);
    return imain;
}

// Widgets 1 to 7: the title and the calibration factors.
static void factor_labels(int ip)
{
    swgjus("CENTER", "LABEL");
    swgfnt("Verdana Bold", 22);
    swgwin(0, 0, 796, 50);
    wglab(ip, "Zuzaz Eradaro");

    swgfnt("Verdana", 14);
    swgjus("LEFT", "LABEL");
    swgwin(10, 25, 800, 50);
    wglab(ip, "Using following factors read from vorlencal.dat:");
    swgwin(25, 45, 180, 50);
    wglab(ip, voltxt);
    swgwin(180, 45, 220, 50);
    wglab(ip, vfacttxt);
    swgwin(400, 45, 220, 50);
    wglab(ip, curfacttxt);
    swgwin(620, 45, 200, 50);
    wglab(ip, pshifttxt);
}

// Widgets 8 to 14: the duration and interval rows, whose field ids go to
// the shared variables.
static void field_rows(int ip)
{
    swgwin(10, 68, 120, 50);
    wglab(ip, "Duration of test:");
    swgwin(125, 68, 30, 16);
    idh = wgltxt(ip, "h", "00", 68);
    swgwin(158, 68, 32, 16);
    idm = wgltxt(ip, "m", "00", 65);
    swgwin(193, 68, 30, 16);
    ids = wgltxt(ip, "s", "15", 68);

    swgwin(240, 68, 120, 50);
    wglab(ip, "Interval:");
    swgwin(300, 68, 30, 16);
    iinth = wgltxt(ip, "h", "00", 68);
    swgwin(333, 68, 32, 16);
    iintm = wgltxt(ip, "m", "00", 65);
    swgwin(368, 68, 30, 16);
    iints = wgltxt(ip, "s", "03", 68);
}

// Steps 8 and 9: widgets 19 to 22 and the callbacks of the run's buttons.
static void run_buttons(int ip)
{
    swgfnt("Verdana", 12);
    swgwin(325, 84, 100, 12);
    wglab(ip, "(minimum 3s)");

    swgfnt("Arial Bold", 17);
    swgwin(370, 127, 60, 25);
    int istart = wgpbut(ip, "START");
    swgwin(700, 127, 60, 25);
    int iabrt = wgpbut(ip, "ABORT");
    swgfnt("Verdana", 14);
    swgwin(20, 127, 120, 25);
    int iwave = wgpbut(ip, "Check Waveform");

    swgcbk(iabrt, abortit);
    swgcbk(istart, take_data);
    swgcbk(iwave, check_waveform);
}

// Step 10: the draw widget as every later plot's output, with a black page.
static void draw_widget(int ip)
{
    swgwin(6, 160, 779, 467);
    int id = wgdraw(ip);
    setxid(id, "WIDGET");
    metafl("CONS");
    page(3048, 1825);
    disini();
    pagfll(0);
    disfin();
}

// Builds the hidden window with every widget, the first points and
// save-file labels, and the black start-up page. The x positions of the
// field rows follow from a margin of 10 and the interval base of 240.
void build_window(void)
{
    int ip, id;

    ip = open_form();
    factor_labels(ip);
    field_rows(ip);

    get_dur_int();
    labelpos = 420;
    count_points();

    swgwin(640, 68, 80, 18);
    id = wgpbut(ip, "Refresh");
    swgcbk(id, refresh_dur_int);

    first_savlabel();

    swgwin(640, 102, 80, 18);
    id = wgpbut(ip, "Change");
    swgcbk(id, change_file);

    run_buttons(ip);
    draw_widget(ip);
}
