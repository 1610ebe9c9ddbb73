#include "circuitset.h"

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include <alsa/asoundlib.h>
#include <cmath>

#include "reading.h"
#include "sampleunit.h"
#include "stream.h"

cm_conf calibration_meter(const calfields &cal)
{
    cm_conf mc;
    mc.rate = STREAM_RATE;
    mc.channels = 2;
    cm_voltage v;
    v.channel = 0;
    // The file's factors are per 16-bit count; the meter's per unit of
    // full scale.
    v.factor = per_full_scale(cal.vfact);
    mc.voltages = {v};
    cm_input i;
    i.channel = 1;
    i.voltage = 0;
    i.factor = per_full_scale(cal.curfact);
    i.delay = reduce_shift(cal.pshift, 2205);
    mc.circuits = {{i}};
    mc.mains = {false};
    return mc;
}

cm_conf circuits_meter(const circuits_conf &cc, unsigned rate, int channels)
{
    cm_conf mc;
    mc.rate = rate;
    mc.channels = channels;
    mc.mains_hz = cc.mains_hz;
    for (const circ_voltage &v : cc.voltages) {
        cm_voltage x;
        x.channel = v.from >= 0 ? -1 : v.channel;
        x.factor = v.factor;
        x.from = v.from;
        x.shift = v.shift;
        mc.voltages.push_back(x);
    }
    for (const circ_circuit &c : cc.circuits) {
        std::vector<cm_input> ins;
        for (const circ_input &in : c.inputs) {
            cm_input x;
            x.channel = in.channel;
            x.voltage = in.voltage;
            x.factor = in.factor;
            double d = phase_to_samples(cc.voltages[(size_t)in.voltage].phase + in.phase, rate,
                                        cc.mains_hz);
            x.delay = std::round(d * 100) / 100;
            x.pickup = in.pickup;
            x.pickup_q = in.pickup_q;
            x.start = starting_current(c.start, in.noise, in.factor, c.rating);
            ins.push_back(x);
        }
        mc.circuits.push_back(ins);
        mc.mains.push_back(c.mains);
    }
    return mc;
}

int load_circuits(const std::string &path, circuits_conf *cc, std::string *err)
{
    if (read_circuits(path, 0, cc, err) != 0)
        return -1;
    // What the meter holds (inputs of a row, delays in its ring) at the
    // highest rate a card may run at.
    for (unsigned rate : {44100u, 48000u, 96000u}) {
        circmeter *m = new circmeter;
        std::string why;
        int r = cm_init(m, circuits_meter(*cc, rate, cc->max_channel + 1), &why);
        delete m;
        if (r != 0) {
            *err = path + ": " + why;
            return -1;
        }
    }
    return 0;
}

std::string mains_row_name(const circuits_conf &cc)
{
    auto taken = [&](const std::string &n) {
        // Without regard to case: on a FAT card Mains.csv is mains.csv.
        for (const circ_circuit &c : cc.circuits)
            if (strcasecmp(c.name.c_str(), n.c_str()) == 0)
                return true;
        return false;
    };
    if (!taken("mains"))
        return "mains";
    std::string n = "mains_sum";
    for (int k = 2; taken(n); k++)
        n = "mains_sum" + std::to_string(k);
    return n;
}

namespace {

// A voltage's place among the measured ones: its own, or that of the one
// it is derived from.
int measured_index(const circuits_conf &cc, int v)
{
    int src = cc.voltages[(size_t)v].from >= 0 ? cc.voltages[(size_t)v].from : v;
    int k = 0;
    for (int j = 0; j < src; j++)
        k += cc.voltages[(size_t)j].from < 0;
    return k;
}

}  // namespace

std::vector<logvoltage> measured_voltages(const circuits_conf &cc)
{
    std::vector<logvoltage> out;
    for (const circ_voltage &v : cc.voltages)
        if (v.from < 0) {
            logvoltage x;
            x.name = v.name;
            x.channel = v.channel;
            x.factor = v.factor;
            out.push_back(x);
        }
    return out;
}

int make_folder(const std::string &dir, std::string *err)
{
    // Each missing level in turn, as mkdir -p.
    for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
        std::string part = dir.substr(0, at);
        if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            *err = "cannot make the data folder " + part + ": " + strerror(errno);
            return -1;
        }
        if (at == std::string::npos)
            break;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *err = "the data folder " + dir + " is no folder";
        return -1;
    }
    return 0;
}

std::vector<logcircuit> circuit_rows(const circuits_conf &cc, const std::string &dir,
                                     const std::string &prefix)
{
    std::vector<logcircuit> rows;
    bool mains = false;
    std::string d = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    for (const circ_circuit &c : cc.circuits) {
        rows.push_back({c.name, d + c.name + ".csv", prefix + "/" + c.name, false,
                        measured_index(cc, c.inputs[0].voltage)});
        mains = mains || c.mains;
    }
    if (mains) {
        std::string n = mains_row_name(cc);
        rows.push_back({n, d + n + ".csv", prefix + "/" + n, true, -1});
    }
    return rows;
}

int card_channels(const std::string &device, unsigned *min, unsigned *max, std::string *err)
{
    snd_pcm_t *pcm = nullptr;
    int r = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (r < 0) {
        *err = device + ": " + snd_strerror(r);
        return -1;
    }
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    r = snd_pcm_hw_params_any(pcm, hw);
    if (r >= 0)
        r = snd_pcm_hw_params_get_channels_min(hw, min);
    if (r >= 0)
        r = snd_pcm_hw_params_get_channels_max(hw, max);
    if (r < 0)
        *err = device + ": " + snd_strerror(r);
    snd_pcm_close(pcm);
    return r < 0 ? -1 : 0;
}
