// A virtual sound card for one test case: an ALSA configuration whose
// "default" capture device is the synthetic probe plug-in.
#pragma once

#include <string>

// A self-contained configuration: the probe on pcm "default" (or the
// pcm named) with the given fields (channel compounds, click_ms, dead_ms, ...).
inline std::string probecard(const std::string &fields, const std::string &pcm = "default")
{
    return std::string("pcm_type.probe { lib \"") + PROBE_LIB + "\" }\n"
           "pcm." + pcm + " {\n  type probe\n  " + fields + "\n}\n";
}

// Left carries the frame number's low 16 bits, right its high bits: every
// sample tells which frame of the stream it is.
inline std::string timecode(const std::string &more = "", const std::string &pcm = "default")
{
    return probecard("left { counter 1 } right { counter 65536 } " + more, pcm);
}
