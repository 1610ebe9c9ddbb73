#include "run.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "capture.h"
#include "dislin.h"
#include "figures.h"
#include "port.h"
#include "power.h"
#include "reading.h"
#include "shared.h"

int running = 0;

void run_summary(char *msg, size_t size, const float *power, int n, int ival)
{
    float sum = 0.0f;
    for (int k = 0; k < n; k++)
        sum += power[k];
    float mean = n > 0 ? sum / n : 0.0f;

    float energy = 0.0f;
    for (int k = 1; k < n; k++)
        energy += (power[k - 1] + power[k]) / 2.0f;
    energy = energy * ival / 3600.0f / 1000.0f;

    snprintf(msg, size,
             "All Done! |Total energy consumed: %6.4g kWh |Average power consumption: %6.3g W",
             energy, mean);
}

void run_graph_setup(void)
{
    char xname[16];
    snprintf(xname, sizeof xname, "Time, %s", timelabel);
    pagfll(0);
    axspos(365, 1580);
    axslen(2385, 1400);
    ticpos("REVERS", "XYZ");
    labdig(2, "XYZ");
    name(xname, "x");
    name("Power, W", "y");
}

// The y scale comes from the readings before this one, so a sudden rise
// shows above the top until the next graph.
void run_graph(const float *tarr, const float *power, int i, const char *line)
{
    float xmax = mymax((float)i, 10.0f) * interval * timefact;
    float ymax = maxarr(power, i) * 1.33;

    pagfll(0);
    graf(0.0f, xmax, 0.0f, xmax / 4, 0.0f, ymax, 0.0f, ymax / 4);
    color("red");
    if (i > 0)
        curve(tarr, power, i + 1);
    color("FORE");
    if (line != NULL)
        messag(line, 365, figures_y);
    endgrf();
}

// Waits until the monotonic clock reaches due (milliseconds), dispatching
// the window's events meanwhile: it repaints, and ABORT and the close are
// taken at once, not at the next reading. Nonzero when ABORT came.
static int wait_for(long due)
{
    for (;;) {
        if (iabort)
            return 1;
        long left = due - msclock();
        if (left <= 0)
            return 0;
        wgwait(left > INT_MAX ? INT_MAX : (int)left);
    }
}

