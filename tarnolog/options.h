// Command line of tarnolog: a pure function from argv to the options, so
// that it can be tested and fuzzed on its own.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct logopts {
    double interval = 3;          // seconds between readings; 0: back to back
    double duration = 0;          // seconds; 0: until stopped
    std::string csv;              // empty: derived from the calibration file
    bool man = false, rev = false, quiet = false;
    bool help = false, version = false;
    bool signed_ = false;         // --signed: keep power's sign, count export apart
    bool reset_energy = false;    // start the energy register at 0
    std::string file = "vorlencal.dat";   // the calibration file
    std::string device;           // ALSA capture PCM; empty: "default"
    std::string mixer;            // ALSA control name; empty: from the device
    std::string http_addr;        // empty: no HTTP server
    int http_port = 0;
    std::string host;             // empty: no MQTT
    int port = 0;                 // 0: 1883, or 8883 with a CA file
    std::string user, pwfile, cafile;
    std::string topic;            // empty: tarnoke/<node id>
    std::string discovery = "homeassistant";   // empty: no discovery
    std::string nodeid;           // empty: the host name
    double declared = 0;          // V; 0: the measured voltage's nominal class
    double start = 0;             // A; 0: from the zero step's noise floor
    std::string push_url;         // empty: no upload to a database
    bool push_prom = false;       // Prometheus remote write, not line protocol
    std::string push_tokenfile, push_cafile;
    std::vector<std::pair<std::string, std::string>> push_tags;   // --push-tag, in order
    std::string circuits;         // the circuits file; empty: the calibration file's circuit
    std::string data;             // the circuits' CSV folder; empty: the file's, else "."
};

enum { OPT_RUN = 0, OPT_HELP = 1, OPT_BAD = 2, OPT_VERSION = 3 };

// Parses argv (left unchanged). Returns OPT_RUN, OPT_HELP (--help given),
// OPT_VERSION (--version), or OPT_BAD with err saying why. Keeps no state between calls.
int parse_options(int argc, char *const argv[], logopts *o, std::string *err);

extern const char usage_text[];

// A node id fit for a topic level and an entity id: letters, digits, '_'
// and '-'; anything else becomes '_'.
std::string clean_nodeid(const std::string &s);

// A tag key for --push-tag: letters, digits and '_', not starting with a
// digit or "__", and not a tag the logger sets itself (node, circuit), so
// that it is a valid label in Prometheus and needs no escape in line protocol.
bool push_tag_key_ok(const std::string &k);

// A tag value: 1 to 256 bytes, printable (UTF-8 allowed), no backslash,
// which line protocol would read as an escape.
bool push_tag_value_ok(const std::string &v);
