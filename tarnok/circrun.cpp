/*
 * Turns captured interleaved frames and a parsed circuits file into new calibration values or a
 * text of channel levels; it opens no device or file and prints nothing. A circuit's calibration
 * cuts the capture into blocks of ten mains cycles, analyses each current against its voltage,
 * decides which channels carry the load, calibrates those, and then builds the values and the
 * report. A voltage's calibration takes the same blocks from one measured channel. The level check
 * works on the whole capture at once and measures voltages before the currents that need their
 * frequency. Failures come back as a status with the reason in msg, and the indices inside the
 * configuration are used as they stand, so they must already be valid.
 */
#include "circrun.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "calib.h"
#include "circcal.h"
#include "zero.h"

// Compared with a current's RMS averaged over the blocks. The messages below quote it against a
// full-scale sine's RMS: 0.01 / 0.7071 is about 1.4 %, so a change here must be carried into their
// text.
static const double carries_min = 0.01;   // RMS, units of full scale: 1 %

long circ_block_frames(double rate, int mains_hz)
{
    // Ten nominal cycles, rounded to whole frames: 48000 Hz at 50 Hz mains gives 9600 frames, or
    // 200 ms. The caller sizes its capture with this same function, so dividing the capture by it
    // gives back the number of blocks asked for.
    return lround(10 * rate / mains_hz);
}

// Channels count from 0 in the code and from 1 in what the user reads.
static std::string channel_name(int ch, const char *what)
{
    char buf[96];
    snprintf(buf, sizeof buf, "channel %d (%s)", ch + 1, what);
    return buf;
}

// The voltage a current pairs with in one block: a measured channel as it
// is, a derived one as its measured channel shifted by `shift` degrees of
// the cycle found on it (-120: a third of a cycle later). *first is where
// it starts in the block: the current pairs from there.
static std::vector<double> voltage_in(const circuits_conf &conf, int vi, const circ_frames &cap,
                                      long at, long n, long *first)
{
    const circ_voltage &v = conf.voltages[(size_t)vi];
    // One step through from is followed, not a chain, so a derived voltage has to name a measured
    // one.
    const circ_voltage &m = v.from >= 0 ? conf.voltages[(size_t)v.from] : v;
    // at counts frames, and a frame holds cap.channels samples, hence the product.
    std::vector<double> x = channel_of(cap.frames + at * cap.channels, n, cap.channels, m.channel);
    *first = 0;
    if (v.from < 0)
        return x;
    // The shift is a share of the cycle found in this block, so it stays right when the mains runs
    // off its nominal frequency.
    double f = mains_freq(x.data(), n, cap.rate);
    if (f == 0)
        return x;   // no cycle to shift by: the block's check says so
    // A negative shift becomes a positive delay: -120 degrees at 48000 Hz and 50 Hz is 120 / 360 *
    // 960 = 320 samples. The result is then 320 samples shorter than the block and *first is 320.
    // A shift of +120 shortens it by as much at the far end and leaves *first at 0.
    return delayed(x.data(), n, -v.shift / 360.0 * cap.rate / f, first);
}

static std::string rms_line(const char *what, const std::string &name, double rms, double spread)
{
    char buf[256];
    // spread is a fraction: 0.002 is shown as 0.200 %.
    snprintf(buf, sizeof buf, "%s %s: RMS %.6f of full scale, spread %.3f %%\n", what,
             name.c_str(), rms, 100 * spread);
    return buf;
}

static std::string list_text(const std::vector<double> &x, bool phase)
{
    // A single value stands bare, several go in brackets with commas between them.
    if (x.size() == 1)
        return circ_number(x[0], phase);
    std::string s = "[";
    for (size_t k = 0; k < x.size(); k++)
        s += (k ? ", " : "") + circ_number(x[k], phase);
    return s + "]";
}

// Each channel's blocks against its voltage.
static std::vector<std::vector<input_block>> circuit_blocks(const circuits_conf &conf,
                                                            const circ_circuit &cc,
                                                            const circ_frames &cap, long block,
                                                            int nblocks)
{
    size_t nin = cc.inputs.size();
    std::vector<std::vector<input_block>> blocks(nin);
    // The result is indexed by input, then by block. Blocks follow each other without overlap, and
    // frames after the last whole block are not used.
    for (size_t k = 0; k < nin; k++)
        for (int b = 0; b < nblocks; b++) {
            long first;
            std::vector<double> vb = voltage_in(conf, cc.inputs[k].voltage, cap, b * block, block,
                                                &first);
            std::vector<double> ib = channel_of(cap.frames + b * block * cap.channels, block,
                                                cap.channels, cc.inputs[k].channel);
            // The current starts first samples in and runs for the voltage's length, so that
            // sample k of one meets sample k of the other. With a 9600-frame block and a voltage
            // delayed by 320, the pairs are the 9280 from frame 320 on. Using block as the length
            // here would read past both arrays.
            blocks[k].push_back(analyse_input(vb.data(), ib.data() + first, (long)vb.size(),
                                              cap.rate));
        }
    return blocks;
}

