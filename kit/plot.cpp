// Plots of the kit: a page in page units (origin top left, y down) drawn
// into an image with one scale for x and y, then handed to the draw widget
// or written to a PNG file.
#include "dislin.h"
#include "kitint.h"
#include "plotmath.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QCoreApplication>
#include <QPainter>
#include <QPointer>
#include <QWidget>

PlotState kplot;

namespace {

const int TEXTH = 36;  // text height, page units
const int TICLEN = 24; // tick length, page units

KitPlot *cur(const char *who)
{
    if (kplot.plots.empty()) {
        kit_warn("%s: no plot open (disini missing)", who);
        return nullptr;
    }
    return &kplot.plots.back();
}

int axes(const char *cax)
{
    int m = 0;
    for (const char *c = cax ? cax : ""; *c; c++) {
        char u = (char)toupper((unsigned char)*c);
        if (u == 'X')
            m |= 1;
        else if (u == 'Y')
            m |= 2;
        else if (u == 'Z')
            m |= 4;
    }
    return m;
}

QColor tablecolor(int n)
{
    if (n <= 0)
        return Qt::black;
    if (n >= 255)
        return Qt::white;
    // A rainbow from blue to red in between, as screen tables have it.
    return QColor::fromHsv((int)(240 - 240.0 * (n - 1) / 253), 255, 255);
}

QFont textfont(const KitPlot &p)
{
    QFont f;
    f.setFamilies({"Sans Serif"});
    // TEXTH is about the height of a capital letter.
    f.setPixelSize(std::max(1, (int)lround(TEXTH * p.s * 1.35)));
    return f;
}

// A page position in whole pixels; far-off ones stay far off but in range.
double pix(double v)
{
    return std::round(std::clamp(v, -1e6, 1e6));
}

double mapx(const KitPlot &p, double x)
{
    return p.L + (x - p.xa) / (p.xe - p.xa) * (p.R - p.L);
}

double mapy(const KitPlot &p, double y)
{
    return p.B - (y - p.ya) / (p.ye - p.ya) * (p.B - p.T);
}

void handover(KitPlot &p, bool now)
{
    if (p.screen && p.area)
        kit_draw_set(p.area, p.img, now);
}

} // namespace

void setxid(int id, const char *copt)
{
    QString o = QString::fromLocal8Bit(copt ? copt : "").toUpper();
    if (o == "NONE" || id == 0) {
        kplot.out.xid = 0;
        return;
    }
    if (o != "WIDGET")
        kit_warn("setxid: option %s taken as WIDGET", copt ? copt : "");
    if (!kit_draw_area(id))
        kit_warn("setxid: no draw widget with id %d", id);
    kplot.out.xid = id;
}

void metafl(const char *cfmt)
{
    QString f = QString::fromLocal8Bit(cfmt ? cfmt : "").toUpper();
    if (f == "CONS" || f == "XWIN" || f == "SCREEN")
        kplot.out.screen = true;
    else if (f == "PNG")
        kplot.out.screen = false;
    else
        kit_warn("metafl: format %s not known, output stays as it was", cfmt ? cfmt : "");
}

void setfil(const char *cfil)
{
    kplot.out.fil = QString::fromLocal8Bit(cfil ? cfil : "");
}

void winsiz(int nw, int nh)
{
    if (nw < 1 || nh < 1 || nw > 20000 || nh > 20000) {
        kit_warn("winsiz: size %d x %d refused", nw, nh);
        return;
    }
    kplot.out.imgw = nw;
    kplot.out.imgh = nh;
}

void page(int nxp, int nyp)
{
    if (nxp < 1 || nyp < 1) {
        kit_warn("page: size %d x %d refused", nxp, nyp);
        return;
    }
    kplot.out.pw = nxp;
    kplot.out.ph = nyp;
}

