// What the widget half and the plot half of the kit share.
#pragma once

#include <QImage>

class QWidget;

// The one QApplication, made on first need.
void kit_app();

// Prints one of the kit's own warnings on the console.
void kit_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The draw widget with this id, or nullptr.
QWidget *kit_draw_area(int id);
// Hands a finished picture to a draw widget; now = paint it before returning.
void kit_draw_set(QWidget *area, const QImage &pic, bool now);
QImage kit_draw_get(QWidget *area);

// Forgets every plot setting (the widgets are about to go).
void kit_plot_reset();
