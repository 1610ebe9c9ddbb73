// Builds the real main window inside a test process, as main does after
// start-up, with Qt's offscreen platform.
#pragma once

#include <QRect>
#include <QString>
#include <functional>
#include <ostream>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// Start-up values used unless a test sets its own default path.
extern const char kDefPath[];

// Forgets any earlier window, sets the calibration values, the default data
// file path and the display texts, builds the window and shows it.
void open_window(const char *defpath = kDefPath);

// The widget of a row of the window's table (1 to 23): ids are handed out
// in creation order after the form's id 1.
QWidget *row_widget(int row);
QLineEdit *field(int id);
QPushButton *button(int row);

// Every label at exactly this rectangle, oldest first, and the widget that
// shows at the rectangle's centre.
std::vector<QLabel *> labels_at(const QRect &r);
QWidget *shown_at(const QRect &r);
QString shown_text(const QRect &r);

// Runs f once, as soon as ready() holds, from the event loop (a dialog's
// own loop included).
void when(std::function<bool()> ready, std::function<void()> f);

// Lets the event loop run for about ms milliseconds.
void pump(int ms);

// Readable QStrings in test failures.
void PrintTo(const QString &s, std::ostream *os);

extern const QRect kPointsRect, kFirstSaveRect, kSaveRect;
