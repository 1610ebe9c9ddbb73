#include "runfix.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "dislin.h"
#include "kittest.h"
#include "shared.h"
#include "startup.h"
#include "tmpdir.h"
#include "window.h"

static std::string chan_keys(const char *side, const ProbeCh &c)
{
    char buf[512];
    snprintf(buf, sizeof buf,
             "  %s { amplitude %.17g frequency %.17g phase %.17g offset %.17g noise 0 }\n",
             side, c.amp, c.freq, c.phase, c.dc);
    return buf;
}

void use_probe(const TmpDir &dir, const ProbeCh &left, const ProbeCh &right,
               const std::string &extra)
{
    std::ostringstream conf;
    conf << "pcm_type.probe {\n  lib \"" << PROBE_PLUGIN << "\"\n}\n"
         << "pcm.!default {\n  type probe\n"
         << chan_keys("left", left) << chan_keys("right", right);
    std::istringstream ex(extra);
    std::string line;
    while (std::getline(ex, line))
        if (!line.empty())
            conf << "  " << line << "\n";
    conf << "}\n";
    dir.write("asound.conf", conf.str());
    setenv("ALSA_CONFIG_PATH", dir.file("asound.conf").c_str(), 1);
}

double analytic_power(const ProbeCh &v, const ProbeCh &c, float vfact, float curfact)
{
    double dphi = (v.phase - c.phase) * M_PI / 180.0;
    return std::fabs(v.amp * c.amp / 2.0 * std::cos(dphi) * vfact * curfact);
}

void open_window(const TmpDir &dir, const std::string &calfile)
{
    if (chdir(dir.path.c_str()) != 0)
        abort();
    dir.write("vorlencal.dat", calfile);
    kit_reset();
    vol = 0;
    vfact = curfact = 0.0f;
    pshift = 0;
    defsavfil[0] = '\0';
    if (read_calfile() != 0)
        abort();
    format_texts();
    build_window();
    kit_show();
}

QPushButton *button(const char *text)
{
    for (QPushButton *b : kit_client_area()->findChildren<QPushButton *>())
        if (b->text() == text)
            return b;
    return nullptr;
}

void set_field(int id, const char *text)
{
    static_cast<QLineEdit *>(kit_widget(id))->setText(text);
}

std::vector<std::string> file_lines(const std::string &path, bool *partial)
{
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    while (at < all.size()) {
        size_t nl = all.find('\n', at);
        if (nl == std::string::npos) {
            out.push_back(all.substr(at));
            if (partial)
                *partial = true;
            return out;
        }
        out.push_back(all.substr(at, nl - at));
        at = nl + 1;
    }
    if (partial)
        *partial = false;
    return out;
}

BoxWatch::BoxWatch() : timer(new QTimer)
{
    QObject::connect(timer, &QTimer::timeout, [this] {
        if (QMessageBox *box = kit_message_box()) {
            std::string s = box->text().toStdString();
            for (char &ch : s)
                if (ch == '\n')
                    ch = '|';
            texts.push_back(s);
            box->button(QMessageBox::Ok)->click();
        } else if (tick) {
            tick();
        }
    });
    timer->start(10);
}

BoxWatch::~BoxWatch()
{
    delete timer;
}

int count_rgb(const QImage &img, int x0, int y0, int x1, int y1, int r, int g, int b)
{
    int n = 0;
    QRgb want = qRgb(r, g, b);
    for (int y = std::max(0, y0); y < std::min(img.height(), y1); y++)
        for (int x = std::max(0, x0); x < std::min(img.width(), x1); x++)
            if ((img.pixel(x, y) & 0xffffff) == (want & 0xffffff))
                n++;
    return n;
}
