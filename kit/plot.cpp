// Plots of the kit: a page in page units (origin top left, y down) drawn
// into an image with one scale for x and y, then handed to the draw widget
// or written to a PNG file.
#include "dislin.h"
#include "kitint.h"
#include "kittest.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include <QCoreApplication>
#include <QPainter>
#include <QPointer>
#include <QWidget>

namespace {

const int TEXTH = 36;  // text height, page units
const int TICLEN = 24; // tick length, page units

// Output settings: they outlive a plot.
struct Out {
    bool screen = true;
    QString fil = "dislin.png";
    int pw = 2970, ph = 2100;
    int xid = 0;
    int imgw = 779, imgh = 467;
} out;

struct Plot {
    QImage img;
    double s = 1;
    bool screen = true;
    QString fil;
    QPointer<QWidget> area;
    int nxa = 300, nya = 1800, nxl = 2370, nyl = 1500;
    bool revers[3] = {false, false, false};
    int dig[3] = {1, 1, 1};
    QString nam[3];
    bool axes = false; // an axis system is open and valid
    double xa = 0, xe = 1, ya = 0, ye = 1;
    double L = 0, R = 0, T = 0, B = 0; // axis box in pixels
    QColor cur = Qt::white;
};

// A plot opened while another is open (a callback dispatched by endgrf)
// stacks on it, so it can't scribble on the one below.
std::vector<Plot> plots;

Plot *cur(const char *who)
{
    if (plots.empty()) {
        kit_warn("%s: no plot open (disini missing)", who);
        return nullptr;
    }
    return &plots.back();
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

QFont textfont(const Plot &p)
{
    QFont f;
    f.setFamilies({"Sans Serif"});
    // TEXTH is about the height of a capital letter.
    f.setPixelSize(std::max(1, (int)lround(TEXTH * p.s * 1.35)));
    return f;
}

// Decimals of a label: ndig >= 0 forces them; -2 picks the fewest that show
// the first label and the step, at most the float's seven digits.
int decimals(int ndig, double first, double step, double big)
{
    if (ndig >= 0)
        return ndig;
    if (ndig != -2)
        return 0;
    int dmax = 6;
    if (big >= 1)
        dmax = std::max(0, 7 - ((int)floor(log10(big)) + 1));
    for (int d = 0; d < dmax; d++) {
        double m = pow(10.0, d);
        bool ok = true;
        for (double v : {first, step}) {
            double a = fabs(v) * m;
            if (fabs(a - nearbyint(a)) > 1e-6 * std::max(a, 1.0))
                ok = false;
        }
        if (ok)
            return d;
    }
    return dmax;
}

QString label(double v, int ndig, int d)
{
    if (fabs(v) < 0.5 * pow(10.0, -d))
        v = 0; // no "-0.00"
    if (ndig == 0)
        return QString::number(v, 'f', 0) + ".";
    return QString::number(v, 'f', d);
}

// Label values from first by step inside [a, e]; at most a few hundred.
std::vector<double> labels(double a, double e, double first, double step)
{
    std::vector<double> v;
    double lo = std::min(a, e), hi = std::max(a, e), eps = 1e-4 * (hi - lo);
    if (!std::isfinite(first) || first < lo - eps || first > hi + eps)
        return v;
    v.push_back(first);
    if (!(std::isfinite(step) && step != 0))
        return v;
    for (int k = 1; k < 500; k++) {
        double x = first + k * step;
        if (x < lo - eps || x > hi + eps)
            break;
        v.push_back(x);
    }
    return v;
}

// A page position in whole pixels; far-off ones stay far off but in range.
double pix(double v)
{
    return std::round(std::clamp(v, -1e6, 1e6));
}

double maxabs(const std::vector<double> &v)
{
    double m = 0;
    for (double x : v)
        m = std::max(m, fabs(x));
    return m;
}

double mapx(const Plot &p, double x)
{
    return p.L + (x - p.xa) / (p.xe - p.xa) * (p.R - p.L);
}

double mapy(const Plot &p, double y)
{
    return p.B - (y - p.ya) / (p.ye - p.ya) * (p.B - p.T);
}

// Liang-Barsky: clips the segment to the box; false when nothing is left.
bool clip(double &x0, double &y0, double &x1, double &y1, double L, double T, double R, double B)
{
    double t0 = 0, t1 = 1, dx = x1 - x0, dy = y1 - y0;
    double pp[4] = {-dx, dx, -dy, dy}, qq[4] = {x0 - L, R - x0, y0 - T, B - y0};
    for (int i = 0; i < 4; i++) {
        if (pp[i] == 0) {
            if (qq[i] < 0)
                return false;
        } else {
            double r = qq[i] / pp[i];
            if (pp[i] < 0)
                t0 = std::max(t0, r);
            else
                t1 = std::min(t1, r);
        }
    }
    if (t0 > t1)
        return false;
    double ox = x0, oy = y0;
    x0 = ox + t0 * dx;
    y0 = oy + t0 * dy;
    x1 = ox + t1 * dx;
    y1 = oy + t1 * dy;
    return true;
}

typedef float v4f __attribute__((vector_size(16)));
typedef int v4i __attribute__((vector_size(16)));
const int CHUNK = 32;

// The lowest and highest of CHUNK y values, four at a time; false unless
// every x lies in [b0, b1) and every y is a finite number.
bool chunk(const float *x, const float *y, float b0, float b1, float &mn, float &mx)
{
    const v4f lo0 = {b0, b0, b0, b0}, hi0 = {b1, b1, b1, b1};
    const v4f big = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
    v4f lo, hi;
    memcpy(&lo, y, sizeof lo);
    hi = lo;
    v4i bad = {0, 0, 0, 0};
    for (int k = 0; k < CHUNK; k += 4) {
        v4f xv, yv;
        memcpy(&xv, x + k, sizeof xv);
        memcpy(&yv, y + k, sizeof yv);
        v4f ay = yv < 0 ? -yv : yv;
        bad |= ~(xv >= lo0) | ~(xv < hi0) | ~(ay <= big);
        lo = yv < lo ? yv : lo;
        hi = yv > hi ? yv : hi;
    }
    if (bad[0] | bad[1] | bad[2] | bad[3])
        return false;
    mn = std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3]));
    mx = std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]));
    return true;
}

