// The calibration file reader on any bytes, against a plain reference
// reader written here from the file's rules: the same level, factors,
// shift and path on every input, bit for bit.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared.h"
#include "startup.h"

namespace {

struct Cal {
    int vol = 0;
    float vfact = 0, curfact = 0;
    int pshift = 0;
    std::string path;
};

// The reference: the text in memory, a position, and the rules of the
// three reads spelled out one character at a time.
struct Ref {
    const std::string &s;
    size_t at = 0;
    int peek() const { return at < s.size() ? (unsigned char)s[at] : EOF; }
    bool space() const { return peek() != EOF && isspace(peek()); }
    void skipws()
    {
        while (space())
            at++;
    }
    bool take(const char *set)
    {
        if (peek() != EOF && peek() != 0 && strchr(set, peek())) {
            at++;
            return true;
        }
        return false;
    }
};

// A whole number: blanks, a sign, decimal digits. The value is clamped to
// an int. Without a digit the read fails, the sign already taken.
bool ref_int(Ref &r, int *out)
{
    r.skipws();
    size_t start = r.at;
    r.take("+-");
    size_t digits = r.at;
    while (r.take("0123456789"))
        ;
    if (r.at == digits)
        return false;
    errno = 0;
    long v = strtol(r.s.substr(start, r.at - start).c_str(), nullptr, 10);
    *out = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
    return true;
}

// A number as the C library's formatted read takes it: blanks, a sign,
// then "nan", "inf" or "infinity" (a letter that breaks the word is taken
// and the read fails), a hexadecimal number ("0x" and a digit or a
// point), or decimal digits with a point; an exponent only after a digit,
// its own digits may be missing. The value is clamped to a float; nan
// counts as 0.
bool ref_float(Ref &r, float *out)
{
    r.skipws();
    size_t start = r.at;
    r.take("+-");
    bool minus = r.at > start && r.s[start] == '-';
    auto word = [&](const char *w) {
        for (; *w; w++) {
            if (r.peek() == EOF)
                return false;
            if (tolower(r.peek()) != *w) {
                r.at++;
                return false;
            }
            r.at++;
        }
        return true;
    };
    float v;
    int c = r.peek();
    if (c == 'n' || c == 'N') {
        if (!word("nan"))
            return false;
        v = minus ? -NAN : NAN;
    } else if (c == 'i' || c == 'I') {
        if (!word("inf"))
            return false;
        if ((r.peek() == 'i' || r.peek() == 'I') && !word("inity"))
            return false;
        v = minus ? -INFINITY : INFINITY;
    } else {
        bool hex = false, digit = false, point = false;
        if (r.peek() == '0' && r.at + 1 < r.s.size() && (r.s[r.at + 1] == 'x' || r.s[r.at + 1] == 'X')) {
            r.at += 2;
            hex = true;
        }
        const char *digits = hex ? "0123456789abcdefABCDEF" : "0123456789";
        while (r.take(digits))
            digit = true;
        if (r.take(".")) {
            point = true;
            while (r.take(digits))
                digit = true;
        }
        if (!digit && !(hex && point))
            return false;
        if (digit && r.take(hex ? "pP" : "eE")) {
            r.take("+-");
            while (r.take("0123456789"))
                ;
        }
        v = strtof(r.s.substr(start, r.at - start).c_str(), nullptr);
    }
    *out = std::isnan(v) ? 0.0f : v > FLT_MAX ? FLT_MAX : v < -FLT_MAX ? -FLT_MAX : v;
    return true;
}

Cal reference(const std::string &s)
{
    Cal c;
    Ref r{s};
    // "%d\n": the blanks after the number only when it was read.
    if (ref_int(r, &c.vol))
        r.skipws();
    // "%f %f %d\n": stops at the first number that fails.
    if (ref_float(r, &c.vfact) && ref_float(r, &c.curfact) && ref_int(r, &c.pshift))
        r.skipws();
    // "%255[^\t\n]", then the line end that follows.
    size_t start = r.at;
    while (r.at < s.size() && r.at - start < 255 && s[r.at] != '\t' && s[r.at] != '\n')
        r.at++;
    if (r.at == start)
        return c;
    std::string path = s.substr(start, r.at - start);
    path = path.substr(0, strlen(path.c_str()));   // a NUL ends the C string
    int next = r.peek();
    if (!path.empty() && path.back() == '\r' && (next == '\n' || next == EOF))
        path.pop_back();
    c.path = path;
    return c;
}

bool same(float a, float b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The reader's notice of a long path would flood the fuzzer's output.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    vol = 0;
    vfact = curfact = 0.0f;
    pshift = 0;
    defsavfil[0] = '\0';
    std::string buf = text + '\0';   // fmemopen refuses a buffer of size 0
    FILE *fp = fmemopen(buf.data(), size, "r");
    if (fp == nullptr)
        abort();
    read_cal(fp);
    fclose(fp);

    Cal want = reference(text);
    if (vol != want.vol || !same(vfact, want.vfact) || !same(curfact, want.curfact) ||
        pshift != want.pshift || want.path != defsavfil) {
        fprintf(stderr, "reader: %d %a %a %d \"%s\"\nreference: %d %a %a %d \"%s\"\n", vol,
                (double)vfact, (double)curfact, pshift, defsavfil, want.vol, (double)want.vfact,
                (double)want.curfact, want.pshift, want.path.c_str());
        abort();
    }
    return 0;
}
