// The polyphase events of IEC 61000-4-30 from the events of each measured
// phase: a dip starts when any phase falls below the dip threshold and ends
// when all are back (the union of the phases' dips and interruptions); an
// interruption lasts while every phase is in one (their intersection); a
// swell is the union of the phases' swells. Each names the phase of its
// extreme. As for one phase, a dip that holds an interruption is reported
// as its parts before and after it, and a part shorter than a cycle next to
// the interruption is taken into it.
//
// Fed each phase's events as they end and, after each stretch of signal,
// whether each phase has an event in progress and how far it has been
// analysed: a group of overlapping events is judged once every phase is
// past it. Pure arithmetic, no allocation.
#pragma once

#include "quality.h"

enum {
    QPOLY_PHASES = 8,
    QPOLY_KEEP = 64,            // the phases' events of one group
    QPOLY_QUEUE = 64,           // polyphase events waiting to be taken
};

struct qpoly_ev {
    int phase;
    qual_event e;
};

struct qpoly {
    int n;                      // phases
    double cycle;               // s, one cycle of the mains
    double declared;            // V
    char name[32];              // the polyphase event's name: the phases' joined by '+'
    char phase[QPOLY_PHASES][32];
    qpoly_ev ev[QPOLY_KEEP];    // the group in progress
    int nev;
    double group_end;
    qual_event q[QPOLY_QUEUE];
    int qhead, qlen;
};

// names: the n phases' names; hz: the mains' nominal frequency; declared
// the declared voltage.
void qpoly_init(qpoly *p, const char *const *names, int n, double hz, double declared);

// Phase k's event, as it ended.
void qpoly_event(qpoly *p, int k, const qual_event &e);

// After a stretch of signal: busy[k] whether phase k has an event in
// progress, upto[k] the wall time it has been analysed to.
void qpoly_tick(qpoly *p, const bool *busy, const double *upto);

// The group in progress is judged now (a gap, the stop).
void qpoly_flush(qpoly *p);

// The next polyphase event, oldest first; false when there is none.
bool qpoly_next(qpoly *p, qual_event *e);

// Whether phase k's state q has an event in progress or one still to be
// reported.
bool quality_busy(const quality *q);