// Every line goes out at once: a run that is killed or loses power keeps
// each reading it completed. Returns nonzero when the write failed.
static int put_line(FILE *fp, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
static int put_line(FILE *fp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vfprintf(fp, fmt, ap);
    va_end(ap);
    if (fflush(fp) != 0 || r < 0 || ferror(fp)) {
        clearerr(fp);
        return 1;
    }
    return 0;
}

// Refuses START when there is nothing to take; nonzero when it did.
static int refuse_empty(void)
{
    char msg[512];
    if (ndata > 0)
        return 0;
    snprintf(msg, sizeof msg,
             "There are no data points to take (%d). |Please set a duration of 0 s "
             "or more and press Refresh",
             ndata);
    dwgmsg(msg);
    return 1;
}

// Step 1 of a run: the two zero-filled arrays. Nonzero, and told, when
// they cannot be had.
static int alloc_arrays(float **power, float **tarr)
{
    char msg[512];
    *power = (float *)calloc((size_t)ndata, sizeof(float));
    *tarr = (float *)calloc((size_t)ndata, sizeof(float));
    if (*power != NULL && *tarr != NULL)
        return 0;
    free(*power);
    free(*tarr);
    snprintf(msg, sizeof msg,
             "Not enough memory for %d data points. |Please choose a shorter duration "
             "or a longer interval",
             ndata);
    dwgmsg(msg);
    return 1;
}

// Notes the first failed write's reason; later ones change nothing.
static void note_werr(int *werr, char *werrtxt, size_t size)
{
    if (*werr)
        return;
    *werr = 1;
    snprintf(werrtxt, size, "%s", strerror(errno));
}

// Step 6: lines 1 to 3 of the data file.
static void write_heading(FILE *fp, time_t start, int *werr, char *werrtxt, size_t size)
{
    if (put_line(fp, "Zuzaz Eradaroing Routine %s\n", ctime(&start)) ||
        put_line(fp, "    time, %s        power, W\n", timelabel))
        note_werr(werr, werrtxt, size);
}

// A suspended machine or a stall: this reading is taken at once and the
// later ones keep the interval from it, rather than a burst of readings
// catching up. The shift of their times is this line's figure.
static void keep_pace(int i, float t, long due, long *t0)
{
    long late = msclock() - due;
    if (late <= (long)interval * 500)
        return;
    printf("Reading %d (time %g %s) taken %.3f s late; the later readings follow it "
           "at the interval\n",
           i, t, timelabel, late / 1000.0);
    fflush(stdout);
    *t0 += late;
}

// A box that does not hold up the next reading: the run goes on while it
// waits for the user.
static void tell_werr(const char *werrtxt)
{
    char msg[512];
    snprintf(msg, sizeof msg,
             "Error writing data file %s: %s |The readings go on, but the file "
             "may lack some of them",
             savfil, werrtxt);
    dwgnote(msg);
}

// The series: readings while i < ndata and ABORT has not come. Returns the
// number taken; *capfail is set when the sound input failed.
// A write error (a full disk) is told once; the readings go on, since the
// graph and the summary still serve, and space may come back.
static int take_series(FILE *fp, float *tarr, float *power, int *werr, char *werrtxt,
                       size_t size, int *capfail)
{
    int wtold = 0;
    int i = 0;
    // Reading i is due at t0 + i x interval on a monotonic clock, so the
    // time column (i x interval) is true: capture, drawing and the wait's
    // own cost are taken out of the wait, not added to the spacing.
    long t0 = msclock();
    while (i < ndata && iabort == 0) {
        long due = t0 + (long)i * interval * 1000;
        if (wait_for(due))
            break;
        tarr[i] = (float)interval * (float)i * timefact;
        keep_pace(i, tarr[i], due, &t0);
        int S = start_capture();
        if (collect_block(S) != 0) {
            *capfail = 1;
            break;
        }
        reading r = compute_reading(ch1, ch2, npts3c, vfact, curfact, pshift);
        power[i] = r.power;
        if (put_line(fp, "%e, %e\n", tarr[i], power[i]))
            note_werr(werr, werrtxt, size);

        char line[128];
        figures_text(line, sizeof line, r);
        run_graph(tarr, power, i, line);
        if (*werr && !wtold) {
            tell_werr(werrtxt);
            wtold = 1;
        }
        i++;
    }
    return i;
}

// The end of a run: arrays released, plot and file closed, then the box.
// After a failed capture a summary over a broken series would mislead; the
// file keeps every reading that was taken. Otherwise the summary is over
// the readings taken: after ABORT, those never taken are unknown, not 0 W.
static void end_run(float *power, float *tarr, FILE *fp, int i, int capfail)
{
    char msg[512];
    if (capfail)
        snprintf(msg, sizeof msg, "%s |Measurement stopped after %d of %d readings; "
                 "the data file keeps them",
                 capmsg[0] ? capmsg : "The sound input failed", i, ndata);
    else
        run_summary(msg, sizeof msg, power, i, interval);
    free(power);
    free(tarr);
    disfin();
    fclose(fp);
    dwgmsg(msg);
}

void take_data(int)
{
    // The kit dispatches START inside a run's graph and its boxes.
    if (running)
        return;
    if (refuse_empty())
        return;
    running = 1;

    float *power, *tarr;
    if (alloc_arrays(&power, &tarr)) {
        running = 0;
        return;
    }

    time_t start = time(NULL);
    init_sound_input();

    disini();
    run_graph_setup();

    FILE *fp = fopen(savfil, "w");
    if (fp == NULL) {
        dwgmsg("Error opening data file. Please choose a valid path");
        disfin();
        free(power);
        free(tarr);
        running = 0;
        return;
    }

    int werr = 0;
    char werrtxt[128] = "";
    write_heading(fp, start, &werr, werrtxt, sizeof werrtxt);

    iabort = 0;
    int capfail = 0;
    int i = take_series(fp, tarr, power, &werr, werrtxt, sizeof werrtxt, &capfail);
    end_run(power, tarr, fp, i, capfail);
    running = 0;
}

void abortit(int)
{
    iabort = 1;
}
