// Power quality of one voltage as IEC 61000-4-30 measures it in the manner
// of Class S: Urms(1/2) (the RMS over one cycle, refreshed every half
// cycle, from the voltage's crossings) with the dips, swells and
// interruptions it shows against a declared voltage; 10/12-cycle,
// 150/180-cycle and 10-minute values locked to the clock's 10-minute
// ticks, flagged where an event was; the frequency over each 10 s of the
// clock; the flickermeter's Pst every 10 minutes and Plt on the 2-hour
// ticks, of the twelve Pst of the two hours when each was measured whole.
//
// Pure arithmetic on the voltage's samples (volts, DC removed) at any
// rate, with the wall time of each block: no clock read, no I/O, no
// allocation. The caller owns the state (large: allocate it once), feeds
// blocks as they come and takes out what they completed.
#pragma once

#include "flicker.h"

enum {
    QUAL_MAXBLOCK = 400,        // samples a flicker block, at most (rates to 400 kHz)
    QUAL_HIST = 8,              // half cycles kept for an event's edges
    QUAL_QUEUE = 256,           // results waiting to be taken
    QUAL_PST_KEEP = 12,         // Pst values a Plt is made of
};

enum qual_kind { QK_NONE, QK_DIP, QK_SWELL, QK_INTERRUPTION };

// Thresholds in % of the declared voltage.
#define QUAL_DIP 90.0
#define QUAL_SWELL 110.0
#define QUAL_INTERRUPTION 5.0
#define QUAL_HYSTERESIS 2.0
// The share of a 10-minute interval measured for its Pst to count in Plt.
#define QUAL_WHOLE 0.99

struct qual_conf {
    double declared;            // V
    double nominal_hz;          // 50 or 60
    double rate;                // samples a second, nominal
    int lamp;                   // 230 or 120; 0: 120 below 180 V declared, else 230
    const char *name;           // the voltage's name (may be null)
};

// One disturbance, reported once as it ends: a dip (below 90 %, ending at
// 92 %), an interruption (below 5 %, ending at 7 %) or a swell (above
// 110 %, ending at 108 %). A dip that holds an interruption is reported as
// its parts before and after it; a part of no more than two Urms(1/2)
// values (the one-cycle window passing over the interruption's edge) is not
// reported, and a part's residual leaves out the two values next to the
// interruption for the same reason.
struct qual_event {
    int kind;
    double start, end;          // wall time, s since 1970
    double extreme;             // residual (lowest) or highest Urms(1/2), V
    double extreme_pct;         // that in % of declared
    char name[32];              // the voltage's (a polyphase event's: the phases' joined by '+')
    char at[32];                // the voltage the extreme was on
};

enum qual_type { QO_EVENT, QO_FREQ, QO_150, QO_10MIN, QO_PLT };

struct qual_out {
    int type;
    double start, end;          // the interval (wall s); an event's start and end
    qual_event ev;              // QO_EVENT
    double value;               // QO_FREQ: Hz; QO_150, QO_10MIN: V RMS; QO_PLT: Plt
    bool flagged;               // an event fell in the interval
    // QO_10MIN only:
    double fmin, fmax;          // of the 10-s frequencies that ended in it (NaN: none)
    double pst;                 // NaN when no flicker was counted
    double seconds;             // signal measured in it
    int npst;                   // QO_PLT: the Pst values it is made of (always 12)
};

struct qual_half {
    long long start;            // sample index of its first sample
    int n;
    double s;                   // sum of v²
};

struct quality {
    qual_conf c;
    char name[32];
    double rate_eff;            // the true rate, after the card clock's correction
    double band;                // crossing hysteresis, V
    int d;                      // samples a flicker block
    int piece;                  // samples a stretch of it, for the crossings
    long long pos;              // index of the next sample
    long long anchor;           // sample index whose wall time is wall_anchor
    double wall_anchor;

