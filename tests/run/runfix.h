// What the run and waveform tests share: the virtual probe's ALSA
// configuration, the real window built offscreen, and a watcher that
// answers the message boxes a run shows.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QImage>

class QPushButton;
class QTimer;
struct TmpDir;

// One channel of the virtual probe, in sample units of the 16-bit input
// (full scale 32767): amplitude, frequency in Hz, phase in degrees, offset.
struct ProbeCh {
    double amp = 0, freq = 60, phase = 0, dc = 0;
};

// Writes a self-contained ALSA configuration whose default capture device
// is the virtual probe with these two channels (extra: more plug-in keys,
// one "key value" per line) and points ALSA_CONFIG_PATH at it.
void use_probe(const TmpDir &dir, const ProbeCh &left, const ProbeCh &right,
               const std::string &extra = "");

// The reading the probe's two sines give: the mean product of voltage and
// current over whole periods, times both factors.
double analytic_power(const ProbeCh &v, const ProbeCh &c, float vfact, float curfact);

// Goes into dir, writes its vorlencal.dat, reads it as start-up does and
// builds and shows the real window.
void open_window(const TmpDir &dir, const std::string &calfile);

QPushButton *button(const char *text);
void set_field(int id, const char *text);

// Data file lines, line ends taken off; a last line without its end is
// kept as it stands (partial[0] tells).
std::vector<std::string> file_lines(const std::string &path, bool *partial = nullptr);

// Polls every 10 ms while the run dispatches events: records the text of
// every message box ("|" for the line breaks, as the program wrote it)
// and confirms it; calls tick (if any) on every poll without a box.
struct BoxWatch {
    std::vector<std::string> texts;
    std::function<void()> tick;
    QTimer *timer;
    BoxWatch();
    ~BoxWatch();
};

// Counts pixels of one exact colour inside a rectangle of an image.
int count_rgb(const QImage &img, int x0, int y0, int x1, int y1, int r, int g, int b);
