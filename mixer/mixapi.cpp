// The mixer calls over ALSA's simple-element mixer. At open the card's
// elements are laid out once as destinations, sources and controls (see
// mixapi.h); the later calls read that layout and set the elements.
#include "mixapi.h"

#include <alsa/asoundlib.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

static_assert(sizeof(MIXERCAPSA) == 48, "MIXERCAPSA must keep its size");
static_assert(sizeof(MIXERCONTROLA) == 148, "MIXERCONTROLA must keep its size");

enum { CONTROL_SIZE = 148 };

// What a control sets on its element.
enum {
    K_PVOL,     // playback volume
    K_CVOL,     // capture volume
    K_PMUTE,    // playback switch, inverted
    K_PSWITCH,  // playback switch of a boost: on is on
    K_CSWITCH,  // capture switch
    K_ENUM,     // an enumerated element's item
    K_SELECT,   // the recording source selector
};

// How the card chooses its recording source.
enum {
    SEL_NONE,
    SEL_ENUM,     // one enumerated element, item i
    SEL_XSWITCH,  // exclusive capture switches (a split "Capture Source")
    SEL_SWITCH,   // independent capture switches
};

struct mixctl {
    DWORD id;
    DWORD type;
    DWORD fdw;
    DWORD items;
    int kind;
    snd_mixer_elem_t *elem;
    char name[MIXER_LONG_NAME_CHARS];
};

struct mixline {
    DWORD id;
    DWORD comptype;
    DWORD channels;
    DWORD target;
    char name[MIXER_LONG_NAME_CHARS];
    std::vector<int> ctls;         // indices into mixdev::ctls
    std::vector<mixline> sources;  // a destination's sources
};

struct mixdev {
    mixdev *next;
    snd_mixer_t *mix;
    char pname[MAXPNAMELEN];
    std::vector<mixline> dests;
    std::vector<mixctl> ctls;
    int selstyle;
    snd_mixer_elem_t *selenum;
    std::vector<snd_mixer_elem_t *> selsrc;
    snd_mixer_elem_t *gcapture;
    // With capture switches: an enumerated input selector in front of them
    // ("Input Mux", "PCM Capture Source") set to the chosen source's item,
    // and the switch of the path that selector feeds ("PCM" for "PCM
    // Capture Source"), kept on.
    snd_mixer_elem_t *mux;
    snd_mixer_elem_t *pathsw;
};

// Every open handle, so that a stale or foreign one is refused.
static mixdev *opendevs;

// The ALSA control device mixerOpen attaches to.
static char ctlname[128] = "default";

// alsa-lib would otherwise print its own complaints on stderr. Its last
// one is kept instead: a failure then gives ALSA's own reason ("Unknown
// field ...", "No such file or directory") rather than a bare number.
static char alsamsg[256];
static char reason[256];

static void keep_alsa(const char *file, int line, const char *function, int err,
                      const char *fmt, ...)
{
    (void)file;
    (void)line;
    (void)function;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(alsamsg, sizeof alsamsg, fmt, ap);
    va_end(ap);
    if (err != 0 && n >= 0 && (size_t)n < sizeof alsamsg)
        snprintf(alsamsg + n, sizeof alsamsg - (size_t)n, ": %s", snd_strerror(err));
}

// Every call starts with no reason; only a failure inside ALSA leaves one.
static void clear_reason(void)
{
    alsamsg[0] = '\0';
    reason[0] = '\0';
}

// The message alsa-lib gave during the failed call, or else the text of
// its error number; one line of printable characters, since a message can
// quote a configuration's text.
static void keep_reason(int err)
{
    snprintf(reason, sizeof reason, "%s", alsamsg[0] ? alsamsg : snd_strerror(err));
    for (char *p = reason; *p; p++)
        if ((unsigned char)*p < ' ' || *p == 0x7f)
            *p = ' ';
}

const char *mixerGetAlsaReason(void)
{
    return reason;
}

int mixerSetAlsaName(const char *name)
{
    if (name == NULL || name[0] == '\0' || strlen(name) >= sizeof ctlname)
        return -1;
    snprintf(ctlname, sizeof ctlname, "%s", name);
    return 0;
}

const char *mixerAlsaName(void)
{
    return ctlname;
}

static mixdev *lookup(HMIXER h)
{
    for (mixdev *d = opendevs; d; d = d->next)
        if (d == h)
            return d;
    return NULL;
}

