// A fuzz input as a command line: the arguments after the program's name,
// each ended by a NUL (the last needs none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

inline std::vector<std::string> fuzz_words(const char *prog, const uint8_t *data, size_t size)
{
    std::vector<std::string> words{prog};
    std::string cur;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0) {
            words.push_back(cur);
            cur.clear();
        } else {
            cur.push_back((char)data[i]);
        }
    }
    if (!cur.empty())
        words.push_back(cur);
    return words;
}

// argv over words, ended by a null pointer as main's is.
inline std::vector<char *> fuzz_argv(std::vector<std::string> &words)
{
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
}

// Stops the fuzzer on a broken rule, naming the command line that broke it.
inline void fuzz_fail(const char *what, const std::vector<std::string> &words)
{
    fprintf(stderr, "%s:", what);
    for (const std::string &w : words)
        fprintf(stderr, " [%s]", w.c_str());
    fprintf(stderr, "\n");
    abort();
}
