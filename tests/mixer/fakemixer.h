// A scripted mixer in place of the mixer layer: the program's discovery,
// set-up and listing code run over a table of lines and controls, with
// failures where a case asks for them, and every call is recorded.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "mixapi.h"

struct FakeCtl {
    DWORD id;
    std::string name;
    DWORD type = MIXERCONTROL_CONTROLTYPE_VOLUME;
};

struct FakeLine {
    std::string name;
    std::vector<FakeCtl> ctls;
    MMRESULT infoerr = 0;   // the line query fails with this
    MMRESULT ctlerr = 0;    // the control list query fails with this
    DWORD id = 0;           // 0: made up from the line's place
    DWORD type = 0;
};

struct FakeDest {
    FakeLine line;
    std::vector<FakeLine> sources;
};

struct FakeMixer {
    MMRESULT openerr = 0;
    MMRESULT capserr = 0;
    std::string pname = "Scripted Mixer";
    std::vector<FakeDest> dests;
    std::map<DWORD, MMRESULT> seterr;   // control ID -> error of its setting
    std::string reason;                 // ALSA's reason given for a failed open or setting
};

struct FakeSet {
    DWORD id;
    DWORD items;
    std::vector<DWORD> values;
};

struct FakeLog {
    int opens = 0;
    int closes = 0;
    int misuse = 0;                  // calls on a handle that isn't open, bad sizes
    std::vector<DWORD> ctlqueries;   // line IDs whose controls were asked for
    DWORD mostasked = 0;             // most control records asked for at once
    std::vector<FakeSet> sets;
};

// Loads a mixer for the next open and clears the log.
void fake_load(const FakeMixer &m);
const FakeLog &fake_log();