void disini(void)
{
    kit_app();
    KitPlot p;
    p.screen = kplot.out.screen;
    p.fil = kplot.out.fil;
    QSize sz(kplot.out.imgw, kplot.out.imgh);
    if (p.screen) {
        p.area = kit_draw_area(kplot.out.xid);
        if (p.area)
            sz = p.area->size();
        else
            kit_warn("disini: no draw widget set (setxid); the plot is not shown");
    }
    sz = sz.expandedTo(QSize(1, 1));
    p.img = QImage(sz, QImage::Format_RGB32);
    p.img.fill(Qt::black);
    p.s = std::min((double)sz.width() / kplot.out.pw, (double)sz.height() / kplot.out.ph);
    p.nxa = kplot.out.pw / 10;
    p.nya = kplot.out.ph - kplot.out.ph / 10;
    p.nxl = kplot.out.pw - 2 * (kplot.out.pw / 10);
    p.nyl = kplot.out.ph - 2 * (kplot.out.ph / 10);
    kplot.plots.push_back(p);
}

void pagfll(int nclr)
{
    if (KitPlot *p = cur("pagfll"))
        p->img.fill(tablecolor(nclr));
}

void axspos(int nxa, int nya)
{
    if (KitPlot *p = cur("axspos")) {
        p->nxa = nxa;
        p->nya = nya;
    }
}

void axslen(int nxl, int nyl)
{
    if (KitPlot *p = cur("axslen")) {
        p->nxl = nxl;
        p->nyl = nyl;
    }
}

void ticpos(const char *copt, const char *cax)
{
    KitPlot *p = cur("ticpos");
    if (!p)
        return;
    QString o = QString::fromLocal8Bit(copt ? copt : "").toUpper();
    bool rev = o == "REVERS";
    if (!rev && o != "LABELS")
        kit_warn("ticpos: option %s not known, taken as LABELS", copt ? copt : "");
    int m = axes(cax);
    for (int i = 0; i < 3; i++)
        if (m & (1 << i))
            p->revers[i] = rev;
}

void labdig(int ndig, const char *cax)
{
    KitPlot *p = cur("labdig");
    if (!p)
        return;
    int m = axes(cax);
    for (int i = 0; i < 3; i++)
        if (m & (1 << i))
            p->dig[i] = ndig;
}

void name(const char *cstr, const char *cax)
{
    KitPlot *p = cur("name");
    if (!p)
        return;
    int m = axes(cax);
    for (int i = 0; i < 3; i++)
        if (m & (1 << i))
            p->nam[i] = QString::fromLocal8Bit(cstr ? cstr : "");
}

void graf(float xa, float xe, float xor_, float xstp, float ya, float ye, float yor, float ystp)
{
    KitPlot *pp = cur("graf");
    if (!pp)
        return;
    KitPlot &p = *pp;
    p.axes = false;
    bool finite = std::isfinite(xa) && std::isfinite(xe) && std::isfinite(ya) && std::isfinite(ye);
    if (!finite || xa == xe || ya == ye) {
        kit_warn("graf: empty or invalid axis range (x %g to %g, y %g to %g); "
                 "no axis system and no curves until endgrf",
                 xa, xe, ya, ye);
        return;
    }
    p.axes = true;
    p.xa = xa;
    p.xe = xe;
    p.ya = ya;
    p.ye = ye;
    p.L = pix((double)p.nxa * p.s);
    p.R = pix(((double)p.nxa + p.nxl) * p.s);
    p.B = pix((double)p.nya * p.s);
    p.T = pix(((double)p.nya - p.nyl) * p.s);

    QPainter pa(&p.img);
    pa.setPen(QPen(p.cur, 0));
    pa.setFont(textfont(p));
    QFontMetrics fm = pa.fontMetrics();
    int L = (int)p.L, R = (int)p.R, T = (int)p.T, B = (int)p.B;
    pa.drawRect(L, T, R - L, B - T);

    double tl = TICLEN * p.s, gap = 20 * p.s;
    // x axis: ticks at the labels, on all four sides of the box.
    std::vector<AxisLabel> xl = axis_labels(xa, xe, xor_, xstp, p.dig[0]);
    double xin = p.revers[0] ? -tl : tl; // ticks outward for LABELS
    double ylab = B + gap + (p.revers[0] ? 0 : tl);
    int labh = fm.height();
    for (const AxisLabel &lab : xl) {
        double x = pix(mapx(p, lab.v));
        pa.drawLine(QLineF(x, B, x, B + xin));
        pa.drawLine(QLineF(x, T, x, T - xin));
        int w = fm.horizontalAdvance(lab.text);
        pa.drawText(QPointF(x - w / 2.0, ylab + fm.ascent()), lab.text);
    }
    if (!p.nam[0].isEmpty()) {
        int w = fm.horizontalAdvance(p.nam[0]);
        pa.drawText(QPointF((L + R) / 2.0 - w / 2.0, ylab + labh + 2 * gap + fm.ascent()), p.nam[0]);
    }

    std::vector<AxisLabel> yl = axis_labels(ya, ye, yor, ystp, p.dig[1]);
    double yin = p.revers[1] ? -tl : tl;
    double xlab = L - gap - (p.revers[1] ? 0 : tl);
    int widest = 0;
    for (const AxisLabel &lab : yl) {
        double y = pix(mapy(p, lab.v));
        pa.drawLine(QLineF(L, y, L - yin, y));
        pa.drawLine(QLineF(R, y, R + yin, y));
        int w = fm.horizontalAdvance(lab.text);
        widest = std::max(widest, w);
        pa.drawText(QPointF(xlab - w, y - labh / 2.0 + fm.ascent()), lab.text);
    }
    if (!p.nam[1].isEmpty()) {
        int w = fm.horizontalAdvance(p.nam[1]);
        pa.save();
        pa.translate(xlab - widest - 2 * gap - fm.descent(), (T + B) / 2.0 + w / 2.0);
        pa.rotate(-90);
        pa.drawText(QPointF(0, 0), p.nam[1]);
        pa.restore();
    }
}

