// amperize: the window program.
#include "forms/Unit1.h"
#include "forms/Unit2.h"
#include "forms/Unit3.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[]) {
#ifdef __linux__
    // Without a display Qt can only abort; say what to do instead.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
        std::fputs(
            "amperize: no display to open the window on. Run it in a desktop session, or under\n"
            "xvfb-run (xvfb-run amperize), or use amperize-cli to convert files from a terminal.\n",
            stderr);
        return 1;
    }
#endif
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(amperize);  // the pictures of the forms library
    InitApplication();

    QCommandLineParser parser;
    parser.setApplicationDescription("Rewrites accented letters in HTML pages as named entities.");
    parser.addHelpOption();
    parser.addPositionalArgument("FILE", "Pages to list, all from one folder; the first is shown.", "[FILE...]");
    parser.process(app);

    // The main window makes the progress and help windows; all live until the end.
    TForm1 form1;
    form1.show();
    const QStringList files = parser.positionalArguments();
    if (!files.isEmpty()) QTimer::singleShot(0, &form1, [&form1, files] { form1.OpenCommandLine(files); });
    return app.exec();
}