// Where in the chunk from here the value is.
int find(const float *y, int from, float v)
{
    for (int k = from; k < from + CHUNK; k++)
        if (y[k] == v)
            return k;
    return from;
}

// Same pixels as the whole polyline, at a cost set by the width: of the
// points that fall into one pixel column in a row only the first, the
// lowest, the highest and the last are kept, in their order. The line
// through them covers the column as the whole line does, and the steps
// between columns stay as they are. Long runs in one column are taken a
// chunk at a time with vector compares.
void polyline(QPainter &pa, const Plot &p, const float *xr, const float *yr, int n)
{
    std::vector<QLineF> segs;
    segs.reserve(4096);
    double L = p.L, R = p.R, T = p.T, B = p.B;
    double sx = (R - L) / (p.xe - p.xa), sy = (B - T) / (p.ye - p.ya);
    auto X = [&](int i) { return L + (xr[i] - p.xa) * sx; };
    auto Y = [&](int i) { return B - (yr[i] - p.ya) * sy; };
    bool have = false; // a point of the current piece was kept
    double px = 0, py = 0;
    auto keep = [&](int i) {
        // Clip to a little more than the box, so the painter's own clip
        // decides the edge pixels and huge values never reach it.
        double x0 = px, y0 = py, x1 = X(i), y1 = Y(i);
        if (have && clip(x0, y0, x1, y1, L - 2, T - 2, R + 2, B + 2))
            segs.emplace_back(x0, y0, x1, y1);
        px = X(i);
        py = Y(i);
        have = true;
    };
    bool run = false; // a column run is open
    long col = 0;
    float b0 = 1, b1 = 0; // the run's column in data units; empty at first
    int first = 0, last = 0, ilo = 0, ihi = 0;
    int clo = -1, chi = -1; // lowest/highest found in the chunk from here
    float lo = 0, hi = 0;
    auto flush = [&] {
        if (!run)
            return;
        if (clo >= 0)
            ilo = find(yr, clo, lo);
        if (chi >= 0)
            ihi = find(yr, chi, hi);
        int a = std::min(ilo, ihi), b = std::max(ilo, ihi);
        if (a != first && a != last)
            keep(a);
        if (b != first && b != last && b != a)
            keep(b);
        if (last != first)
            keep(last);
        run = false;
        b0 = 1;
        b1 = 0;
    };
    auto add = [&](int i, float yv) {
        if (yv < lo) {
            lo = yv;
            ilo = i;
            clo = -1;
        } else if (yv > hi) {
            hi = yv;
            ihi = i;
            chi = -1;
        }
        last = i;
    };
    for (int i = 0; i < n; i++) {
        float xv = xr[i], yv = yr[i];
        // Most points stay in the column of the point before: only compare.
        if (xv >= b0 && xv < b1 && std::isfinite(yv)) {
            add(i, yv);
            // Whole chunks in the column, probed by their last point.
            float mn, mx;
            while (i + CHUNK < n && xr[i + CHUNK] >= b0 && xr[i + CHUNK] < b1 &&
                   chunk(xr + i + 1, yr + i + 1, b0, b1, mn, mx)) {
                if (mn < lo) {
                    lo = mn;
                    clo = i + 1;
                }
                if (mx > hi) {
                    hi = mx;
                    chi = i + 1;
                }
                i += CHUNK;
                last = i;
            }
            continue;
        }
        double x = X(i), y = Y(i);
        if (!std::isfinite(x) || !std::isfinite(y)) {
            flush(); // a gap in the data breaks the line
            have = false;
            continue;
        }
        long c = (long)floor(std::clamp(x, -1e9, 1e9));
        if (run && c == col) { // at a column edge, by rounding
            add(i, yv);
            continue;
        }
        flush();
        keep(i);
        run = true;
        col = c;
        first = last = ilo = ihi = i;
        clo = chi = -1;
        lo = hi = yv;
        double e0 = p.xa + (c - L) / sx, e1 = p.xa + (c + 1 - L) / sx;
        b0 = (float)std::min(e0, e1);
        b1 = (float)std::max(e0, e1);
    }
    flush();
    pa.drawLines(segs.data(), (int)segs.size());
}

