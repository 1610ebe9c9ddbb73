// The circuits file: which inputs of a multi-input card carry which
// voltage and which currents, and how each is scaled. Text in, struct out,
// checked whole before anything is opened: a mistake is reported with the
// file's line and the reason.
//
// The file is TOML:
//
//   device = "hw:CARD=U8"          # ALSA PCM; optional ("default")
//   data = "/var/lib/tarnoke"      # folder of the circuits' CSV files; optional
//   mains_hz = 50                  # nominal mains frequency: 50 or 60; optional (50)
//
//   [[voltage]]
//   name = "L1"
//   channel = 1                    # input 1..channels of the card
//   factor = 330.0                 # volts per unit of full scale
//   phase = 0.0                    # degrees the current is shifted to meet it; optional
//
//   [[voltage]]                    # a phase derived from a measured one
//   name = "L2"
//   from = "L1"
//   shift = -120                   # degrees: +120 or -120 (a third of the measured cycle;
//                                  # -120 lags: sample k is the measured one's at k - T/3)
//
//   [[circuit]]
//   name = "heatpump"
//   channels = [2, 3, 4]           # or channel = 2
//   voltages = ["L1", "L2", "L3"]  # or voltage = "L1"; one per channel
//   factor = 100.0                 # amperes per unit of full scale; or one per channel
//   phase = 4.5                    # degrees; or one per channel; optional
//   reverse = false                # optional
//   rating = 100                   # the CT's rating, A; optional
//   mains = false                  # part of the grid connection; optional
//   pickup = 3.1e-4                # tarnok --zero: what the input picks up of its
//   pickup_q = -2e-6               #   voltage, in phase and a quarter cycle ahead, and
//   noise = 3.2e-5                 #   its noise floor (RMS, of full scale); or one per channel
//   start = 0.02                   # starting current, A RMS; optional (from noise or rating)
//
// "Unit of full scale": a sample divided by the format's full scale, so
// the same factor holds in S16, S24 and S32. Channels are numbered from 1
// in the file and from 0 in the struct.
//
// Rules the reader checks: every key known and of its type; names of 1 to
// 32 letters, digits, '_' or '-' (a circuit's name is its CSV file's name
// and an MQTT topic level), each defined once (a circuit's without regard
// to case), a circuit's none of the logger's own (events, quality);
// strings without a NUL; lines of at most 1024 bytes, keys of at most 8
// dotted parts, nesting 8 deep, 128 keys a table (checked before the TOML
// library reads the text); factors and ratings finite
// and greater than 0; phases from -45 to 45 degrees; a channel used once
// in the file (voltage or circuit); a derived voltage's `from` names a
// measured voltage defined above it; lists of a circuit as long as its
// channels (a single value holds for every channel).
//
// Direction: a factor is always positive in the file. A CT that sees the
// current the wrong way round (or a circuit that feeds the grid and is to
// count as import) has `reverse = true`; tarnok writes it so when it finds
// the power negative. The struct folds it into the factors' sign, so the
// meter only multiplies. A derived voltage carries the measured one's
// factor and phase in the struct.
#pragma once

#include <string>
#include <vector>

struct circ_voltage {
    std::string name;
    int channel = -1;           // 0-based; -1 when derived
    double factor = 0;          // V per unit of full scale
    double phase = 0;           // degrees, applied to the currents paired with it
    int from = -1;              // index of the measured voltage it is derived from, or -1
    double shift = 0;           // degrees of the measured cycle, derived voltages only
    int line = 0;               // line of the file where it is defined
};

struct circ_input {
    int channel = -1;           // 0-based
    int voltage = -1;           // index into circuits_conf::voltages
    double factor = 0;          // A per unit of full scale, sign included (reverse folded in)
    double phase = 0;           // degrees the current is shifted (its own correction)
    double pickup = 0, pickup_q = 0;   // the zero step's (see cm_input)
    double noise = 0;           // RMS of full scale with no current; 0: not measured
};

struct circ_circuit {
    std::string name;
    std::vector<circ_input> inputs;     // one for a single-phase circuit, three for a three-phase load
    bool reverse = false;       // as written in the file (already folded into the factors)
    double rating = 0;          // A; 0 when not given
    double start = 0;           // A RMS; 0 when not given
    bool mains = false;
    int line = 0;
};

struct circuits_conf {
    std::string path;           // the file read
    std::string device;         // "" when not given
    std::string data;           // "" when not given
    int mains_hz = 50;
    std::vector<circ_voltage> voltages;
    std::vector<circ_circuit> circuits;
    int max_channel = -1;       // highest 0-based channel used
};

// Parses the text of a circuits file named path (for messages). 0 with *out
// filled; -1 with *err = "PATH:LINE: reason" (LINE where the fault is).
// channels > 0 also checks every channel against the card's count.
int parse_circuits(const std::string &text, const std::string &path, int channels,
                   circuits_conf *out, std::string *err);

// A phase correction of deg degrees of the nominal mains cycle as a delay
// in samples at rate, and back. The current paired with voltage sample k
// is the current at k - d, d = phase_to_samples(voltage.phase +
// input.phase): the same sense as the calibration file's whole-sample
// shift, so a positive phase delays the current.
double phase_to_samples(double deg, double rate, int mains_hz);
double samples_to_phase(double samples, double rate, int mains_hz);

// The starting current of an input of factor A per unit of full scale:
// given (start > 0), else four times its noise floor when measured, else
// 0.02 % of the CT's rating (half the 0.4 % of a tenth of it that must
// register), else a ten-thousandth of a full-scale sine's RMS.
double starting_current(double start, double noise, double factor, double rating);

// Reads and parses the file at path: as parse_circuits, and a file that
// cannot be read gives "PATH: reason".
int read_circuits(const std::string &path, int channels, circuits_conf *out, std::string *err);
