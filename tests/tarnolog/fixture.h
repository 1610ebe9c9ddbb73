// What the tarnolog tests need around the real binary: a real mosquitto
// broker on a free loopback port, real mosquitto_sub clients, and child
// processes that run while the test acts on them.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "runproc.h"
#include "tmpdir.h"

// Debian's broker with a configuration of the test's own.
struct Broker {
    TmpDir dir;
    int port = 0;
    std::string extra;      // more configuration lines
    Child proc;

    // Picks a free port the first time; starts the broker and waits until
    // it takes connections.
    void start(const std::string &more = "");
    void stop();
    bool running() const { return proc.pid > 0; }
    ~Broker() { stop(); }
};

int free_port(void);

// True once a TCP connection to 127.0.0.1:port succeeds, within timeout_s.
bool port_open(int port, double timeout_s);

// Polls until pred() holds or timeout_s passes; the result of the last try.
template <class F> bool eventually(F pred, double timeout_s);

void sleep_s(double s);

// The lines of a text.
std::vector<std::string> lines(const std::string &text);

// Fields of one comma-separated line.
std::vector<std::string> split(const std::string &s, char sep);

std::string slurp(const std::string &path);

// The virtual probe's ALSA configuration as the default capture device,
// with the plug-in's options and each channel's settings.
std::string probe_conf(const std::string &more, const std::string &left,
                       const std::string &right);

// The page at url as headless Chromium leaves its DOM once it settled.
std::string chromium_dom(const std::string &url);

// The usual probe: 60 Hz, 12000 counts of voltage, a current of 5000
// counts lagging 25 degrees with an 18 % third harmonic.
std::string probe(const std::string &more = "");

// A folder with a calibration file and the probe's configuration, and the
// logger run in it.
struct Meter {
    TmpDir dir;
    Child proc;

    // cal: the calibration file's text; empty: factors 0.0271 and 0.0005,
    // no shift, the data path run.dat (so the CSV is run.csv).
    explicit Meter(const std::string &cal = "");
    // alsa-lib reads a configuration again when it changed, so the probe's
    // settings take effect at the next open. Written beside and renamed,
    // so that an open never sees half a file.
    void set_probe(const std::string &conf);
    std::vector<std::string> env() const;
    void start(std::vector<std::string> args);
    ProcResult run(const std::vector<std::string> &args, double timeout = 60);
    std::string csvtext(const std::string &name = "run.csv") const { return dir.read(name); }
    std::vector<std::string> header(const std::string &name = "run.csv") const;
    // Data rows of the CSV, split into fields.
    std::vector<std::vector<std::string>> rows(const std::string &name = "run.csv") const;
    // A row's value in the column named so.
    double col(const std::vector<std::string> &row, const std::string &column,
               const std::string &name = "run.csv") const;
    bool wait_rows(size_t n, double timeout = 30);
};

#include <chrono>
template <class F> bool eventually(F pred, double timeout_s)
{
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds((long)(timeout_s * 1000));
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        sleep_s(0.05);
    }
    return pred();
}

#include <csignal>
#include <unistd.h>
#include <gtest/gtest.h>

// A client that prints "retain topic payload" per message.
struct Sub {
    Child proc;
    std::string file;
    void start(const Broker &b, const std::string &topic, std::vector<std::string> more = {})
    {
        static int n = 0;
        std::string id = "check" + std::to_string(getpid()) + "-" + std::to_string(++n);
        std::vector<std::string> argv = {"mosquitto_sub", "-h", "127.0.0.1", "-p",
                                         std::to_string(b.port), "-q", "1", "-i", id, "-t",
                                         topic, "-F", "%r %t %p"};
        argv.insert(argv.end(), more.begin(), more.end());
        file = b.dir.file(id + ".txt");
        proc.start(argv, b.dir.path, file, b.dir.file(id + ".err"));
        // Subscribed once the broker has answered it.
        EXPECT_TRUE(eventually(
            [&] { return slurp(b.dir.file("broker.err")).find("Sending SUBACK to " + id) !=
                         std::string::npos; },
            10))
            << "no subscription from " << id;
    }
    struct msg {
        bool retained;
        std::string topic, payload;
    };
    std::vector<msg> msgs() const
    {
        std::vector<msg> r;
        for (const auto &l : lines(slurp(file))) {
            size_t a = l.find(' '), b = l.find(' ', a + 1);
            if (a == std::string::npos || b == std::string::npos)
                continue;
            r.push_back({l.substr(0, a) == "1", l.substr(a + 1, b - a - 1), l.substr(b + 1)});
        }
        return r;
    }
    std::vector<msg> on(const std::string &topic) const
    {
        std::vector<msg> r;
        for (auto &m : msgs())
            if (m.topic == topic)
                r.push_back(m);
        return r;
    }
    void stop()
    {
        proc.signal(SIGTERM);
        proc.wait(5);
    }
};

