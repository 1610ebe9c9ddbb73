#pragma once

#include <string>

// A fresh scratch folder, removed with everything in it when it goes.
struct TmpDir {
    std::string path;
    TmpDir();
    ~TmpDir();
    TmpDir(const TmpDir &) = delete;
    TmpDir &operator=(const TmpDir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
    void write(const std::string &name, const std::string &text) const;
    std::string read(const std::string &name) const;
};