void color(const char *cname)
{
    KitPlot *p = cur("color");
    if (!p)
        return;
    static const struct {
        const char *n;
        QColor c;
    } tab[] = {
        {"FORE", Qt::white},         {"BACK", Qt::black},        {"WHITE", Qt::white},
        {"BLACK", Qt::black},        {"RED", QColor(255, 0, 0)}, {"GREEN", QColor(0, 255, 0)},
        {"BLUE", QColor(0, 0, 255)}, {"CYAN", Qt::cyan},         {"YELLOW", Qt::yellow},
        {"ORANGE", QColor(255, 165, 0)}, {"MAGENTA", Qt::magenta}, {"GRAY", Qt::gray},
        {"GREY", Qt::gray},
    };
    QByteArray u = QByteArray(cname ? cname : "").toUpper();
    for (auto &t : tab)
        if (u == t.n) {
            p->cur = t.c;
            return;
        }
    kit_warn("color: colour %s not known", cname ? cname : "");
}

void curve(const float *xray, const float *yray, int n)
{
    KitPlot *p = cur("curve");
    if (!p || !p->axes || n < 2 || !xray || !yray)
        return;
    QPainter pa(&p->img);
    pa.setPen(QPen(p->cur, 0));
    pa.setClipRect(QRect((int)p->L, (int)p->T, (int)(p->R - p->L) + 1, (int)(p->B - p->T) + 1));
    Frame f{p->L, p->T, p->R, p->B, p->xa, p->xe, p->ya, p->ye};
    std::vector<Seg> segs = decimate(f, xray, yray, n);
    std::vector<QLineF> lines;
    lines.reserve(segs.size());
    for (const Seg &g : segs)
        lines.emplace_back(g.x0, g.y0, g.x1, g.y1);
    pa.drawLines(lines.data(), (int)lines.size());
}

void messag(const char *cstr, int nx, int ny)
{
    KitPlot *p = cur("messag");
    if (!p)
        return;
    QPainter pa(&p->img);
    pa.setPen(p->cur);
    pa.setFont(textfont(*p));
    pa.drawText(QPointF(nx * p->s, ny * p->s + pa.fontMetrics().ascent()),
                QString::fromLocal8Bit(cstr ? cstr : ""));
}

void endgrf(void)
{
    KitPlot *p = cur("endgrf");
    if (!p)
        return;
    p->axes = false;
    handover(*p, false);
    // The only point at which a long run lets the window's events through.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void disfin(void)
{
    KitPlot *pp = cur("disfin");
    if (!pp)
        return;
    KitPlot p = *pp;
    kplot.plots.pop_back();
    if (p.screen) {
        handover(p, true);
    } else if (!p.img.save(p.fil, "PNG")) {
        kit_warn("disfin: cannot write %s", p.fil.toLocal8Bit().constData());
    }
}
