// Time from start to the main window shown.
//
// StartToShown/offscreen: a fresh child process runs start-up and the
// window build with Qt's offscreen platform, and reports the moment the
// shown window has been exposed and painted.
// StartToShown/X: the real tarnoke binary is started against an Xvfb
// server; the clock stops when the server maps its titled window. Skipped
// when Xvfb can't be started.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWindow>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dislin.h"
#include "shared.h"
#include "startup.h"
#include "window.h"
#include "xserver.h"

static double now_s(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static std::string scratch(void)
{
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/bench_window.XXXXXX";
        dir = mkdtemp(tmpl);
        FILE *fp = fopen((dir + "/vorlencal.dat").c_str(), "w");
        fputs("200\n0.25 1.5e-2 -3\n/tmp/bench_window_run.dat\n", fp);
        fclose(fp);
        atexit([] {
            unlink((dir + "/vorlencal.dat").c_str());
            rmdir(dir.c_str());
        });
    }
    return dir;
}

// Stops the clock once the window has been exposed and its first paint
// has gone through the event queue.
class ShownFilter : public QObject {
public:
    int fd;
    explicit ShownFilter(int fd_) : fd(fd_) {}
    bool eventFilter(QObject *obj, QEvent *ev) override
    {
        QWindow *w = qobject_cast<QWindow *>(obj);
        if (ev->type() == QEvent::Expose && w && w->isExposed() &&
            w->title() == "Zuzaz Eradaro") {
            int out = fd;
            QTimer::singleShot(0, [out] {
                double t1 = now_s();
                if (write(out, &t1, sizeof t1) != (ssize_t)sizeof t1)
                    _exit(3);
                _exit(0);
            });
        }
        return false;
    }
};

static void BM_StartToShownOffscreen(benchmark::State &state)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string dir = scratch();
    for (auto _ : state) {
        int p[2];
        if (pipe(p) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        double t0 = now_s();
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            alarm(20);
            if (chdir(dir.c_str()) != 0)
                _exit(2);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            char arg0[] = "tarnoke", arg1[] = "-man";
            char *argv[] = {arg0, arg1, nullptr};
            get_option(2, argv);
            read_calfile();
            format_texts();
            build_window();
            QCoreApplication::instance()->installEventFilter(new ShownFilter(p[1]));
            wgfin();
            _exit(4);
        }
        close(p[1]);
        double t1 = 0;
        ssize_t n = read(p[0], &t1, sizeof t1);
        close(p[0]);
        int ws = 0;
        waitpid(pid, &ws, 0);
        if (n != (ssize_t)sizeof t1) {
            state.SkipWithError("the child did not report a shown window");
            return;
        }
        state.SetIterationTime(t1 - t0);
    }
}
BENCHMARK(BM_StartToShownOffscreen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Xlib's macros (Expose, ...) clash with Qt's names: include it after them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// One Xvfb server for the whole benchmark run.
static std::string xdisplay(void)
{
    static XServer server;
    return server.display;
}

static bool is_main_window(Display *dpy, Window w)
{
    char *title = nullptr;
    bool yes = XFetchName(dpy, w, &title) && title && strcmp(title, "Zuzaz Eradaro") == 0;
    if (title)
        XFree(title);
    return yes;
}

static void BM_StartToShownX(benchmark::State &state)
{
    std::string disp = xdisplay();
    Display *dpy = disp.empty() ? nullptr : XOpenDisplay(disp.c_str());
    if (!dpy) {
        state.SkipWithError("no Xvfb server");
        return;
    }
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    std::string dir = scratch();
    std::string envdisp = "DISPLAY=" + disp;
    for (auto _ : state) {
        XSync(dpy, True);
        double t0 = now_s();
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(2);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            putenv(const_cast<char *>(envdisp.c_str()));
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            execl(TARNOKE_BIN, "tarnoke", "-man", (char *)nullptr);
            _exit(127);
        }
        double t1 = 0;
        while (t1 == 0 && now_s() - t0 < 20) {
            if (!XPending(dpy)) {
                fd_set fds;
                FD_ZERO(&fds);
                FD_SET(ConnectionNumber(dpy), &fds);
                timeval tv = {0, 100000};
                select(ConnectionNumber(dpy) + 1, &fds, nullptr, nullptr, &tv);
                continue;
            }
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == MapNotify && is_main_window(dpy, ev.xmap.window))
                t1 = now_s();
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (t1 == 0) {
            state.SkipWithError("tarnoke showed no window within 20 s");
            break;
        }
        state.SetIterationTime(t1 - t0);
    }
    XCloseDisplay(dpy);
}
BENCHMARK(BM_StartToShownX)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

BENCHMARK_MAIN();
