// Runs the window's Go over every file in a folder, offscreen, and prints the
// seconds it took; the benchmark scripts compare it with amperize-cli.
// Usage: go_run FOLDER
#include "forms/Dialogs.h"
#include "forms/Unit1.h"
#include "forms/Unit2.h"
#include "forms/Unit3.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(amperize);
    InitApplication();
    if (argc < 2) qFatal("usage: go_run FOLDER");
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    QStringList paths;
    for (const QString& name : folder.entryList({"*.htm", "*.html"}, QDir::Files, QDir::Name))
        paths << folder.absoluteFilePath(name);

    TForm1 form1;
    form1.show();
    form1.OpenFiles(paths);

    // The closing count comes up as a modal box: note it and close it.
    QString summary;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            summary = box->text();
            box->buttons().first()->click();
        }
    });
    closer.start(1);

    QElapsedTimer timer;
    timer.start();
    form1.BitBtn2Click();
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    std::printf("%.3f\n", seconds);
    std::fprintf(stderr, "%s\n", qPrintable(summary));
    return 0;
}