void handover(Plot &p, bool now)
{
    if (p.screen && p.area)
        kit_draw_set(p.area, p.img, now);
}

} // namespace

QStringList kit_axis_labels(float a, float e, float first, float step, int ndig)
{
    std::vector<double> v = labels(a, e, first, step);
    int d = decimals(ndig, first, step, maxabs(v));
    QStringList l;
    for (double x : v)
        l << label(x, ndig, d);
    return l;
}

void kit_plot_reset()
{
    plots.clear();
    out = Out();
}

void setxid(int id, const char *copt)
{
    QString o = QString::fromLocal8Bit(copt ? copt : "").toUpper();
    if (o == "NONE" || id == 0) {
        out.xid = 0;
        return;
    }
    if (o != "WIDGET")
        kit_warn("setxid: option %s taken as WIDGET", copt ? copt : "");
    if (!kit_draw_area(id))
        kit_warn("setxid: no draw widget with id %d", id);
    out.xid = id;
}

void metafl(const char *cfmt)
{
    QString f = QString::fromLocal8Bit(cfmt ? cfmt : "").toUpper();
    if (f == "CONS" || f == "XWIN" || f == "SCREEN")
        out.screen = true;
    else if (f == "PNG")
        out.screen = false;
    else
        kit_warn("metafl: format %s not known, output stays as it was", cfmt ? cfmt : "");
}

void setfil(const char *cfil)
{
    out.fil = QString::fromLocal8Bit(cfil ? cfil : "");
}

void winsiz(int nw, int nh)
{
    if (nw < 1 || nh < 1 || nw > 20000 || nh > 20000) {
        kit_warn("winsiz: size %d x %d refused", nw, nh);
        return;
    }
    out.imgw = nw;
    out.imgh = nh;
}

void page(int nxp, int nyp)
{
    if (nxp < 1 || nyp < 1) {
        kit_warn("page: size %d x %d refused", nxp, nyp);
        return;
    }
    out.pw = nxp;
    out.ph = nyp;
}

void disini(void)
{
    kit_app();
    Plot p;
    p.screen = out.screen;
    p.fil = out.fil;
    QSize sz(out.imgw, out.imgh);
    if (p.screen) {
        p.area = kit_draw_area(out.xid);
        if (p.area)
            sz = p.area->size();
        else
            kit_warn("disini: no draw widget set (setxid); the plot is not shown");
    }
    sz = sz.expandedTo(QSize(1, 1));
    p.img = QImage(sz, QImage::Format_RGB32);
    p.img.fill(Qt::black);
    p.s = std::min((double)sz.width() / out.pw, (double)sz.height() / out.ph);
    p.nxa = out.pw / 10;
    p.nya = out.ph - out.ph / 10;
    p.nxl = out.pw - 2 * (out.pw / 10);
    p.nyl = out.ph - 2 * (out.ph / 10);
    plots.push_back(p);
}