// Which channels carry the load: all of a single-phase circuit, whose
// weak current is then refused with its reason.
static int carrying(const circ_circuit &cc, const std::vector<std::vector<input_block>> &blocks,
                    int nblocks, double amps, std::vector<bool> *carries, char *msg,
                    size_t msglen)
{
    size_t nin = cc.inputs.size();
    // Set before the early return, so a circuit with one input goes on to calibrate_input however
    // weak its current is.
    carries->assign(nin, true);
    if (nin <= 1)
        return TK_OK;
    size_t ncarry = 0;
    for (size_t k = 0; k < nin; k++) {
        double irms = 0;
        for (const input_block &b : blocks[k])
            irms += b.irms;
        (*carries)[k] = nblocks > 0 && irms / nblocks >= carries_min;
        ncarry += (*carries)[k];
    }
    if (ncarry == 0) {
        snprintf(msg, msglen,
                 "none of the %zu channels of %s carries a current (RMS under 1.4 %% of a "
                 "full-scale sine's): is the load on, and its CT around the wire?",
                 nin, cc.name.c_str());
        return TK_LEVEL;
    }
    // amps is 0 when only watts were given. watts / volts is the whole load's current, and
    // calibrate_channels would give that full figure to each carrying channel: 2300 W at 230 V
    // over two wires would count as 10 A in both. A current given in amps is taken as that of each
    // wire.
    if (ncarry > 1 && amps == 0) {
        snprintf(msg, msglen,
                 "%zu channels of %s carry a current: give each wire's current with --amps "
                 "(a balanced load), or put the load on one phase at a time",
                 ncarry, cc.name.c_str());
        return TK_USAGE;
    }
    return TK_OK;
}

// A voltage as the report names it: its channel, or the channel it is
// derived from.
static std::string voltage_name(const circuits_conf &conf, const circ_voltage &vol)
{
    // The channel shown is the source's, as that is where the samples come from.
    if (vol.from >= 0)
        return vol.name + " (from channel " +
               std::to_string(conf.voltages[(size_t)vol.from].channel + 1) + ")";
    return channel_name(vol.channel, vol.name.c_str());
}

// The report's lines of one calibrated channel.
static std::string channel_lines(const input_cal &c, const std::string &vname,
                                 const std::string &iname)
{
    char buf[512];
    std::string lines = rms_line("Voltage", vname, c.vrms, c.vspread);
    lines += rms_line("Current on", iname, c.irms, c.ispread);
    // c.phase is the whole correction, the voltage's own part included, so it can differ from the
    // value listed at the report's end, where new_values has taken that part off.
    snprintf(buf, sizeof buf,
             "Delay on %s: %.2f samples (%.4f degrees), power factor %.4f before, %.4f "
             "after\n",
             iname.c_str(), c.lead, c.phase, c.pf0, c.pf);
    lines += buf;
    if (c.reversed) {
        snprintf(buf, sizeof buf,
                 "The current on %s runs against the voltage: its CT is the wrong way "
                 "round.\n",
                 iname.c_str());
        lines += buf;
    }
    return lines;
}