    // Crossings: the polarity, the half cycle in progress and a crossing
    // not yet confirmed by the band.
    int sign;
    bool started, flywheel;
    double halfper;             // samples a half cycle, tracked
    long long last_cross;       // sample index of the last crossing taken
    long long snap_len, cut_len;    // where a crossing is due; past which it is missed
    qual_half cur;
    bool cand;
    long long cand_pos;
    double cand_frac;           // the crossing's position between samples
    double tail_s;
    int tail_n;
    // Where the next crossing is due (a half period from the last): what
    // the half cycle held up to there, in case no crossing comes.
    bool snapped;
    double snap_s;
    int snap_n;
    float prev;

    qual_half hist[QUAL_HIST];  // the last half cycles, newest at hn - 1
    long long hn;

    // The event in progress: where it started, and whether its start is
    // still to be placed within its half cycle (that needs the next one).
    int ev_kind;
    double ev_start, ev_extreme;
    long long ev_first;         // index (in hn's count) of its first half cycle inside
    long long ev_w0;            // hn at its first Urms(1/2) value
    bool ev_placing;
    bool ev_follows;            // a dip after an interruption: it starts where that ends
    bool ev_follows_intr;       // a dip that began as an interruption ended
    double ev_lag;              // a dip's lowest value but its newest two
    double uring[4];            // the last Urms(1/2) values, by hn % 4
    // A dip's part before an interruption, reported once the interruption's
    // start is placed (its end).
    bool held;
    double held_start, held_extreme;
    // An event that has ended, waiting one half cycle to place its end.
    int end_kind;
    double end_start, end_extreme;
    long long end_last;         // index of its last half cycle inside

    // Aggregation: 10/12-cycle, 150/180-cycle and 10-minute.
    int halves10, halves_per10;
    double s10, n10;
    bool flag10;
    int count150;
    double sq150;
    bool flag150;
    double sq10m, seconds10m;
    long long count10m;
    bool flag10m;
    double tick10m, start10m;   // the next 10-minute tick; the interval's start
    double fmin, fmax;

    // 10-s frequency: rising crossings within the interval.
    double tick10s, start10s;
    long ncross;
    double first_x, last_x;
    bool flag10s;

    // Flicker: the block in progress and the meter.
    float blk[QUAL_MAXBLOCK];
    int nblk;
    flicker flk;
    bool flagpst;
    double pst[QUAL_PST_KEEP];
    int npst;
    double tick2h;

    double last_u;              // the latest Urms(1/2), V
    double last10;              // the latest 10/12-cycle value, V

    qual_out q[QUAL_QUEUE];
    int qhead, qlen;
    long dropped;               // results lost to a full queue
};

void quality_init(quality *q, const qual_conf &c);

// The card clock's correction: the card records rate * (1 + ppm / 1e6)
// samples a second; times and frequencies are taken at that rate.
void quality_set_ppm(quality *q, double ppm);

// n samples in volts; wall: the wall time (s since 1970) of v[0].
void quality_put(quality *q, const float *v, int n, double wall);

// Samples lost before the next quality_put: the half cycle in progress is
// dropped, an event in progress ends there, the flicker settles again.
void quality_gap(quality *q);

// The next completed result, oldest first; false when there is none.
bool quality_next(quality *q, qual_out *o);

// "dip", "swell", "interruption".
const char *qual_kind_name(int kind);

// The nominal class of a supply from its measured RMS voltage, for a
// declared voltage when none is given: 230 V from 170 V up (220, 230 and
// 240 V supplies, at 50 or 60 Hz), 120 V from 110 V (120 and 127 V), 100 V
// from 85 V; 0 below, where the voltage tells nothing.
double qual_declared_class(double vrms);

// The frequency of n samples at rate from their rising crossings (with a
// hysteresis of band), in Hz; NaN with fewer than three crossings.
double qual_rough_hz(const float *v, int n, double rate, double band);
