// Test sound cards: mixer layouts for the virtual mixer plug-in, each
// written as a self-contained ALSA configuration that a program is pointed
// at with ALSA_CONFIG_PATH, and the state file the plug-in writes back.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string.h>

// AC97-style: a "Capture Source" enum, which alsa-lib splits into
// exclusive capture switches (Mic, CD, Video, Aux, Line, Mix, Mix Mono,
// Phone), and one global "Capture" volume.
const char kAC97[] = R"card(
    { name "Master Playback Switch" type boolean value 1 }
    { name "Master Playback Volume" count 2 min 0 max 31 value 20 }
    { name "Headphone Playback Switch" type boolean value 1 }
    { name "Headphone Playback Volume" count 2 min 0 max 31 value 20 }
    { name "PCM Playback Switch" type boolean value 1 }
    { name "PCM Playback Volume" count 2 min 0 max 31 value 23 }
    { name "Line Playback Switch" type boolean value 0 }
    { name "Line Playback Volume" count 2 min 0 max 31 value 0 }
    { name "CD Playback Switch" type boolean value 0 }
    { name "CD Playback Volume" count 2 min 0 max 31 value 0 }
    { name "Mic Playback Switch" type boolean value 0 }
    { name "Mic Playback Volume" min 0 max 31 value 0 }
    { name "Mic Boost (+20dB)" type boolean value 0 }
    { name "Capture Source" type enumerated count 2
      items [ "Mic" "CD" "Video" "Aux" "Line" "Mix" "Mix Mono" "Phone" ] value 0 }
    { name "Capture Switch" type boolean value 0 }
    { name "Capture Volume" count 2 min 0 max 15 value 0 }
)card";

// HDA-style: an "Input Source" enum, one global capture volume, boosts.
const char kHDA[] = R"card(
    { name "Master Playback Volume" min 0 max 87 value 60 }
    { name "Master Playback Switch" type boolean value 1 }
    { name "Headphone Playback Volume" count 2 min 0 max 87 value 60 }
    { name "Headphone Playback Switch" type boolean count 2 value 1 }
    { name "PCM Playback Volume" count 2 min 0 max 255 value 255 }
    { name "Front Mic Playback Volume" count 2 min 0 max 31 value 0 }
    { name "Front Mic Playback Switch" type boolean count 2 value 0 }
    { name "Front Mic Boost Volume" count 2 min 0 max 3 value 0 }
    { name "Line Playback Volume" count 2 min 0 max 31 value 0 }
    { name "Line Playback Switch" type boolean count 2 value 0 }
    { name "Line Boost Volume" count 2 min 0 max 3 value 0 }
    { name "Rear Mic Boost Volume" count 2 min 0 max 3 value 0 }
    { name "Capture Volume" count 2 min 0 max 63 value 39 }
    { name "Capture Switch" type boolean count 2 value 0 }
    { name "Input Source" type enumerated items [ "Rear Mic" "Front Mic" "Line" "CD" ] value 0 }
)card";

// A card that selects by independent capture switches, each input with a
// capture volume of its own.
const char kSwitches[] = R"card(
    { name "Master Playback Volume" count 2 min 0 max 63 value 40 }
    { name "Master Playback Switch" type boolean count 2 value 1 }
    { name "Mic Capture Volume" count 2 min 0 max 31 value 10 }
    { name "Mic Capture Switch" type boolean count 2 value 1 }
    { name "CD Capture Volume" count 2 min 0 max 31 value 10 }
    { name "CD Capture Switch" type boolean count 2 value 1 }
    { name "Line Capture Volume" count 2 min 0 max 31 value 10 }
    { name "Line Capture Switch" type boolean count 2 value 0 }
    { name "Aux Capture Volume" count 2 min 0 max 31 value 10 }
    { name "Aux Capture Switch" type boolean count 2 value 0 }
)card";

// A laptop-like card with microphones and no line input.
const char kNoLine[] = R"card(
    { name "Master Playback Volume" min 0 max 87 value 60 }
    { name "Master Playback Switch" type boolean value 1 }
    { name "Speaker Playback Volume" count 2 min 0 max 87 value 60 }
    { name "Speaker Playback Switch" type boolean count 2 value 1 }
    { name "Mic Boost Volume" count 2 min 0 max 3 value 0 }
    { name "Capture Volume" count 2 min 0 max 63 value 39 }
    { name "Capture Switch" type boolean count 2 value 1 }
    { name "Input Source" type enumerated items [ "Internal Mic" "Mic" ] value 0 }
)card";

// The same controls with every write to the one named failing.
inline std::string failing(const std::string &controls, const std::string &name)
{
    std::string s = controls;
    size_t at = s.find("name \"" + name + "\"");
    if (at != std::string::npos)
        s.insert(s.find('}', at), " fail true ");
    return s;
}

// One ALSA configuration holding only this card as "default".
inline std::string card_config(const std::string &cardname, const std::string &controls,
                               const std::string &state)
{
    return "ctl_type.vmixer { lib \"" VMIXER_LIB "\" }\n"
           "ctl.default {\n  type vmixer\n  name \"" + cardname + "\"\n  state \"" + state +
           "\"\n  controls [" + controls + "  ]\n}\n";
}

// The state file as name -> values; empty when the card was never changed.
inline std::map<std::string, std::string> read_state(const std::string &path)
{
    std::map<std::string, std::string> st;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            st[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return st;
}

// The state file a card's controls would give as they stand in its layout,
// with the changes: one entry per element ("name,index" above index 0),
// every channel at the layout's value.
inline std::map<std::string, std::string> card_state(const std::string &controls,
                                                     const std::map<std::string, std::string> &changes)
{
    std::map<std::string, std::string> st;
    size_t at = 0;
    while ((at = controls.find("name \"", at)) != std::string::npos) {
        size_t end = controls.find('"', at + 6);
        std::string name = controls.substr(at + 6, end - at - 6);
        size_t close = controls.find('}', end);
        std::string body = " " + controls.substr(end + 1, close - end - 1);
        auto field = [&](const char *key, int dflt) {
            size_t f = body.find(std::string(" ") + key + " ");
            return f == std::string::npos ? dflt : std::stoi(body.substr(f + strlen(key) + 2));
        };
        int count = field("count", 1), index = field("index", 0);
        std::string value = std::to_string(field("value", field("min", 0)));
        std::string all = value;
        for (int k = 1; k < count; k++)
            all += " " + value;
        st[index ? name + "," + std::to_string(index) : name] = all;
        at = close;
    }
    for (const auto &ch : changes)
        st[ch.first] = ch.second;
    return st;
}