// Short names are the long ones cut to their room.
static void copyname(char *dst, size_t size, const char *src)
{
    size_t n = strlen(src);
    if (n >= size)
        n = size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

static void elemname(snd_mixer_elem_t *e, char *buf, size_t size)
{
    unsigned idx = snd_mixer_selem_get_index(e);
    if (idx == 0)
        snprintf(buf, size, "%s", snd_mixer_selem_get_name(e));
    else
        snprintf(buf, size, "%s %u", snd_mixer_selem_get_name(e), idx);
}

static DWORD comptype(const char *name)
{
    static const struct {
        const char *part;
        DWORD type;
    } kinds[] = {
        {"Line", MIXERLINE_COMPONENTTYPE_SRC_LINE},
        {"Mic", MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE},
        {"CD", MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC},
        {"Phone", MIXERLINE_COMPONENTTYPE_SRC_TELEPHONE},
        {"Aux", MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY},
        {"PC Speaker", MIXERLINE_COMPONENTTYPE_SRC_PCSPEAKER},
        {"Beep", MIXERLINE_COMPONENTTYPE_SRC_PCSPEAKER},
        {"Synth", MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER},
        {"FM", MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER},
        {"MIDI", MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER},
        {"IEC958", MIXERLINE_COMPONENTTYPE_SRC_DIGITAL},
        {"SPDIF", MIXERLINE_COMPONENTTYPE_SRC_DIGITAL},
        {"Digital", MIXERLINE_COMPONENTTYPE_SRC_DIGITAL},
        {"PCM", MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT},
        {"Wave", MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT},
        {"Video", MIXERLINE_COMPONENTTYPE_SRC_ANALOG},
        {"Mix", MIXERLINE_COMPONENTTYPE_SRC_ANALOG},
    };
    for (const auto &k : kinds)
        if (strstr(name, k.part))
            return k.type;
    return MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED;
}

static bool isboost(snd_mixer_elem_t *e)
{
    return strstr(snd_mixer_selem_get_name(e), "Boost") != NULL;
}

static bool hasplayback(snd_mixer_elem_t *e)
{
    return snd_mixer_selem_has_playback_volume(e) || snd_mixer_selem_has_playback_switch(e);
}

static DWORD channels(snd_mixer_elem_t *e, bool capture)
{
    if (e == NULL)
        return 2;
    if (capture)
        return snd_mixer_selem_is_capture_mono(e) ? 1 : 2;
    return snd_mixer_selem_is_playback_mono(e) ? 1 : 2;
}

static void addctl(mixdev *d, mixline *l, int kind, snd_mixer_elem_t *e, const char *name,
                   const char *suffix, DWORD items = 0)
{
    mixctl c = {};
    c.id = (DWORD)d->ctls.size() + 1;
    c.kind = kind;
    c.elem = e;
    c.items = items;
    switch (kind) {
    case K_PVOL:
    case K_CVOL:
        c.type = MIXERCONTROL_CONTROLTYPE_VOLUME;
        c.fdw = MIXERCONTROL_CONTROLF_UNIFORM;
        break;
    case K_PMUTE:
        c.type = MIXERCONTROL_CONTROLTYPE_MUTE;
        c.fdw = MIXERCONTROL_CONTROLF_UNIFORM;
        break;
    case K_PSWITCH:
    case K_CSWITCH:
        c.type = MIXERCONTROL_CONTROLTYPE_ONOFF;
        c.fdw = MIXERCONTROL_CONTROLF_UNIFORM;
        break;
    case K_ENUM:
        c.type = MIXERCONTROL_CONTROLTYPE_SINGLESELECT;
        c.fdw = MIXERCONTROL_CONTROLF_UNIFORM | MIXERCONTROL_CONTROLF_MULTIPLE;
        break;
    case K_SELECT:
        c.type = d->selstyle == SEL_SWITCH ? MIXERCONTROL_CONTROLTYPE_MIXER
                                           : MIXERCONTROL_CONTROLTYPE_MUX;
        c.fdw = MIXERCONTROL_CONTROLF_UNIFORM | MIXERCONTROL_CONTROLF_MULTIPLE;
        break;
    }
    snprintf(c.name, sizeof c.name, "%s%s", name, suffix);
    l->ctls.push_back((int)d->ctls.size());
    d->ctls.push_back(c);
}

// The controls of one element shown as a line of its own.
static void addelemctls(mixdev *d, mixline *l, snd_mixer_elem_t *e)
{
    char name[MIXER_LONG_NAME_CHARS];
    elemname(e, name, sizeof name);
    if (snd_mixer_selem_has_playback_volume(e))
        addctl(d, l, K_PVOL, e, name, " Volume");
    else if (snd_mixer_selem_has_capture_volume(e))
        addctl(d, l, K_CVOL, e, name, " Volume");
    if (snd_mixer_selem_has_playback_switch(e) && isboost(e))
        addctl(d, l, K_PSWITCH, e, name, " Switch");
    else if (snd_mixer_selem_has_playback_switch(e))
        addctl(d, l, K_PMUTE, e, name, " Mute");
    else if (snd_mixer_selem_has_capture_switch(e))
        addctl(d, l, K_CSWITCH, e, name, " Capture Switch");
    if (snd_mixer_selem_is_enumerated(e)) {
        int n = snd_mixer_selem_get_enum_items(e);
        if (n > 0)
            addctl(d, l, K_ENUM, e, name, "", (DWORD)n);
    }
}

static mixline newline(const char *name, DWORD type, DWORD chans, DWORD target)
{
    mixline l;
    l.id = 0;
    l.comptype = type;
    l.channels = chans;
    l.target = target;
    copyname(l.name, sizeof l.name, name);
    return l;
}

static bool contains(const std::vector<snd_mixer_elem_t *> &v, snd_mixer_elem_t *e)
{
    for (snd_mixer_elem_t *x : v)
        if (x == e)
            return true;
    return false;
}

// The simple elements of the card, in ALSA's order.
static std::vector<snd_mixer_elem_t *> simple_elems(snd_mixer_t *mix)
{
    std::vector<snd_mixer_elem_t *> elems;
    for (snd_mixer_elem_t *e = snd_mixer_first_elem(mix); e; e = snd_mixer_elem_next(e))
        if (snd_mixer_elem_get_type(e) == SND_MIXER_ELEM_SIMPLE)
            elems.push_back(e);
    return elems;
}

// What the two sides of the layout found, before the controls are numbered.
struct layout {
    snd_mixer_elem_t *master = NULL;
    snd_mixer_elem_t *gvol = NULL;                 // the global capture volume
    mixline play, rec;
    std::vector<snd_mixer_elem_t *> playelems;     // the element of each playback source
    std::vector<snd_mixer_elem_t *> recelems;      // elements the recording side reaches
    std::vector<snd_mixer_elem_t *> srcvol;        // the volume of each recording source
};

// The global capture element: "Capture" at index 0 with a capture volume
// or switch.
static snd_mixer_elem_t *find_gcapture(const std::vector<snd_mixer_elem_t *> &elems)
{
    for (snd_mixer_elem_t *e : elems)
        if (strcmp(snd_mixer_selem_get_name(e), "Capture") == 0 &&
            snd_mixer_selem_get_index(e) == 0 &&
            (snd_mixer_selem_has_capture_volume(e) || snd_mixer_selem_has_capture_switch(e)))
            return e;
    return NULL;
}

// A selector the switches alone would leave where it was: the card would
// go on recording its old input. Sets d->mux, and d->pathsw when the mux is
// "<path> Capture Source" and <path> has a capture switch of its own.
static void find_mux(mixdev *d, const std::vector<snd_mixer_elem_t *> &elems)
{
    snd_mixer_elem_t *g = d->gcapture;
    for (snd_mixer_elem_t *e : elems) {
        const char *n = snd_mixer_selem_get_name(e);
        if (!d->mux && snd_mixer_selem_is_enumerated(e) &&
            (strstr(n, "Capture Source") || strstr(n, "Input Source") || strstr(n, "Mux")))
            d->mux = e;
    }
    const char *cs = d->mux ? strstr(snd_mixer_selem_get_name(d->mux), " Capture Source") : NULL;
    if (cs == NULL)
        return;
    std::string path(snd_mixer_selem_get_name(d->mux), cs);
    for (snd_mixer_elem_t *e : elems)
        if (!d->pathsw && e != g && snd_mixer_selem_get_index(e) == 0 &&
            path == snd_mixer_selem_get_name(e) && snd_mixer_selem_has_capture_switch(e))
            d->pathsw = e;
}

// The way the card picks its source: a capture enum, else capture
// switches, else an enum named as a source selector, else capture volumes
// alone.
static void find_selector(mixdev *d, const std::vector<snd_mixer_elem_t *> &elems)
{
    snd_mixer_elem_t *g = d->gcapture;
    d->selstyle = SEL_NONE;
    d->selenum = NULL;
    d->selsrc.clear();
    for (snd_mixer_elem_t *e : elems)
        if (!d->selenum && snd_mixer_selem_is_enum_capture(e))
            d->selenum = e;
    d->mux = NULL;
    d->pathsw = NULL;
    if (!d->selenum)
        find_mux(d, elems);
    if (!d->selenum) {
        bool excl = true;
        for (snd_mixer_elem_t *e : elems)
            if (e != g && e != d->pathsw && !isboost(e) && snd_mixer_selem_has_capture_switch(e)) {
                d->selsrc.push_back(e);
                excl = excl && snd_mixer_selem_has_capture_switch_exclusive(e);
            }
        if (!d->selsrc.empty())
            d->selstyle = excl ? SEL_XSWITCH : SEL_SWITCH;
    }
    if (d->selsrc.empty())
        d->mux = d->pathsw = NULL;
    if (!d->selenum && d->selsrc.empty())
        for (snd_mixer_elem_t *e : elems) {
            const char *n = snd_mixer_selem_get_name(e);
            if (!d->selenum && snd_mixer_selem_is_enumerated(e) &&
                (strstr(n, "Input Source") || strstr(n, "Capture Source")))
                d->selenum = e;
        }
    if (d->selenum)
        d->selstyle = snd_mixer_selem_get_enum_items(d->selenum) > 0 ? SEL_ENUM : SEL_NONE;
}

// Sources picked by the enum's items: each with the capture volume of its
// own name where the card has one, else the global one.
static void enum_sources(const mixdev *d, const std::vector<snd_mixer_elem_t *> &elems,
                         layout &lay)
{
    snd_mixer_elem_t *g = d->gcapture;
    int n = snd_mixer_selem_get_enum_items(d->selenum);
    for (int i = 0; i < n; i++) {
        char item[MIXER_LONG_NAME_CHARS] = "";
        snd_mixer_selem_get_enum_item_name(d->selenum, (unsigned)i, sizeof item - 1, item);
        snd_mixer_elem_t *own = NULL;
        for (snd_mixer_elem_t *e : elems)
            if (!own && e != g && !isboost(e) && snd_mixer_selem_has_capture_volume(e) &&
                snd_mixer_selem_get_index(e) == 0 &&
                strcmp(snd_mixer_selem_get_name(e), item) == 0)
                own = e;
        if (own)
            lay.recelems.push_back(own);
        lay.srcvol.push_back(own ? own : lay.gvol);
        lay.rec.sources.push_back(newline(item, comptype(item), channels(own ? own : g, true), 0));
    }
}

// Sources that are elements: the capture switches, or with no selector
// the capture volumes that are not shared with playback.
static void elem_sources(const mixdev *d, const std::vector<snd_mixer_elem_t *> &elems,
                         layout &lay)
{
    snd_mixer_elem_t *g = d->gcapture;
    std::vector<snd_mixer_elem_t *> srcs = d->selsrc;
    if (d->selstyle == SEL_NONE)
        for (snd_mixer_elem_t *e : elems)
            if (e != g && !isboost(e) && snd_mixer_selem_has_capture_volume(e) &&
                !snd_mixer_selem_has_common_volume(e))
                srcs.push_back(e);
    for (snd_mixer_elem_t *e : srcs) {
        char name[MIXER_LONG_NAME_CHARS];
        elemname(e, name, sizeof name);
        lay.recelems.push_back(e);
        lay.srcvol.push_back(snd_mixer_selem_has_capture_volume(e) ? e : lay.gvol);
        lay.rec.sources.push_back(newline(name, comptype(name), channels(e, true), 0));
    }
}

// The recording side: the global capture element, the way the card picks
// its source, and destination 1's sources with their volumes.
static void recording_side(mixdev *d, const std::vector<snd_mixer_elem_t *> &elems, layout &lay)
{
    d->gcapture = find_gcapture(elems);
    snd_mixer_elem_t *g = d->gcapture;
    lay.gvol = g && snd_mixer_selem_has_capture_volume(g) ? g : NULL;
    find_selector(d, elems);
    lay.rec = newline("Recording Control", MIXERLINE_COMPONENTTYPE_DST_WAVEIN, channels(g, true), 2);
    if (d->selstyle == SEL_ENUM)
        enum_sources(d, elems, lay);
    else
        elem_sources(d, elems, lay);
}

// The playback side: the master element, then every element the
// recording side doesn't hold as a source of destination 0. Runs after
// the recording side, whose elements it leaves out.
static void playback_side(const mixdev *d, const std::vector<snd_mixer_elem_t *> &elems, layout &lay)
{
    for (snd_mixer_elem_t *e : elems)
        if (!lay.master && strcmp(snd_mixer_selem_get_name(e), "Master") == 0 && hasplayback(e))
            lay.master = e;
    for (snd_mixer_elem_t *e : elems)
        if (!lay.master && hasplayback(e) && !isboost(e))
            lay.master = e;

    lay.play = newline("Master Volume", MIXERLINE_COMPONENTTYPE_DST_SPEAKERS,
                       channels(lay.master, false), 1);
    for (snd_mixer_elem_t *e : elems) {
        if (e == lay.master || e == d->gcapture || e == d->selenum)
            continue;
        if (hasplayback(e) || !contains(lay.recelems, e)) {
            char name[MIXER_LONG_NAME_CHARS];
            elemname(e, name, sizeof name);
            lay.playelems.push_back(e);
            lay.play.sources.push_back(newline(name, comptype(name), channels(e, false), 0));
        }
    }
}

// Controls get their IDs in the order the lines are walked; a destination
// with nothing to show is left out, and lines are numbered by their place.
static void number(mixdev *d, const layout &lay)
{
    d->dests.clear();
    d->ctls.clear();
    if (lay.master || !lay.play.sources.empty()) {
        d->dests.push_back(lay.play);
        mixline &l = d->dests.back();
        if (lay.master) {
            char name[MIXER_LONG_NAME_CHARS];
            elemname(lay.master, name, sizeof name);
            if (snd_mixer_selem_has_playback_volume(lay.master))
                addctl(d, &l, K_PVOL, lay.master, name, " Volume");
            if (snd_mixer_selem_has_playback_switch(lay.master))
                addctl(d, &l, K_PMUTE, lay.master, name, " Mute");
        }
        for (size_t s = 0; s < l.sources.size(); s++)
            addelemctls(d, &l.sources[s], lay.playelems[s]);
    }
    if (d->selstyle != SEL_NONE || !lay.rec.sources.empty()) {
        d->dests.push_back(lay.rec);
        mixline &l = d->dests.back();
        if (d->selstyle != SEL_NONE)
            addctl(d, &l, K_SELECT, NULL, "Recording Source", "", (DWORD)l.sources.size());
        if (lay.gvol)
            addctl(d, &l, K_CVOL, lay.gvol, "Recording Volume", "");
        for (size_t s = 0; s < l.sources.size(); s++)
            if (lay.srcvol[s])
                addctl(d, &l.sources[s], K_CVOL, lay.srcvol[s], l.sources[s].name, " Volume");
    }
    for (size_t i = 0; i < d->dests.size(); i++) {
        d->dests[i].id = 0xFFFF0000u | (DWORD)i;
        for (size_t s = 0; s < d->dests[i].sources.size(); s++)
            d->dests[i].sources[s].id = ((DWORD)i << 16) | (DWORD)s;
    }
}

// Lays the card's elements out as destinations, sources and controls.
static void build(mixdev *d)
{
    std::vector<snd_mixer_elem_t *> elems = simple_elems(d->mix);
    layout lay;
    recording_side(d, elems, lay);
    playback_side(d, elems, lay);
    number(d, lay);
}

static void cardname(mixdev *d)
{
    snd_hctl_t *hctl = NULL;
    snd_ctl_card_info_t *info;
    snd_ctl_card_info_alloca(&info);
    // "ALSA <name>", cut to the record's room.
    std::string fallback = std::string("ALSA ") + ctlname;
    copyname(d->pname, sizeof d->pname, fallback.c_str());
    if (snd_mixer_get_hctl(d->mix, ctlname, &hctl) == 0 &&
        snd_ctl_card_info(snd_hctl_ctl(hctl), info) == 0 && snd_ctl_card_info_get_name(info)[0])
        copyname(d->pname, sizeof d->pname, snd_ctl_card_info_get_name(info));
}

MMRESULT mixerOpen(HMIXER *phmx, UINT uMxId, DWORD_PTR dwCallback, DWORD_PTR dwInstance,
                   DWORD fdwOpen)
{
    clear_reason();
    (void)dwCallback;
    (void)dwInstance;
    if (phmx == NULL)
        return MMSYSERR_INVALPARAM;
    *phmx = NULL;
    if (fdwOpen != 0)
        return MMSYSERR_INVALFLAG;
    if (uMxId != 0)
        return MMSYSERR_BADDEVICEID;
    snd_lib_error_set_handler(keep_alsa);

    snd_mixer_t *mix = NULL;
    int err = snd_mixer_open(&mix, 0);
    if (err < 0) {
        keep_reason(err);
        return MMSYSERR_NOMEM;
    }
    // The attach tells whether there is a card: a load after a failed
    // attach still succeeds, with no elements.
    err = snd_mixer_attach(mix, ctlname);
    if (err < 0) {
        keep_reason(err);
        snd_mixer_close(mix);
        return MMSYSERR_BADDEVICEID;
    }
    err = snd_mixer_selem_register(mix, NULL, NULL);
    if (err >= 0)
        err = snd_mixer_load(mix);
    if (err < 0) {
        keep_reason(err);
        snd_mixer_close(mix);
        return MMSYSERR_ERROR;
    }
    mixdev *d = new mixdev();
    d->mix = mix;
    cardname(d);
    build(d);
    d->next = opendevs;
    opendevs = d;
    *phmx = d;
    return MMSYSERR_NOERROR;
}

MMRESULT mixerGetDevCapsA(HMIXER hmx, MIXERCAPSA *pmxcaps, UINT cbmxcaps)
{
    clear_reason();
    mixdev *d = lookup(hmx);
    if (d == NULL)
        return MMSYSERR_INVALHANDLE;
    if (pmxcaps == NULL)
        return MMSYSERR_INVALPARAM;
    MIXERCAPSA caps = {};
    caps.vDriverVersion = 0x0100;
    copyname(caps.szPname, sizeof caps.szPname, d->pname);
    caps.cDestinations = (DWORD)d->dests.size();
    memcpy(pmxcaps, &caps, cbmxcaps < sizeof caps ? cbmxcaps : sizeof caps);
    return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineInfoA(HMIXER hmx, MIXERLINEA *pmxl, DWORD fdwInfo)
{
    clear_reason();
    mixdev *d = lookup(hmx);
    if (d == NULL)
        return MMSYSERR_INVALHANDLE;
    if (pmxl == NULL)
        return MMSYSERR_INVALPARAM;
    if (fdwInfo != MIXER_GETLINEINFOF_DESTINATION && fdwInfo != MIXER_GETLINEINFOF_SOURCE)
        return MMSYSERR_INVALFLAG;
    if (pmxl->dwDestination >= d->dests.size())
        return MIXERR_INVALLINE;
    const mixline &dst = d->dests[pmxl->dwDestination];
    const mixline *l = &dst;
    bool source = fdwInfo == MIXER_GETLINEINFOF_SOURCE;
    if (source) {
        if (pmxl->dwSource >= dst.sources.size())
            return MIXERR_INVALLINE;
        l = &dst.sources[pmxl->dwSource];
    }
    pmxl->dwLineID = l->id;
    pmxl->fdwLine = MIXERLINE_LINEF_ACTIVE | (source ? (DWORD)MIXERLINE_LINEF_SOURCE : 0u);
    pmxl->dwUser = 0;
    pmxl->dwComponentType = l->comptype;
    pmxl->cChannels = l->channels;
    pmxl->cConnections = source ? 0 : (DWORD)dst.sources.size();
    pmxl->cControls = (DWORD)l->ctls.size();
    copyname(pmxl->szShortName, sizeof pmxl->szShortName, l->name);
    copyname(pmxl->szName, sizeof pmxl->szName, l->name);
    memset(&pmxl->Target, 0, sizeof pmxl->Target);
    pmxl->Target.dwType = l->target;
    pmxl->Target.vDriverVersion = 0x0100;
    copyname(pmxl->Target.szPname, sizeof pmxl->Target.szPname, d->pname);
    return MMSYSERR_NOERROR;
}

static const mixline *findline(const mixdev *d, DWORD id)
{
    for (const mixline &dst : d->dests) {
        if (dst.id == id)
            return &dst;
        for (const mixline &src : dst.sources)
            if (src.id == id)
                return &src;
    }
    return NULL;
}

MMRESULT mixerGetLineControlsA(HMIXER hmx, MIXERLINECONTROLSA *pmxlc, DWORD fdwControls)
{
    clear_reason();
    mixdev *d = lookup(hmx);
    if (d == NULL)
        return MMSYSERR_INVALHANDLE;
    if (pmxlc == NULL)
        return MMSYSERR_INVALPARAM;
    if (fdwControls != MIXER_GETLINECONTROLSF_ALL)
        return MMSYSERR_INVALFLAG;
    const mixline *l = findline(d, pmxlc->dwLineID);
    if (l == NULL)
        return MIXERR_INVALLINE;
    if (pmxlc->cControls > l->ctls.size())
        return MMSYSERR_INVALPARAM;
    if (pmxlc->cControls > 0 && (pmxlc->pamxctrl == NULL || pmxlc->cbmxctrl < CONTROL_SIZE))
        return MMSYSERR_INVALPARAM;
    char *out = (char *)pmxlc->pamxctrl;
    for (DWORD k = 0; k < pmxlc->cControls; k++) {
        const mixctl &c = d->ctls[(size_t)l->ctls[k]];
        MIXERCONTROLA rec = {};
        rec.cbStruct = CONTROL_SIZE;
        rec.dwControlID = c.id;
        rec.dwControlType = c.type;
        rec.fdwControl = c.fdw;
        rec.cMultipleItems = c.items;
        copyname(rec.szShortName, sizeof rec.szShortName, c.name);
        copyname(rec.szName, sizeof rec.szName, c.name);
        if (c.kind == K_PVOL || c.kind == K_CVOL) {
            long min = 0, max = 0;
            if (c.kind == K_PVOL)
                snd_mixer_selem_get_playback_volume_range(c.elem, &min, &max);
            else
                snd_mixer_selem_get_capture_volume_range(c.elem, &min, &max);
            rec.Bounds.dwMaximum = MIXER_VOLUME_MAX;
            rec.Metrics.cSteps = (DWORD)(max - min);
        } else if (c.kind == K_ENUM || c.kind == K_SELECT) {
            rec.Bounds.dwMaximum = c.items ? c.items - 1 : 0;
            rec.Metrics.cSteps = c.items;
        } else {
            rec.Bounds.dwMaximum = 1;
        }
        memcpy(out + (size_t)k * pmxlc->cbmxctrl, &rec, sizeof rec);
    }
    return MMSYSERR_NOERROR;
}

// ALSA's setters ignore a value outside the range and still succeed, so
// the value is scaled onto the range here. The program's level is an int
// passed as its bits: one with the top bit set was negative, and a level
// written below zero by mistake must not give the card its full gain.
static long scale(DWORD v, long min, long max)
{
    if (v & 0x80000000u)
        return min;
    if (v > MIXER_VOLUME_MAX)
        v = MIXER_VOLUME_MAX;
    return min + (long)(((long long)v * (max - min) + MIXER_VOLUME_MAX / 2) / MIXER_VOLUME_MAX);
}

static int setenum(snd_mixer_elem_t *e, unsigned item)
{
    int err = 0;
    for (int ch = 0; ch <= SND_MIXER_SCHN_LAST && err >= 0; ch++) {
        if (!snd_mixer_selem_has_playback_channel(e, (snd_mixer_selem_channel_id_t)ch))
            break;
        err = snd_mixer_selem_set_enum_item(e, (snd_mixer_selem_channel_id_t)ch, item);
    }
    return err;
}

// The selector's item for the source src: the item named as the source
// ("Line") or starting with its name and a blank ("Line In"). A source the
// selector has no item for can't be recorded behind it: -ENOENT, so that
// the set-up says it failed rather than leave the old input selected.
static int setmux(snd_mixer_elem_t *mux, snd_mixer_elem_t *src)
{
    const char *name = snd_mixer_selem_get_name(src);
    size_t len = strlen(name);
    int n = snd_mixer_selem_get_enum_items(mux);
    for (int i = 0; i < n; i++) {
        char item[MIXER_LONG_NAME_CHARS] = "";
        snd_mixer_selem_get_enum_item_name(mux, (unsigned)i, sizeof item - 1, item);
        if (strncmp(item, name, len) == 0 && (item[len] == '\0' || item[len] == ' '))
            return setenum(mux, (unsigned)i);
    }
    return -ENOENT;
}

static int setselect(mixdev *d, const DWORD *on, DWORD n)
{
    DWORD pick = 0;
    for (DWORD i = 0; i < n; i++)
        if (on[i])
            pick = i;
    int err = 0;
    switch (d->selstyle) {
    case SEL_ENUM:
        err = setenum(d->selenum, pick);
        break;
    case SEL_XSWITCH:
        // Switching one on switches the others off on the card, but
        // alsa-lib's copy of the others' switches is only brought up to
        // date by events; one still shown as on would not be written at
        // all. Off first makes the write of on certain.
        err = snd_mixer_selem_set_capture_switch_all(d->selsrc[pick], 0);
        if (err >= 0)
            err = snd_mixer_selem_set_capture_switch_all(d->selsrc[pick], 1);
        break;
    case SEL_SWITCH:
        for (DWORD i = 0; i < n && err >= 0; i++)
            err = snd_mixer_selem_set_capture_switch_all(d->selsrc[i], on[i] ? 1 : 0);
        break;
    }
    if (err >= 0 && d->mux && (d->selstyle == SEL_XSWITCH || d->selstyle == SEL_SWITCH))
        err = setmux(d->mux, d->selsrc[pick]);
    // A chosen source records nothing while the card's capture is off.
    if (err >= 0 && d->gcapture && snd_mixer_selem_has_capture_switch(d->gcapture))
        err = snd_mixer_selem_set_capture_switch_all(d->gcapture, 1);
    if (err >= 0 && d->pathsw)
        err = snd_mixer_selem_set_capture_switch_all(d->pathsw, 1);
    return err;
}

MMRESULT mixerSetControlDetails(HMIXER hmx, MIXERCONTROLDETAILS *pmxcd, DWORD fdwDetails)
{
    clear_reason();
    mixdev *d = lookup(hmx);
    if (d == NULL)
        return MMSYSERR_INVALHANDLE;
    if (pmxcd == NULL)
        return MMSYSERR_INVALPARAM;
    if (fdwDetails != MIXER_SETCONTROLDETAILSF_VALUE)
        return MMSYSERR_INVALFLAG;
    if (pmxcd->dwControlID == 0 || pmxcd->dwControlID > d->ctls.size())
        return MIXERR_INVALCONTROL;
    const mixctl &c = d->ctls[pmxcd->dwControlID - 1];
    if (pmxcd->cChannels != 1 || pmxcd->cbDetails < 4 || pmxcd->paDetails == NULL)
        return MMSYSERR_INVALPARAM;
    bool list = c.kind == K_ENUM || c.kind == K_SELECT;
    if (pmxcd->cMultipleItems != (list ? c.items : 0))
        return MMSYSERR_INVALPARAM;

    std::vector<DWORD> v(list ? c.items : 1);
    for (size_t i = 0; i < v.size(); i++)
        memcpy(&v[i], (const char *)pmxcd->paDetails + i * pmxcd->cbDetails, 4);
    if (list && c.type != MIXERCONTROL_CONTROLTYPE_MIXER) {
        int picked = 0;
        for (DWORD x : v)
            picked += x != 0;
        if (picked != 1)
            return MIXERR_INVALVALUE;
    }

    int err = 0;
    long min = 0, max = 0;
    switch (c.kind) {
    case K_PVOL:
        snd_mixer_selem_get_playback_volume_range(c.elem, &min, &max);
        err = snd_mixer_selem_set_playback_volume_all(c.elem, scale(v[0], min, max));
        break;
    case K_CVOL:
        snd_mixer_selem_get_capture_volume_range(c.elem, &min, &max);
        err = snd_mixer_selem_set_capture_volume_all(c.elem, scale(v[0], min, max));
        break;
    case K_PMUTE:
        err = snd_mixer_selem_set_playback_switch_all(c.elem, v[0] ? 0 : 1);
        break;
    case K_PSWITCH:
        err = snd_mixer_selem_set_playback_switch_all(c.elem, v[0] ? 1 : 0);
        break;
    case K_CSWITCH:
        err = snd_mixer_selem_set_capture_switch_all(c.elem, v[0] ? 1 : 0);
        break;
    case K_ENUM:
        for (size_t i = 0; i < v.size(); i++)
            if (v[i])
                err = setenum(c.elem, (unsigned)i);
        break;
    case K_SELECT:
        err = setselect(d, v.data(), c.items);
        break;
    }
    if (err < 0) {
        keep_reason(err);
        return MMSYSERR_ERROR;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT mixerGetVolumeForDb(HMIXER hmx, DWORD dwControlID, long mdb, DWORD *value)
{
    clear_reason();
    mixdev *d = lookup(hmx);
    if (d == NULL)
        return MMSYSERR_INVALHANDLE;
    if (value == NULL)
        return MMSYSERR_INVALPARAM;
    if (dwControlID == 0 || dwControlID > d->ctls.size())
        return MIXERR_INVALCONTROL;
    const mixctl &c = d->ctls[dwControlID - 1];
    long min = 0, max = 0, raw = 0;
    int err;
    if (c.kind == K_CVOL) {
        snd_mixer_selem_get_capture_volume_range(c.elem, &min, &max);
        err = snd_mixer_selem_ask_capture_dB_vol(c.elem, mdb, -1, &raw);
    } else if (c.kind == K_PVOL) {
        snd_mixer_selem_get_playback_volume_range(c.elem, &min, &max);
        err = snd_mixer_selem_ask_playback_dB_vol(c.elem, mdb, -1, &raw);
    } else {
        return MIXERR_INVALCONTROL;
    }
    if (err < 0) {
        keep_reason(err);
        return MMSYSERR_ERROR;
    }
    raw = raw < min ? min : raw > max ? max : raw;
    // The inverse of scale(): the value that scale() takes back to raw.
    *value = max > min ? (DWORD)(((long long)(raw - min) * MIXER_VOLUME_MAX + (max - min) / 2) /
                                 (max - min))
                       : 0;
    return MMSYSERR_NOERROR;
}

MMRESULT mixerClose(HMIXER hmx)
{
    for (mixdev **p = &opendevs; *p; p = &(*p)->next) {
        if (*p == hmx) {
            mixdev *d = *p;
            *p = d->next;
            snd_mixer_close(d->mix);
            delete d;
            return MMSYSERR_NOERROR;
        }
    }
    return MMSYSERR_INVALHANDLE;
}
