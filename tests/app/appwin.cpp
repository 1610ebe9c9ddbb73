#include "appwin.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "dislin.h"
#include "kittest.h"
#include "shared.h"
#include "startup.h"
#include "window.h"

const char kDefPath[] = "/home/someone/measurements/appliances/the-fridge-in-the-cellar.dat";
const QRect kPointsRect(420, 68, 200, 16);
const QRect kFirstSaveRect(10, 102, 630, 18);
const QRect kSaveRect(10, 102, 620, 18);

void open_window(const char *defpath)
{
    kit_reset();
    vol = 200;
    vfact = 0.25f;
    curfact = 0.015f;
    pshift = -3;
    snprintf(defsavfil, sizeof defsavfil, "%s", defpath);
    savfil[0] = '\0';
    duration = interval = ndata = 0;
    format_texts();
    build_window();
    kit_show();
    if (!QTest::qWaitForWindowExposed(kit_main_window()))
        fprintf(stderr, "the main window was not exposed\n");
}

QWidget *row_widget(int row)
{
    return kit_widget(row + 1);
}

QLineEdit *field(int id)
{
    return qobject_cast<QLineEdit *>(kit_widget(id));
}

QPushButton *button(int row)
{
    return qobject_cast<QPushButton *>(row_widget(row));
}

std::vector<QLabel *> labels_at(const QRect &r)
{
    std::vector<QLabel *> v;
    for (QObject *o : kit_client_area()->children()) {
        auto *l = qobject_cast<QLabel *>(o);
        if (l && l->geometry() == r)
            v.push_back(l);
    }
    return v;
}

QWidget *shown_at(const QRect &r)
{
    return kit_client_area()->childAt(r.center());
}

QString shown_text(const QRect &r)
{
    auto *l = qobject_cast<QLabel *>(shown_at(r));
    if (!l || l->geometry() != r)
        return "(no label at that rectangle on top)";
    return l->text();
}

void when(std::function<bool()> ready, std::function<void()> f)
{
    auto *t = new QTimer;
    QObject::connect(t, &QTimer::timeout, [t, ready, f] {
        if (ready()) {
            t->stop();
            t->deleteLater();
            f();
        }
    });
    t->start(10);
}

void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

void pump(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}