// Calibrates each channel that carries the load; all of them must agree
// on the CTs' direction (*reversed: -1 while none is known).
static int calibrate_channels(const circuits_conf &conf, const circ_circuit &cc,
                              const std::vector<std::vector<input_block>> &blocks, int nblocks,
                              const std::vector<bool> &carries, double rate, double volts,
                              double watts, double amps, std::vector<input_cal> *cal,
                              double *freq, int *reversed, std::string *lines, char *msg,
                              size_t msglen)
{
    // Index of the first carrying channel, whose direction the later ones are held against.
    size_t rev_at = 0;
    char buf[512];
    for (size_t k = 0; k < cc.inputs.size(); k++) {
        const circ_input &in = cc.inputs[k];
        std::string iname = channel_name(in.channel, cc.name.c_str());
        std::string vname = voltage_name(conf, conf.voltages[(size_t)in.voltage]);
        // The matching entry of cal stays unfilled, so later code must look at carries before
        // reading it.
        if (!carries[k]) {
            snprintf(buf, sizeof buf,
                     "Current on %s: none (RMS under 1.4 %% of a full-scale sine's): its values "
                     "are left as they are.\n",
                     iname.c_str());
            *lines += buf;
            continue;
        }
        // amps wins when given; otherwise the current comes from watts / volts, which needs volts
        // to be nonzero.
        int st = calibrate_input(blocks[k].data(), nblocks, volts, amps > 0 ? amps : watts / volts,
                                 rate, conf.mains_hz, vname.c_str(), iname.c_str(), &(*cal)[k],
                                 msg, msglen);
        if (st != TK_OK)
            return st;
        const input_cal &c = (*cal)[k];
        if (*reversed < 0) {
            *reversed = c.reversed;
            rev_at = k;
        } else if (*reversed != (int)c.reversed) {
            // Of the two channels that differ, bad is the one running against the voltage. If
            // input 0 runs with it and input 1 against, bad is 1 and the other is rev_at, 0; the
            // other way round, bad is rev_at and the other is k.
            size_t bad = c.reversed ? k : rev_at;
            snprintf(msg, msglen,
                     "the CTs of %s disagree: the current on channel %d runs against the "
                     "voltage, on channel %d with it: turn the CT on channel %d round and "
                     "calibrate again",
                     cc.name.c_str(), cc.inputs[bad].channel + 1,
                     cc.inputs[bad == k ? rev_at : k].channel + 1, cc.inputs[bad].channel + 1);
            return TK_DIRECTION;
        }
        *freq = c.freq;
        *lines += channel_lines(c, vname, iname);
    }
    return TK_OK;
}

// The new values, one per channel: a channel left out keeps its own.
static int new_values(const circuits_conf &conf, const circ_circuit &cc,
                      const std::vector<bool> &carries, const std::vector<input_cal> &cal,
                      circ_values *v, char *msg, size_t msglen)
{
    for (size_t k = 0; k < cc.inputs.size(); k++) {
        const circ_input &in = cc.inputs[k];
        double vphase = conf.voltages[(size_t)in.voltage].phase;
        // Factors are written positive, a kept one too; direction is given once for the whole
        // circuit, in reverse.
        v->factor.push_back(carries[k] ? cal[k].factor : fabs(in.factor));
        // The voltage's phase and the input's are added again when a current is paired, so the
        // voltage's part must come off here or it would count twice. A whole correction of 3.5
        // degrees on a voltage with 1.2 of its own leaves 2.3 for the input.
        v->phase.push_back(carries[k] ? cal[k].phase - vphase : in.phase);
        // calibrate_input limits the whole correction, not this difference: 15 degrees on a
        // voltage whose own phase is -35 leaves 50, which is refused. The test also covers the
        // values of channels left as they were.
        if (fabs(v->phase.back()) > 45) {
            snprintf(msg, msglen,
                     "the phase correction of channel %d, %.2f degrees after the voltage's own "
                     "%.2f, is beyond the file's 45: check the phase of voltage %s",
                     in.channel + 1, v->phase.back(), vphase,
                     conf.voltages[(size_t)in.voltage].name.c_str());
            return TK_NOTRESISTIVE;
        }
    }
    return TK_OK;
}

// The report's tail: the load, each channel's phase part and the values.
static std::string values_report(const circuits_conf &conf, const circ_circuit &cc,
                                 const std::vector<bool> &carries, const circ_values &v,
                                 double volts, double watts, double amps)
{
    char buf[512];
    if (amps > 0)
        snprintf(buf, sizeof buf, "Load: %g V, %g A\n", volts, amps);
    else
        snprintf(buf, sizeof buf, "Load: %g V, %g W (%g A)\n", volts, watts, watts / volts);
    std::string report = buf;
    // The file holds each channel's own part of the correction.
    for (size_t k = 0; k < cc.inputs.size(); k++) {
        const circ_voltage &vol = conf.voltages[(size_t)cc.inputs[k].voltage];
        // Without a phase on the voltage, the value listed equals the delay already reported, and
        // there is nothing to explain.
        if (carries[k] && vol.phase != 0) {
            snprintf(buf, sizeof buf, "Phase of channel %d: the delay less %s's own %g degrees\n",
                     cc.inputs[k].channel + 1, vol.name.c_str(), vol.phase);
            report += buf;
        }
    }
    report += "factor = " + list_text(v.factor, false) + "\n";
    report += "phase = " + list_text(v.phase, true) + "\n";
    report += std::string("reverse = ") + (v.reverse ? "true" : "false") + "\n";
    return report;
}

