// The arithmetic of the kit's plots, kept apart from painting so that it
// can be checked by itself: which segments draw a curve, and which values
// and texts label an axis.
#pragma once

#include <QString>
#include <vector>

// A line from (x0, y0) to (x1, y1) in pixels.
struct Seg {
    double x0, y0, x1, y1;
};

// The axis box in pixels (y grows downwards) and the data range it shows.
struct Frame {
    double L, T, R, B;
    double xa, xe, ya, ye;
};

// The segments that draw the polyline through the n points: the same
// pixels as the whole line at a cost set by the width. Of the points that
// fall into one pixel column in a row only the first, the lowest, the
// highest and the last are kept, in their order. A point that isn't a
// finite number breaks the line. Segments are clipped to a little more
// than the box, so huge values never reach a painter.
std::vector<Seg> decimate(const Frame &f, const float *x, const float *y, int n);

struct AxisLabel {
    double v;     // where, in data units
    QString text;
};

// The labels graf writes along an axis from a to e: from first by step,
// at most a few hundred. ndig >= 0 gives the decimals (0: a whole number
// with a point), -1 none, -2 the fewest that show first and step.
std::vector<AxisLabel> axis_labels(double a, double e, double first, double step, int ndig);
