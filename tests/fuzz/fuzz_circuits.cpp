// The circuits file reader on any bytes: it never faults, a refusal is
// "f.toml:LINE: reason" with a line inside the text, and a file it takes
// holds everything the meter relies on without checking again. The writer
// of calibrated values then changes a circuit of it: the new text reads
// back with the new values and everything else as it was.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "circedit.h"
#include "circuits.h"

static void expect(bool ok, const char *what, const std::string &text)
{
    if (!ok) {
        fprintf(stderr, "fuzz_circuits: %s\n--- input ---\n%s\n", what, text.c_str());
        abort();
    }
}

static bool safe(const std::string &s)
{
    if (s.empty() || s.size() > 32)
        return false;
    for (char c : s)
        if (!isalnum((unsigned char)c) && c != '_' && c != '-')
            return false;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    // The card's channel count rides on the first byte: 0 (unknown) to 8.
    int channels = size > 0 ? data[0] % 9 : 0;
    circuits_conf c;
    std::string err;
    int rc = parse_circuits(text, "f.toml", channels, &c, &err);
    if (rc != 0) {
        expect(rc == -1, "result neither 0 nor -1", text);
        expect(err.rfind("f.toml:", 0) == 0, "message without the path", text);
        char *end;
        long line = strtol(err.c_str() + 7, &end, 10);
        long lines = 1;
        for (char ch : text)
            lines += ch == '\n';
        expect(line >= 1 && line <= lines + 1 && strncmp(end, ": ", 2) == 0 && end[2] != '\0',
               "message without a line in the text and a reason", text);
        expect(c.voltages.empty() && c.circuits.empty(), "a refused file half read", text);
        return 0;
    }
    int top = channels > 0 ? channels : 32;
    bool used[32] = {};
    int maxch = -1;
    auto take = [&](int ch) {
        expect(ch >= 0 && ch < top, "channel out of range", text);
        expect(!used[ch], "channel used twice", text);
        used[ch] = true;
        maxch = ch > maxch ? ch : maxch;
    };
    expect(c.mains_hz == 50 || c.mains_hz == 60, "mains_hz", text);
    expect(!c.voltages.empty() && !c.circuits.empty(), "no voltage or no circuit", text);
    for (size_t k = 0; k < c.voltages.size(); k++) {
        const circ_voltage &v = c.voltages[k];
        expect(safe(v.name), "unsafe voltage name", text);
        for (size_t j = 0; j < k; j++)
            expect(c.voltages[j].name != v.name, "voltage name twice", text);
        expect(std::isfinite(v.factor) && v.factor > 0 && fabs(v.phase) <= 45, "voltage numbers",
               text);
        if (v.from >= 0) {
            expect((size_t)v.from < k && c.voltages[(size_t)v.from].from < 0 && v.channel == -1 &&
                       (v.shift == 120 || v.shift == -120),
                   "derived voltage", text);
        } else {
            take(v.channel);
        }
    }
    for (size_t k = 0; k < c.circuits.size(); k++) {
        const circ_circuit &cc = c.circuits[k];
        expect(safe(cc.name), "unsafe circuit name", text);
        for (size_t j = 0; j < k; j++)
            expect(c.circuits[j].name != cc.name, "circuit name twice", text);
        expect(!cc.inputs.empty(), "circuit without input", text);
        expect(cc.rating == 0 || (std::isfinite(cc.rating) && cc.rating > 0), "rating", text);
        for (const circ_input &in : cc.inputs) {
            take(in.channel);
            expect(in.voltage >= 0 && (size_t)in.voltage < c.voltages.size(), "voltage index",
                   text);
            expect(std::isfinite(in.factor) && in.factor != 0 && (in.factor < 0) == cc.reverse &&
                       fabs(in.phase) <= 45,
                   "input numbers", text);
        }
    }
    expect(maxch == c.max_channel, "max_channel", text);

    // New values for the first circuit, from the input's last bytes.
    const circ_circuit &cc = c.circuits[0];
    circ_values v;
    unsigned char b = data[size - 1];
    for (size_t k = 0; k < cc.inputs.size(); k++) {
        v.factor.push_back(1 + (b + k % 2) * 0.25);
        v.phase.push_back((b % 7) * 1.25 - 4);
    }
    v.reverse = b & 1;
    std::string out;
    expect(edit_circuits(text, "f.toml", "circuit", cc.name, v, &out, &err) == 0,
           "a circuit of a good file refused by the writer", text);
    circuits_conf back;
    expect(parse_circuits(out, "f.toml", channels, &back, &err) == 0,
           ("the written file refused: " + err + "\n--- written ---\n" + out).c_str(), text);
    expect(back.circuits.size() == c.circuits.size() && back.voltages.size() == c.voltages.size(),
           "the written file's tables differ", text);
    const circ_circuit &nc = back.circuits[0];
    expect(nc.reverse == (v.reverse == 1) && nc.inputs.size() == cc.inputs.size(),
           "the written reverse", text);
    for (size_t k = 0; k < nc.inputs.size(); k++)
        expect(fabs(fabs(nc.inputs[k].factor) - v.factor[k]) < 1e-9 &&
                   (nc.inputs[k].factor < 0) == nc.reverse && nc.inputs[k].phase == v.phase[k] &&
                   nc.inputs[k].channel == cc.inputs[k].channel,
               "the written values", text);
    for (size_t k = 1; k < c.circuits.size(); k++)
        for (size_t j = 0; j < c.circuits[k].inputs.size(); j++)
            expect(back.circuits[k].inputs[j].factor == c.circuits[k].inputs[j].factor &&
                       back.circuits[k].inputs[j].phase == c.circuits[k].inputs[j].phase,
                   "another circuit changed", text);
    return 0;
}