// Use v only when TK_OK is returned: new_values may have pushed some entries before it refuses a
// phase. report stays empty on failure.
int calibrate_circuit(const circuits_conf &conf, int circuit, const circ_frames &cap,
                      double volts, double watts, double amps, circ_values *v,
                      std::string *report, char *msg, size_t msglen)
{
    const circ_circuit &cc = conf.circuits[(size_t)circuit];
    long block = circ_block_frames(cap.rate, conf.mains_hz);
    // Whole blocks only; the division drops a remainder.
    int nblocks = (int)(cap.n / block);
    *v = circ_values();
    report->clear();

    std::vector<std::vector<input_block>> blocks = circuit_blocks(conf, cc, cap, block, nblocks);
    std::vector<bool> carries;
    int st = carrying(cc, blocks, nblocks, amps, &carries, msg, msglen);
    if (st != TK_OK)
        return st;

    std::vector<input_cal> cal(cc.inputs.size());
    double freq = 0;
    int reversed = -1;
    // Kept apart because the frequency line that opens the report is known only after the channels
    // are done.
    std::string lines;
    st = calibrate_channels(conf, cc, blocks, nblocks, carries, cap.rate, volts, watts, amps,
                            &cal, &freq, &reversed, &lines, msg, msglen);
    if (st != TK_OK)
        return st;
    st = new_values(conf, cc, carries, cal, v, msg, msglen);
    if (st != TK_OK)
        return st;
    // Comparing with 1 also turns the -1 of a circuit without inputs into false.
    v->reverse = reversed == 1;

    char buf[64];
    snprintf(buf, sizeof buf, "Mains frequency: %.2f Hz\n", freq);
    *report = buf + lines + values_report(conf, cc, carries, *v, volts, watts, amps);
    return TK_OK;
}

int calibrate_voltage(const circuits_conf &conf, int voltage, const circ_frames &cap,
                      double volts, circ_values *v, std::string *report, char *msg,
                      size_t msglen)
{
    const circ_voltage &vol = conf.voltages[(size_t)voltage];
    *v = circ_values();
    report->clear();
    // The blocks below read vol.channel directly, without the step to a source that voltage_in
    // takes, so a derived voltage must not get past this point.
    if (vol.from >= 0) {
        snprintf(msg, msglen, "voltage %s is derived from %s: calibrate %s", vol.name.c_str(),
                 conf.voltages[(size_t)vol.from].name.c_str(),
                 conf.voltages[(size_t)vol.from].name.c_str());
        return TK_USAGE;
    }
    long block = circ_block_frames(cap.rate, conf.mains_hz);
    int nblocks = (int)(cap.n / block);
    std::vector<input_block> blocks;
    for (int b = 0; b < nblocks; b++) {
        std::vector<double> x = channel_of(cap.frames + b * block * cap.channels, block,
                                           cap.channels, vol.channel);
        // analyse_input wants a pair, so the voltage stands in for its own current. The current's
        // results mean nothing here and are not reported.
        blocks.push_back(analyse_input(x.data(), x.data(), block, cap.rate));
    }
    std::string vname = channel_name(vol.channel, vol.name.c_str());
    input_cal c;
    // With amps 0 only the voltage's factor is worked out, which is why there is no current's name
    // to pass.
    int st = calibrate_input(blocks.data(), nblocks, volts, 0, cap.rate, conf.mains_hz,
                             vname.c_str(), nullptr, &c, msg, msglen);
    if (st != TK_OK)
        return st;
    // The one value set; the rest of v stays as circ_values() made it.
    v->factor.push_back(c.vfactor);
    char buf[128];
    snprintf(buf, sizeof buf, "Mains frequency: %.2f Hz\n", c.freq);
    *report = buf + rms_line("Voltage", vname, c.vrms, c.vspread);
    snprintf(buf, sizeof buf, "Mains: %g V\n", volts);
    *report += buf;
    *report += "factor = " + circ_number(c.vfactor, false) + "\n";
    return TK_OK;
}

