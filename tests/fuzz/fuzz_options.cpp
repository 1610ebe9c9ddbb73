// tarnoke's command line on any arguments: the option word decides alone,
// exactly as the table of options says, whatever else the line holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzargs.h"
#include "shared.h"
#include "startup.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The option messages would flood the fuzzer's output.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    return 0;
}

// The input is the arguments after the program's name, each ended by a
// NUL; the last needs none.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words = fuzz_words("tarnoke", data, size);
    std::vector<char *> argv = fuzz_argv(words);

    manual = revcnt = 0;
    int got = get_option((int)words.size(), argv.data());

    int want = -1, wantman = 0, wantrev = 0;
    if (words.size() > 1) {
        const std::string &w = words[1];
        if (w == "-man")
            wantman = 1;
        else if (w == "-rev")
            wantrev = 1;
        else if (w == "-v" || w == "-ver")
            want = EXIT_VERSION;
        else
            want = EXIT_BADOPT;
    }
    if (got != want || manual != wantman || revcnt != wantrev) {
        fprintf(stderr, "argv[1] \"%s\": status %d manual %d revcnt %d, wanted %d %d %d\n",
                words.size() > 1 ? words[1].c_str() : "(none)", got, manual, revcnt, want, wantman,
                wantrev);
        abort();
    }
    return 0;
}
