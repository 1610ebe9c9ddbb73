// The kit's hooks for tests: they reach the Qt objects behind the ids and
// the kit's state, which the program itself never needs.
#include "kitint.h"
#include "kittest.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QAction>
#include <QFileDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTimer>

QWidget *kit_widget(int id)
{
    KitEntry *e = kit_entry(id);
    return e ? e->w.data() : nullptr;
}

QLabel *kit_field_label(int id)
{
    KitEntry *e = kit_entry(id);
    return e ? e->lab.data() : nullptr;
}

QMainWindow *kit_main_window()
{
    KitEntry *f = kit_main_form();
    return f ? static_cast<QMainWindow *>(f->w.data()) : nullptr;
}

QWidget *kit_client_area()
{
    KitEntry *f = kit_main_form();
    return f ? f->client.data() : nullptr;
}

QAction *kit_menu_action(const char *t)
{
    QMainWindow *w = kit_main_window();
    if (!w)
        return nullptr;
    QList<QAction *> acts = w->menuBar()->actions();
    for (int i = 0; i < acts.size(); i++) {
        QAction *a = acts[i];
        if (QString(a->text()).remove('&') == t)
            return a;
        if (a->menu())
            acts += a->menu()->actions();
    }
    return nullptr;
}

void kit_show()
{
    KitEntry *f = kit_main_form();
    if (f)
        kit_show_form(*f);
}

QImage kit_picture()
{
    for (auto &e : kwid.ents)
        if (e.kind == K_DRAW && e.w)
            return kit_draw_get(e.w);
    return QImage();
}

QMessageBox *kit_message_box()
{
    for (size_t i = kwid.boxes.size(); i-- > 0;)
        if (kwid.boxes[i] && kwid.boxes[i]->isVisible())
            return kwid.boxes[i];
    return nullptr;
}

QFileDialog *kit_file_dialog()
{
    return kwid.filedlg && kwid.filedlg->isVisible() ? kwid.filedlg.data() : nullptr;
}

void kit_on_dialog(std::function<void()> f)
{
    kit_app();
    auto *t = new QTimer;
    auto waited = std::make_shared<int>(0);
    QObject::connect(t, &QTimer::timeout, t, [t, f, waited] {
        if (kit_message_box() || kit_file_dialog()) {
            t->stop();
            t->deleteLater();
            f();
        } else if (++*waited > 2000) {
            fprintf(stderr, "kit_on_dialog: no dialog opened within 20 s\n");
            abort();
        }
    });
    t->start(10);
}

void kit_reset()
{
    for (auto &b : kwid.boxes)
        delete b.data();
    delete kwid.filedlg.data();
    for (auto &e : kwid.ents)
        if (e.kind == K_FORM)
            delete e.w.data();
    kwid = WidgetState();
    kplot = PlotState();
}