std::string check_text(const circuits_conf &conf, const circ_frames &cap, bool bar)
{
    // What the file puts on each channel, and the voltage each current
    // pairs with.
    std::vector<std::string> names((size_t)cap.channels);
    // A value of 0 or more is the index, from 0, of the channel holding the current's measured
    // voltage. It is used below to index lv and x, so that channel must lie within the capture.
    std::vector<int> voltage_of((size_t)cap.channels, -2);   // -2 unused, -1 a voltage
    for (const circ_voltage &v : conf.voltages)
        if (v.channel >= 0 && v.channel < cap.channels) {
            names[(size_t)v.channel] = v.name;
            voltage_of[(size_t)v.channel] = -1;
        }
    for (const circ_circuit &c : conf.circuits)
        for (const circ_input &in : c.inputs)
            if (in.channel < cap.channels) {
                names[(size_t)in.channel] = c.name;
                const circ_voltage &v = conf.voltages[(size_t)in.voltage];
                // A derived voltage has no samples of its own, so the current points at the
                // source's channel, whose frequency is the same.
                voltage_of[(size_t)in.channel] = v.from >= 0 ? conf.voltages[(size_t)v.from].channel
                                                             : v.channel;
            }
    std::vector<chan_level> lv((size_t)cap.channels);
    std::vector<std::vector<double>> x((size_t)cap.channels);
    // Voltages and unused channels come first, since the next pass reads the voltages' freq out of
    // lv. In a single pass, a current on a lower channel than its voltage would find it not yet
    // measured.
    for (int ch = 0; ch < cap.channels; ch++) {
        x[(size_t)ch] = channel_of(cap.frames, cap.n, cap.channels, ch);
        if (voltage_of[(size_t)ch] < 0)
            lv[(size_t)ch] = measure_input(x[(size_t)ch].data(), cap.n, cap.rate, 0);
    }
    for (int ch = 0; ch < cap.channels; ch++)
        if (voltage_of[(size_t)ch] >= 0)
            lv[(size_t)ch] = measure_input(x[(size_t)ch].data(), cap.n, cap.rate,
                                           lv[(size_t)voltage_of[(size_t)ch]].freq);
    std::string text, advice;
    for (int ch = 0; ch < cap.channels; ch++) {
        const std::string &n = names[(size_t)ch];
        std::string name = std::to_string(ch + 1) + " " + (n.empty() ? "unused" : n);
        text += level_line(name.c_str(), lv[(size_t)ch], bar) + "\n";
        // Unused channels show their level but draw no advice, as silence is normal there.
        if (!n.empty())
            advice += input_advice(name.c_str(), lv[(size_t)ch], voltage_of[(size_t)ch] == -1,
                                   ch + 1);
    }
    std::string zero, zadvice, missing;
    for (const circ_circuit &c : conf.circuits)
        for (const circ_input &in : c.inputs) {
            // The range test has to come first, because voltage_of has only cap.channels entries.
            if (in.channel >= cap.channels || voltage_of[(size_t)in.channel] < 0)
                continue;
            std::string name = std::to_string(in.channel + 1) + " " + c.name;
            const std::vector<double> &v = x[(size_t)voltage_of[(size_t)in.channel]];
            // A fresh sum for each input, so nothing carries over from the one before.
            zero_acc a;
            zero_add(&a, v.data(), x[(size_t)in.channel].data(), cap.n, cap.rate, conf.mains_hz);
            zero_fit now;
            char msg[512];
            // Idle now (what the zero step would take): the time to run it.
            bool idle = zero_result(a, name.c_str(), &now, msg, sizeof msg) == TK_OK;
            // The zero step writes noise along with the pickup, and a noise above 0 is taken as
            // the mark that it has been run.
            bool rec = in.noise > 0;
            double start = starting_current(c.start, in.noise, in.factor, c.rating);
            // peak is in % of full scale and is passed on as a fraction: 40 becomes 0.4.
            zero += zero_check_line(name.c_str(), now,
                                    lv[(size_t)voltage_of[(size_t)in.channel]].peak / 100, rec,
                                    in.pickup, in.pickup_q, in.noise, start);
            zadvice += zero_advice(name.c_str(), now, start, c.rating);
            // A channel with no recorded zero that is carrying current now is left out, as the
            // zero step would refuse it.
            if (!rec && idle)
                missing += (missing.empty() ? "" : ", ") + name;
        }
    if (!missing.empty())
        zadvice += zero_missing(missing, "tarnok --zero --circuits FILE");
    // Levels of all channels come first, then the zero lines, then both kinds of advice, so the
    // advice does not break up the table.
    return text + zero + advice + zadvice;
}
