// The mixer calls both programs make, with the records they pass, kept in
// the shape of the multimedia mixer interface the programs were written
// against. Underneath is ALSA's mixer on a control device: "default"
// unless mixerSetAlsaName names another.
//
// How the card appears through these calls:
//   destination 0 "Master Volume" holds the master element's "<name> Volume"
//     and "<name> Mute" (mute = playback switch off); its sources are the
//     other playback elements and every element not reached elsewhere,
//     each with "<name> Volume", "<name> Mute" ("<name> Switch" for a
//     boost) and "<name>" for an enumerated one.
//   destination 1 "Recording Control" holds "Recording Source", a selector
//     with one item per source (item i is source i), and "Recording Volume"
//     when the card has a global capture volume ("Capture"). Its sources
//     are the items of a capture enum ("Input Source"), or else the
//     elements that carry a capture switch (a split "Capture Source"
//     included), boosts never; each has "<name> Volume": its own capture
//     volume, or else the global one. Selecting also switches the global
//     capture on.
// The master element is "Master", or else the first playback element. A
// destination with nothing to hold is left out. No line has more than six
// controls.
#pragma once

#include <stdint.h>

typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef unsigned int UINT;
typedef uintptr_t DWORD_PTR;
typedef UINT MMRESULT;
typedef UINT MMVERSION;
typedef struct mixdev *HMIXER;

// Error numbers. They are this layer's own and stay as they are; the
// values follow the interface the programs were written for.
enum {
    MMSYSERR_NOERROR = 0,
    MMSYSERR_ERROR = 1,          // ALSA refused to read or write the card
    MMSYSERR_BADDEVICEID = 2,    // no such mixer: device not 0, or no card
    MMSYSERR_INVALHANDLE = 5,    // the handle is not open
    MMSYSERR_NOMEM = 7,          // out of memory
    MMSYSERR_INVALFLAG = 10,     // a flag this layer does not offer
    MMSYSERR_INVALPARAM = 11,    // a null pointer, a size or count that doesn't fit
    MIXERR_INVALLINE = 1024,     // no such destination, source or line ID
    MIXERR_INVALCONTROL = 1025,  // no such control ID
    MIXERR_INVALVALUE = 1026,    // a selector list that picks not exactly one item
};

enum {
    MIXER_GETLINEINFOF_DESTINATION = 0,
    MIXER_GETLINEINFOF_SOURCE = 1,
    MIXER_GETLINECONTROLSF_ALL = 0,
    MIXER_SETCONTROLDETAILSF_VALUE = 0,
};

enum {
    MIXERLINE_LINEF_ACTIVE = 0x1,
    MIXERLINE_LINEF_SOURCE = 0x80000000u,
};

enum {
    MIXERLINE_COMPONENTTYPE_DST_SPEAKERS = 4,
    MIXERLINE_COMPONENTTYPE_DST_WAVEIN = 7,
    MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED = 0x1000,
    MIXERLINE_COMPONENTTYPE_SRC_DIGITAL = 0x1001,
    MIXERLINE_COMPONENTTYPE_SRC_LINE = 0x1002,
    MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE = 0x1003,
    MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER = 0x1004,
    MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC = 0x1005,
    MIXERLINE_COMPONENTTYPE_SRC_TELEPHONE = 0x1006,
    MIXERLINE_COMPONENTTYPE_SRC_PCSPEAKER = 0x1007,
    MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT = 0x1008,
    MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY = 0x1009,
    MIXERLINE_COMPONENTTYPE_SRC_ANALOG = 0x100A,
};

enum : DWORD {
    MIXERCONTROL_CONTROLTYPE_ONOFF = 0x20010001,
    MIXERCONTROL_CONTROLTYPE_MUTE = 0x20010002,
    MIXERCONTROL_CONTROLTYPE_VOLUME = 0x50030001,
    MIXERCONTROL_CONTROLTYPE_SINGLESELECT = 0x70010000,
    MIXERCONTROL_CONTROLTYPE_MUX = 0x70010001,
    MIXERCONTROL_CONTROLTYPE_MIXER = 0x71010001,
};

enum {
    MIXERCONTROL_CONTROLF_UNIFORM = 0x1,
    MIXERCONTROL_CONTROLF_MULTIPLE = 0x2,
};

// Volume controls take 0..65535 and are scaled onto the element's range;
// larger values give the top of the range, and values with the top bit
// set (a negative int) the bottom.
enum { MIXER_VOLUME_MAX = 65535 };

