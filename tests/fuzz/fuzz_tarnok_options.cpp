// tarnok's command line on any arguments: no crash, the same answer twice
// (no state kept between calls), and options it lets through are ones a
// calibration (or a check of the levels, a circuits file's calibration, or
// the zero step) can run with.
#include <cmath>
#include <cstring>

#include "alsaname.h"
#include "fuzzargs.h"
#include "options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words = fuzz_words("tarnok", data, size);
    std::vector<std::string> copy = words;
    std::vector<char *> argv = fuzz_argv(words);

    tarnok_options a, b;
    char erra[256] = "", errb[256] = "";
    int ra = parse_options((int)words.size(), argv.data(), &a, erra, sizeof erra);
    std::vector<char *> argv2 = fuzz_argv(words);
    int rb = parse_options((int)words.size(), argv2.data(), &b, errb, sizeof errb);

    if (ra != rb || strcmp(erra, errb) != 0)
        fuzz_fail("two calls disagree", copy);
    if (ra == OPTS_BAD && erra[0] == '\0')
        fuzz_fail("refused without a reason", copy);
    if (ra == OPTS_RUN && a.zero) {
        // The zero step: no current flowing, so no load, check or input named.
        if (a.check || a.volts != 0 || a.watts != 0 || a.amps != 0 || a.circuit != nullptr ||
            a.voltage != nullptr || (a.circuits != nullptr && a.circuits[0] == '\0'))
            fuzz_fail("a zero step with a load, a check or an input", copy);
    } else if (ra == OPTS_RUN && a.check) {
        if (a.volts != 0 || a.watts != 0 || a.amps != 0 || a.dry_run || a.seconds < 0 ||
            a.seconds > 86400)
            fuzz_fail("a check with a load or a duration out of range", copy);
    } else if (ra == OPTS_RUN && a.voltage != nullptr) {
        // A voltage of a circuits file: the mains voltage alone.
        if (a.circuits == nullptr || a.circuits[0] == '\0' || a.voltage[0] == '\0' ||
            a.circuit != nullptr || !(a.volts > 0) || !std::isfinite(a.volts) || a.watts != 0 ||
            a.amps != 0)
            fuzz_fail("a voltage calibration that can't run", copy);
    } else if (ra == OPTS_RUN) {
        bool one = (a.watts > 0) != (a.amps > 0);
        if (!(a.volts > 0) || !std::isfinite(a.volts) || !one || a.blocks < 1 ||
            a.blocks > 1000 || a.file == nullptr || a.file[0] == '\0')
            fuzz_fail("options a calibration can't run with", copy);
        if (!std::isfinite(a.watts) || !std::isfinite(a.amps))
            fuzz_fail("a load that is not a number", copy);
    }
    if (ra == OPTS_RUN && a.circuits != nullptr &&
        (a.circuits[0] == '\0' || (a.circuit != nullptr && a.circuit[0] == '\0') ||
         (!a.check && !a.zero && (a.circuit == nullptr) == (a.voltage == nullptr)) ||
         (a.check && (a.circuit != nullptr || a.voltage != nullptr)) || a.manual || a.rev ||
         a.mixer != nullptr))
        fuzz_fail("a circuits file's options that don't go together", copy);
    if (ra == OPTS_RUN && (!alsa_name_ok(a.device) || (a.mixer && !alsa_name_ok(a.mixer))))
        fuzz_fail("an ALSA name with blanks or out of length", copy);
    return 0;
}
