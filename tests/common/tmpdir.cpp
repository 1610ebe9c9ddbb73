#include "tmpdir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

TmpDir::TmpDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnoke-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TmpDir::~TmpDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void TmpDir::write(const std::string &name, const std::string &text) const
{
    std::ofstream f(file(name), std::ios::binary);
    f << text;
}

std::string TmpDir::read(const std::string &name) const
{
    std::ifstream f(file(name), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}
