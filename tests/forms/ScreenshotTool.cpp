// Saves pictures of the windows in the states a user sees them, to look at:
// the main window with two files listed, the help window, the About box and
// the progress window. Usage: screenshot_tool OUTPUT_FOLDER
#include "forms/Dialogs.h"
#include "forms/Unit1.h"
#include "forms/Unit2.h"
#include "forms/Unit3.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>
#include <QThread>
#include <QTimer>

namespace {

// The window as the screen shows it, with the frame and caption the window
// manager gives it.
void save(QWidget* w, const QString& folder, const QString& name) {
    for (int i = 0; i < 10; ++i) {  // time for the window manager to place and frame it
        QApplication::processEvents();
        QThread::msleep(30);
    }
    const QString path = QDir(folder).filePath(name);
    const QRect frame = w->frameGeometry();
    const QPixmap shot = w->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    if (!shot.save(path)) qFatal("cannot save %s", qPrintable(path));
    qInfo("%s", qPrintable(path));
}

void writePage(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
    f.write(bytes);
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(amperize);
    InitApplication();
    if (argc < 2) qFatal("usage: screenshot_tool OUTPUT_FOLDER");
    const QString out = QDir(argv[1]).absolutePath();
    QDir().mkpath(out);
    const QString pages = QDir(out).filePath("pages");
    QDir().mkpath(pages);
    writePage(pages + "/index.htm",
              "<html>\r\n<body>\r\n<h1>Caf\xE9 Malm\xF6</h1>\r\n<p>Sm\xF6rg\xE5s & "
              "cr\xE8me br\xFBl\xE9"
              "e</p>\r\n<p>\xA9 1998</p>\r\n</body>\r\n</html>\r\n");
    writePage(pages + "/news.html", "<p>Ma\xF1\x61na</p>\r\n");

    TForm1 form1;
    TForm2& form2 = *form1.ProgressWindow();
    TForm3& form3 = *form1.HelpWindow();
    form1.show();

    amperize::dialogs::setOpenFilesAnswer([&] { return QStringList{pages + "/index.htm", pages + "/news.html"}; });
    form1.BitBtn1Click();
    form1.findChild<QListWidget*>("ListBox1")->setCurrentRow(0);
    save(&form1, out, "main-window.png");

    form3.show();
    save(&form3, out, "help-window.png");
    form3.hide();

    QTimer::singleShot(100, [&] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            save(box, out, "about-box.png");
            box->close();
        }
    });
    form1.SpeedButton3Click();

    form2.show();
    form2.SetUpBar(TForm2::Bar::Lines, 3);
    form2.SetUpBar(TForm2::Bar::Files, 7);
    form2.Step(TForm2::Bar::Lines);
    form2.Step(TForm2::Bar::Lines);
    for (int i = 0; i < 3; ++i) form2.Step(TForm2::Bar::Files);
    save(&form2, out, "progress-window.png");
    return 0;
}
