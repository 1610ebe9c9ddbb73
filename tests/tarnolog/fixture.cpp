#include "fixture.h"

#include <gtest/gtest.h>

#include <cmath>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

void sleep_s(double s)
{
    std::this_thread::sleep_for(std::chrono::milliseconds((long)(s * 1000)));
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> r;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        r.push_back(l);
    return r;
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> r;
    size_t from = 0;
    for (;;) {
        size_t at = s.find(sep, from);
        r.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return r;
        from = at + 1;
    }
}

int free_port(void)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, (sockaddr *)&a, sizeof a) == 0 && getsockname(s, (sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

bool port_open(int port, double timeout_s)
{
    return eventually(
        [port] {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons((uint16_t)port);
            bool ok = connect(s, (sockaddr *)&a, sizeof a) == 0;
            close(s);
            return ok;
        },
        timeout_s);
}

void Broker::start(const std::string &more)
{
    if (port == 0)
        port = free_port();
    if (!more.empty())
        extra = more;
    // Started as root, the broker runs as its own user: it must be able
    // to write its persistence file and read what the test wrote.
    chmod(dir.path.c_str(), 0777);
    std::string conf = "listener " + std::to_string(port) + " 127.0.0.1\n" +
                       "persistence true\npersistence_location " + dir.path + "/\n" +
                       (extra.find("allow_anonymous") == std::string::npos
                            ? "allow_anonymous true\n"
                            : "") +
                       extra;
    dir.write("mosquitto.conf", conf);
    proc.start({"mosquitto", "-c", dir.file("mosquitto.conf")}, dir.path, dir.file("broker.out"),
               dir.file("broker.err"));
    port_open(port, 10);
}

void Broker::stop()
{
    if (proc.pid > 0) {
        proc.signal(SIGTERM);
        proc.wait(10);
    }
}

std::string probe_conf(const std::string &more, const std::string &left,
                       const std::string &right)
{
    return std::string("pcm_type.probe { lib \"") + PROBE_LIB + "\" }\n"
           "pcm.default {\n  type probe\n  " + more + "\n"
           "  left  { " + left + " }\n"
           "  right { " + right + " }\n}\n";
}

std::string probe(const std::string &more)
{
    return probe_conf(more, "amplitude 12000 frequency 60",
                      "amplitude 5000 frequency 60 phase -25\n"
                      "          harmonics [ { order 3 amplitude 900 phase -40 } ]");
}

Meter::Meter(const std::string &cal)
{
    dir.write("vorlencal.dat", cal.empty() ? "200\n0.0271 0.0005 0\n" + dir.file("run.dat") + "\n"
                                           : cal);
    set_probe(probe());
}

void Meter::set_probe(const std::string &conf)
{
    dir.write("probe.tmp", conf);
    rename(dir.file("probe.tmp").c_str(), dir.file("probe.conf").c_str());
}

std::vector<std::string> Meter::env() const
{
    return {"ALSA_CONFIG_PATH=" + dir.file("probe.conf")};
}

void Meter::start(std::vector<std::string> args)
{
    args.insert(args.begin(), TARNOLOG_BIN);
    proc.start(args, dir.path, dir.file("out.txt"), dir.file("err.txt"), env());
}

ProcResult Meter::run(const std::vector<std::string> &args, double timeout)
{
    return runproc(TARNOLOG_BIN, args, dir.path, env(), timeout);
}

std::vector<std::string> Meter::header(const std::string &name) const
{
    auto ls = lines(csvtext(name));
    return ls.empty() ? std::vector<std::string>() : split(ls[0], ',');
}

std::vector<std::vector<std::string>> Meter::rows(const std::string &name) const
{
    std::vector<std::vector<std::string>> r;
    auto ls = lines(csvtext(name));
    for (size_t k = 1; k < ls.size(); k++)
        r.push_back(split(ls[k], ','));
    return r;
}

double Meter::col(const std::vector<std::string> &row, const std::string &column,
                  const std::string &name) const
{
    auto h = header(name);
    for (size_t k = 0; k < h.size() && k < row.size(); k++)
        if (h[k] == column)
            return strtod(row[k].c_str(), nullptr);
    ADD_FAILURE() << "no column " << column;
    return NAN;
}

bool Meter::wait_rows(size_t n, double timeout)
{
    return eventually([&] { return rows().size() >= n; }, timeout);
}

// The page's DOM once it settled in headless Chromium.
std::string chromium_dom(const std::string &url)
{
    TmpDir profile;
    auto r = runproc("/usr/bin/chromium",
                     {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                      "--no-first-run", "--disable-background-networking",
                      "--disable-component-update", "--disable-sync",
                      "--user-data-dir=" + profile.path, "--window-size=1000,1400",
                      "--virtual-time-budget=1000", "--dump-dom", url},
                     profile.path, {}, 90);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}