void pagfll(int nclr)
{
    if (Plot *p = cur("pagfll"))
        p->img.fill(tablecolor(nclr));
}

void axspos(int nxa, int nya)
{
    if (Plot *p = cur("axspos")) {
        p->nxa = nxa;
        p->nya = nya;
    }
}

void axslen(int nxl, int nyl)
{
    if (Plot *p = cur("axslen")) {
        p->nxl = nxl;
        p->nyl = nyl;
    }
}

void ticpos(const char *copt, const char *cax)
{
    Plot *p = cur("ticpos");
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
    Plot *p = cur("labdig");
    if (!p)
        return;
    int m = axes(cax);
    for (int i = 0; i < 3; i++)
        if (m & (1 << i))
            p->dig[i] = ndig;
}

void name(const char *cstr, const char *cax)
{
    Plot *p = cur("name");
    if (!p)
        return;
    int m = axes(cax);
    for (int i = 0; i < 3; i++)
        if (m & (1 << i))
            p->nam[i] = QString::fromLocal8Bit(cstr ? cstr : "");
}

void graf(float xa, float xe, float xor_, float xstp, float ya, float ye, float yor, float ystp)
{
    Plot *pp = cur("graf");
    if (!pp)
        return;
    Plot &p = *pp;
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
    std::vector<double> xl = labels(xa, xe, xor_, xstp);
    int dx = decimals(p.dig[0], xor_, xstp, maxabs(xl));
    double xin = p.revers[0] ? -tl : tl; // ticks outward for LABELS
    double ylab = B + gap + (p.revers[0] ? 0 : tl);
    int labh = fm.height();
    for (double v : xl) {
        double x = pix(mapx(p, v));
        pa.drawLine(QLineF(x, B, x, B + xin));
        pa.drawLine(QLineF(x, T, x, T - xin));
        QString s = label(v, p.dig[0], dx);
        int w = fm.horizontalAdvance(s);
        pa.drawText(QPointF(x - w / 2.0, ylab + fm.ascent()), s);
    }
    if (!p.nam[0].isEmpty()) {
        int w = fm.horizontalAdvance(p.nam[0]);
        pa.drawText(QPointF((L + R) / 2.0 - w / 2.0, ylab + labh + 2 * gap + fm.ascent()), p.nam[0]);
    }

    std::vector<double> yl = labels(ya, ye, yor, ystp);
    int dy = decimals(p.dig[1], yor, ystp, maxabs(yl));
    double yin = p.revers[1] ? -tl : tl;
    double xlab = L - gap - (p.revers[1] ? 0 : tl);
    int widest = 0;
    for (double v : yl) {
        double y = pix(mapy(p, v));
        pa.drawLine(QLineF(L, y, L - yin, y));
        pa.drawLine(QLineF(R, y, R + yin, y));
        QString s = label(v, p.dig[1], dy);
        int w = fm.horizontalAdvance(s);
        widest = std::max(widest, w);
        pa.drawText(QPointF(xlab - w, y - labh / 2.0 + fm.ascent()), s);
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
    Plot *p = cur("color");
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
    Plot *p = cur("curve");
    if (!p || !p->axes || n < 2 || !xray || !yray)
        return;
    QPainter pa(&p->img);
    pa.setPen(QPen(p->cur, 0));
    pa.setClipRect(QRect((int)p->L, (int)p->T, (int)(p->R - p->L) + 1, (int)(p->B - p->T) + 1));
    polyline(pa, *p, xray, yray, n);
}

void messag(const char *cstr, int nx, int ny)
{
    Plot *p = cur("messag");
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
    Plot *p = cur("endgrf");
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
    Plot *pp = cur("disfin");
    if (!pp)
        return;
    Plot p = *pp;
    plots.pop_back();
    if (p.screen) {
        handover(p, true);
    } else if (!p.img.save(p.fil, "PNG")) {
        kit_warn("disfin: cannot write %s", p.fil.toLocal8Bit().constData());
    }
}
