// Opens a large page in the window, offscreen, and prints how long it took and
// what the process holds in memory before, after, and once a small page has
// replaced it. Usage: open_run LARGE_PAGE SMALL_PAGE
#include "forms/Unit1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Resident memory of this process in MiB, from /proc.
double residentMiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(amperize);
    InitApplication();
    if (argc < 3) qFatal("usage: open_run LARGE_PAGE SMALL_PAGE");
    TForm1 form1;
    form1.show();
    QApplication::processEvents();
    const double before = residentMiB();
    QElapsedTimer timer;
    timer.start();
    form1.OpenCommandLine({QString::fromLocal8Bit(argv[1])});
    QApplication::processEvents();
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    const double loaded = residentMiB();
    form1.OpenCommandLine({QString::fromLocal8Bit(argv[2])});
    QApplication::processEvents();
    const double after = residentMiB();
    const double size = static_cast<double>(QFileInfo(QString::fromLocal8Bit(argv[1])).size()) / (1 << 20);
    std::printf(
        "%.1f MiB page: opened in %.2f s; memory %.0f MiB before, %.0f MiB with it (%.1f times its size),"
        " %.0f MiB after a small page\n",
        size, seconds, before, loaded, (loaded - before) / size, after);
    return 0;
}