enum { MAXPNAMELEN = 32, MIXER_SHORT_NAME_CHARS = 16, MIXER_LONG_NAME_CHARS = 64 };

// The control records a program reads of one line. A card may show more
// through another layer, so the programs still say when a line is cut.
enum { MAXCTLS = 6 };

struct MIXERCAPSA {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    char szPname[MAXPNAMELEN];
    DWORD fdwSupport;
    DWORD cDestinations;
};

struct MIXERLINEA {
    DWORD cbStruct;
    DWORD dwDestination;
    DWORD dwSource;
    DWORD dwLineID;
    DWORD fdwLine;
    DWORD_PTR dwUser;
    DWORD dwComponentType;
    DWORD cChannels;
    DWORD cConnections;
    DWORD cControls;
    char szShortName[MIXER_SHORT_NAME_CHARS];
    char szName[MIXER_LONG_NAME_CHARS];
    struct {
        DWORD dwType;
        DWORD dwDeviceID;
        WORD wMid;
        WORD wPid;
        MMVERSION vDriverVersion;
        char szPname[MAXPNAMELEN];
    } Target;
};

struct MIXERCONTROLA {
    DWORD cbStruct;
    DWORD dwControlID;
    DWORD dwControlType;
    DWORD fdwControl;
    DWORD cMultipleItems;
    char szShortName[MIXER_SHORT_NAME_CHARS];
    char szName[MIXER_LONG_NAME_CHARS];
    struct {
        DWORD dwMinimum;
        DWORD dwMaximum;
        DWORD dwReserved[4];
    } Bounds;
    struct {
        DWORD cSteps;
        DWORD dwReserved[5];
    } Metrics;
};

struct MIXERLINECONTROLSA {
    DWORD cbStruct;
    DWORD dwLineID;
    union {
        DWORD dwControlID;
        DWORD dwControlType;
    };
    DWORD cControls;
    DWORD cbmxctrl;
    MIXERCONTROLA *pamxctrl;
};

struct MIXERCONTROLDETAILS {
    DWORD cbStruct;
    DWORD dwControlID;
    DWORD cChannels;
    DWORD cMultipleItems;
    DWORD cbDetails;
    void *paDetails;
};

// Opens mixer device 0, the ALSA control device mixerAlsaName names. Only flags 0 and no
// callback are offered.
MMRESULT mixerOpen(HMIXER *phmx, UINT uMxId, DWORD_PTR dwCallback, DWORD_PTR dwInstance,
                   DWORD fdwOpen);
// Fills at most cbmxcaps bytes of the record.
MMRESULT mixerGetDevCapsA(HMIXER hmx, MIXERCAPSA *pmxcaps, UINT cbmxcaps);
// Destination dwDestination, or with the source flag its source dwSource.
// cbStruct is not compared with the record's size here: callers write the
// size the record has on the platform they were written for.
MMRESULT mixerGetLineInfoA(HMIXER hmx, MIXERLINEA *pmxl, DWORD fdwInfo);
// Writes the first cControls controls of the line (at most the line's own
// count), each cbmxctrl bytes apart; cControls 0 writes nothing.
MMRESULT mixerGetLineControlsA(HMIXER hmx, MIXERLINECONTROLSA *pmxlc, DWORD fdwControls);
// Sets a control from cChannels 1 (one value for all channels): a volume,
// a mute or switch flag, or a list of cMultipleItems item flags.
MMRESULT mixerSetControlDetails(HMIXER hmx, MIXERCONTROLDETAILS *pmxcd, DWORD fdwDetails);
// The value (0..65535) that sets volume control dwControlID to its step at
// or below mdb hundredths of a dB; MMSYSERR_ERROR (ALSA's reason kept) for a
// control that gives no dB. Not of the interface the programs were written
// against: ALSA's own.
MMRESULT mixerGetVolumeForDb(HMIXER hmx, DWORD dwControlID, long mdb, DWORD *value);
MMRESULT mixerClose(HMIXER hmx);
// Why the last call failed in ALSA: alsa-lib's own last message during
// that call, or else the text of ALSA's error; "" when the call succeeded
// or failed for a reason of this layer's own.
const char *mixerGetAlsaReason(void);
// The ALSA control name (such as "hw:1" or "hw:Device") the next mixerOpen
// attaches to; "default" unless set. -1 (nothing changed) for an empty
// name or one of 128 bytes or more.
int mixerSetAlsaName(const char *name);
const char *mixerAlsaName(void);
