#include "fakemixer.h"

#include <string.h>

// Stands in for the layer's device record; only its address matters.
struct mixdev {
    int unused;
};

static FakeMixer mixer;
static FakeLog flog;
static mixdev dev;
static bool isopen;
static std::string lastreason;

void fake_load(const FakeMixer &m)
{
    mixer = m;
    flog = FakeLog();
    isopen = false;
    for (size_t d = 0; d < mixer.dests.size(); d++) {
        if (mixer.dests[d].line.id == 0)
            mixer.dests[d].line.id = 0xFFFF0000u | (DWORD)d;
        for (size_t s = 0; s < mixer.dests[d].sources.size(); s++)
            if (mixer.dests[d].sources[s].id == 0)
                mixer.dests[d].sources[s].id = ((DWORD)d << 16) | (DWORD)s;
    }
}

const FakeLog &fake_log()
{
    return flog;
}

static bool valid(HMIXER h)
{
    if (h == &dev && isopen)
        return true;
    flog.misuse++;
    return false;
}

static void name(char *dst, size_t size, const std::string &src)
{
    snprintf(dst, size, "%s", src.c_str());
}

MMRESULT mixerOpen(HMIXER *phmx, UINT uMxId, DWORD_PTR dwCallback, DWORD_PTR dwInstance,
                   DWORD fdwOpen)
{
    if (uMxId != 0 || dwCallback != 0 || dwInstance != 0 || fdwOpen != 0 || isopen)
        flog.misuse++;
    lastreason.clear();
    if (mixer.openerr) {
        lastreason = mixer.reason;
        return mixer.openerr;
    }
    flog.opens++;
    isopen = true;
    *phmx = &dev;
    return 0;
}

MMRESULT mixerGetDevCapsA(HMIXER hmx, MIXERCAPSA *caps, UINT cb)
{
    if (!valid(hmx))
        return MMSYSERR_INVALHANDLE;
    if (cb != 48)
        flog.misuse++;
    if (mixer.capserr)
        return mixer.capserr;
    memset(caps, 0, sizeof *caps);
    name(caps->szPname, sizeof caps->szPname, mixer.pname);
    caps->cDestinations = (DWORD)mixer.dests.size();
    return 0;
}

MMRESULT mixerGetLineInfoA(HMIXER hmx, MIXERLINEA *l, DWORD flags)
{
    if (!valid(hmx))
        return MMSYSERR_INVALHANDLE;
    if (l->cbStruct != 168 || flags > MIXER_GETLINEINFOF_SOURCE)
        flog.misuse++;
    if (l->dwDestination >= mixer.dests.size())
        return MIXERR_INVALLINE;
    const FakeDest &d = mixer.dests[l->dwDestination];
    const FakeLine *line = &d.line;
    if (flags == MIXER_GETLINEINFOF_SOURCE) {
        if (l->dwSource >= d.sources.size())
            return MIXERR_INVALLINE;
        line = &d.sources[l->dwSource];
    }
    if (line->infoerr)
        return line->infoerr;
    l->dwLineID = line->id;
    l->dwComponentType = line->type;
    l->cConnections = flags == MIXER_GETLINEINFOF_SOURCE ? 0 : (DWORD)d.sources.size();
    l->cControls = (DWORD)line->ctls.size();
    name(l->szShortName, sizeof l->szShortName, line->name);
    name(l->szName, sizeof l->szName, line->name);
    return 0;
}

static const FakeLine *findline(DWORD id)
{
    for (const FakeDest &d : mixer.dests) {
        if (d.line.id == id)
            return &d.line;
        for (const FakeLine &s : d.sources)
            if (s.id == id)
                return &s;
    }
    return nullptr;
}

MMRESULT mixerGetLineControlsA(HMIXER hmx, MIXERLINECONTROLSA *lc, DWORD flags)
{
    if (!valid(hmx))
        return MMSYSERR_INVALHANDLE;
    if (lc->cbStruct != 24 || lc->cbmxctrl != 148 || flags != MIXER_GETLINECONTROLSF_ALL)
        flog.misuse++;
    flog.ctlqueries.push_back(lc->dwLineID);
    if (lc->cControls > flog.mostasked)
        flog.mostasked = lc->cControls;
    const FakeLine *line = findline(lc->dwLineID);
    if (line == nullptr)
        return MIXERR_INVALLINE;
    if (line->ctlerr)
        return line->ctlerr;
    if (lc->cControls > line->ctls.size())
        return MMSYSERR_INVALPARAM;
    for (DWORD k = 0; k < lc->cControls; k++) {
        MIXERCONTROLA *c = &lc->pamxctrl[k];
        memset(c, 0, sizeof *c);
        c->cbStruct = 148;
        c->dwControlID = line->ctls[k].id;
        c->dwControlType = line->ctls[k].type;
        name(c->szShortName, sizeof c->szShortName, line->ctls[k].name);
        name(c->szName, sizeof c->szName, line->ctls[k].name);
    }
    return 0;
}

MMRESULT mixerSetControlDetails(HMIXER hmx, MIXERCONTROLDETAILS *cd, DWORD flags)
{
    if (!valid(hmx))
        return MMSYSERR_INVALHANDLE;
    if (cd->cbStruct != 24 || cd->cChannels != 1 || cd->cbDetails != 4 ||
        flags != MIXER_SETCONTROLDETAILSF_VALUE)
        flog.misuse++;
    FakeSet set{cd->dwControlID, cd->cMultipleItems, {}};
    const DWORD *v = static_cast<const DWORD *>(cd->paDetails);
    set.values.assign(v, v + (cd->cMultipleItems ? cd->cMultipleItems : 1));
    flog.sets.push_back(set);
    auto it = mixer.seterr.find(cd->dwControlID);
    lastreason = it == mixer.seterr.end() ? "" : mixer.reason;
    return it == mixer.seterr.end() ? 0 : it->second;
}

const char *mixerGetAlsaReason(void)
{
    return lastreason.c_str();
}

// The fake's controls give no dB.
MMRESULT mixerGetVolumeForDb(HMIXER hmx, DWORD, long, DWORD *)
{
    return valid(hmx) ? MMSYSERR_ERROR : MMSYSERR_INVALHANDLE;
}

MMRESULT mixerClose(HMIXER hmx)
{
    if (!valid(hmx))
        return MMSYSERR_INVALHANDLE;
    flog.closes++;
    isopen = false;
    return 0;
}
