// What the kit's parts share: the state of each half in one struct, and
// the calls the plot half and the test hooks make into the widget half.
#pragma once

#include <vector>

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPointer>
#include <QRect>
#include <QString>

class QFileDialog;
class QLabel;
class QMessageBox;
class QWidget;

// ---- the widget half

enum Kind { K_FORM, K_LABEL, K_FIELD, K_BUTTON, K_DRAW };

struct KitEntry {
    Kind kind;
    QPointer<QWidget> w;      // what the id names
    QPointer<QLabel> lab;     // labelled field: its static label
    QPointer<QWidget> client; // form: the client area below the menu bar
    QRect outer;              // form: outer rectangle on the screen
    void (*cbk)(int) = nullptr;
};

// Ids are indexes into ents, from 1; the rest are the settings that the
// next widget takes and the dialogs that are open.
struct WidgetState {
    std::vector<KitEntry> ents;
    QRect nextrect{0, 0, 100, 20};
    QString title;
    QString helptext;
    Qt::Alignment labjus = Qt::AlignLeft;
    QFont curfont;
    bool havefont = false;
    bool menuok = true, menuquit = true, menuhelp = true;
    QPointer<QWidget> lastfocus; // end of the Tab chain so far
    std::vector<QPointer<QMessageBox>> boxes;
    QPointer<QFileDialog> filedlg;
};
extern WidgetState kwid;

// The one QApplication, made on first need.
void kit_app();

// Prints one of the kit's own warnings on the console.
void kit_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The entry of an id, or nullptr; the first form still there, or nullptr.
KitEntry *kit_entry(int id);
KitEntry *kit_main_form();
// Shows a form at its outer rectangle, frame included.
void kit_show_form(KitEntry &f);

// The draw widget with this id, or nullptr.
QWidget *kit_draw_area(int id);
// Hands a finished picture to a draw widget; now = paint it before returning.
void kit_draw_set(QWidget *area, const QImage &pic, bool now);
QImage kit_draw_get(QWidget *area);

// ---- the plot half

// Output settings: they outlive a plot.
struct PlotOut {
    bool screen = true;
    QString fil = "dislin.png";
    int pw = 2970, ph = 2100;
    int xid = 0;
    int imgw = 779, imgh = 467;
};

struct KitPlot {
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

struct PlotState {
    PlotOut out;
    // A plot opened while another is open (a callback dispatched by
    // endgrf) stacks on it, so it can't scribble on the one below.
    std::vector<KitPlot> plots;
};
extern PlotState kplot;
