/*
 * Carries the zero step's three numbers between a zero_values and a small text file. Reading takes
 * two steps: read_zero_file loads the text under a size limit, then parse_zero turns it into
 * values without touching the disk. zero_text writes the same keys that parse_zero accepts. No
 * state is kept between calls.
 */
#include "zerofile.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string zero_path(const std::string &calpath)
{
    // The slash is kept: "/a/b.cal" gives "/a/vorlenzero.dat", and a bare name gives a path
    // relative to the current directory.
    size_t slash = calpath.rfind('/');
    return (slash == std::string::npos ? std::string() : calpath.substr(0, slash + 1)) +
           "vorlenzero.dat";
}

int read_zero_file(const std::string &path, std::string *text)
{
    text->clear();
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr)
        return errno;
    char buf[4096];
    size_t n;
    // The size is tested before each read, so an oversized file stops at most one buffer past
    // 65536; that excess marks EFBIG.
    while (text->size() <= 65536 && (n = fread(buf, 1, sizeof buf, fp)) > 0)
        text->append(buf, n);
    int e = ferror(fp) ? EIO : text->size() > 65536 ? EFBIG : 0;
    fclose(fp);
    return e;
}

namespace {

std::string trimmed(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

}  // namespace

// Missing keys stay 0 and a repeated key takes its last value; on failure *z keeps the lines
// already parsed.
int parse_zero(const std::string &text, zero_values *z, std::string *err)
{
    *z = zero_values();
    size_t at = 0;
    for (int line = 1; at < text.size(); line++) {
        size_t end = text.find('\n', at);
        std::string l = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        size_t hash = l.find('#');
        l = trimmed(hash == std::string::npos ? l : l.substr(0, hash));
        if (l.empty())
            continue;
        // Without '=' the whole line becomes the key and the value is empty, so a lone "pickup"
        // fails the number check below.
        size_t eq = l.find('=');
        std::string key = trimmed(l.substr(0, eq)), val = eq == std::string::npos ? "" : trimmed(l.substr(eq + 1));
        double *dst = key == "pickup"     ? &z->pickup
                      : key == "pickup_q" ? &z->pickup_q
                      : key == "noise"    ? &z->noise
                                          : nullptr;
        if (!dst) {
            *err = std::to_string(line) + ": unknown key '" + key + "'";
            return -1;
        }
        char *e;
        double v = strtod(val.c_str(), &e);
        // An empty value needs its own test, since strtod then stops at the terminator as after a
        // full number.
        if (val.empty() || *e != '\0' || !std::isfinite(v) || std::fabs(v) > 0.1 ||
            (dst != &z->pickup && dst != &z->pickup_q && v < 0)) {
            *err = std::to_string(line) + ": " + key + " must be a number from " +
                   (dst == &z->pickup || dst == &z->pickup_q ? "-0.1" : "0") + " to 0.1";
            return -1;
        }
        *dst = v;
    }
    return 0;
}

std::string zero_text(const zero_values &z)
{
    char b[512];
    snprintf(b, sizeof b,
             "# tarnok --zero: what the current input picks up of the voltage input with\n"
             "# no current flowing (in phase, and a quarter cycle ahead), and its noise\n"
             "# floor (RMS, of full scale). tarnolog takes the pickup off every sample.\n"
             "pickup = %.6e\npickup_q = %.6e\nnoise = %.6e\n",
             z.pickup, z.pickup_q, z.noise);
    return b;
}
