// The windows driven headless: real widgets, real modal boxes answered by the test.
#include "../Pages.h"
#include "../TestSupport.h"
#include "GuiSupport.h"
#include "core/EntityTable.h"
#include "forms/Dialogs.h"
#include "forms/PageEditor.h"
#include "forms/TextCodec.h"
#include "forms/Unit1.h"
#include "forms/Unit2.h"
#include "forms/Unit3.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QSettings>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>

#include <memory>

using namespace testing_support;
namespace dialogs = amperize::dialogs;

namespace {

// Turns a path into the QString form in which the forms report files, so a path can be handed to
// openFiles and compared with CurrentFile().
QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

}  // namespace

// Drives one main window per test through its real widgets and checks what lands on disk. QtTest
// runs initTestCase once, then wraps each private slot, and each data row of a slot, in init and
// cleanup, so a test starts with a new form1 and an empty folder. The helpers above "private
// slots:" are plain methods and are therefore not run as tests. A check that fails returns from
// its function at once, which is why several tests undo things before they compare.
class WindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TForm1> form1;
    // Lives as long as the test object, because XDG_CONFIG_HOME points at it for the whole run.
    TempDir config;
    // Both pointers are fetched again by init, since cleanup destroys the form1 they came from.
    // The test never deletes them.
    TForm2* form2 = nullptr;  // made by form1
    TForm3* form3 = nullptr;
    // Held by pointer so that cleanup can choose the moment the folder goes away, which is after
    // form1.
    std::unique_ptr<TempDir> dir;

    // The widgets are looked up by object name on each call, so they belong to the form1 of the
    // current test. Renaming a widget in the form makes findChild return null here.
    QListWidget* list() { return form1->findChild<QListWidget*>("ListBox1"); }
    PageEditor* memo() { return form1->findChild<PageEditor*>("Memo1"); }
    // Button 1 opens files, 2 runs Go, 3 shows the About box and 4 opens the help window.
    QToolButton* button(int n) { return form1->findChild<QToolButton*>(QString("SpeedButton%1").arg(n)); }
    QStringList listed() {
        QStringList names;
        for (int i = 0; i < list()->count(); ++i) names << list()->item(i)->text();
        return names;
    }
    // Key presses carrying each character, as a keyboard with any layout sends them.
    void typeInEditor(const QString& text) {
        // The text goes in at the cursor. After a page is loaded that is its start, so typing "X"
        // into kPage saves as "X<p>Malm...".
        memo()->setFocus();
        for (const QChar c : text) {
            // The key code says nothing, so the editor has to take the character from the event's
            // text. That also lets tests type characters no keyboard key stands for, such as
            // U+4E2D.
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
            // sendEvent delivers the press before it returns, so the editor already holds the
            // character when the helper ends.
            QApplication::sendEvent(memo(), &press);
        }
    }
    // Open Files through the real button, the dialog answered with these paths.
    void openFiles(const QStringList& paths) {
        // The paths are captured by value, and an empty list plays the part of a cancelled dialog.
        dialogs::setOpenFilesAnswer([paths] { return paths; });
        button(1)->click();
        // Without an answer set, dialogs::openFiles shows the real file dialog, which
        // nothingIsStoredOutsideThePages relies on.
        dialogs::setOpenFilesAnswer({});
    }
    // Writes the same content under each name and returns the full paths in the order of the
    // names, so paths[i] belongs to names[i]. A file that exists is overwritten, which lets a test
    // put its pages back to the start state.
    QStringList pages(const QStringList& names, const std::string& content = kPage) {
        QStringList paths;
        for (const auto& n : names) {
            writeFile(*dir / n.toStdString(), content);
            paths << q(*dir / n.toStdString());
        }
        return paths;
    }

private slots:
    void initTestCase() {
        // Where Qt would keep settings: it must stay empty (see nothingIsStoredOutsideThePages).
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.path().string()));
        // Qt needs this explicit call when resources are linked in from a static library. It comes
        // before the first form is made.
        Q_INIT_RESOURCE(amperize);
        InitApplication();
    }
    // Both windows are reached through form1, so form1 has to be made first.
    void init() {
        dir = std::make_unique<TempDir>();
        form1 = std::make_unique<TForm1>();
        form2 = form1->ProgressWindow();
        form3 = form1->HelpWindow();
        form1->show();
    }
    // The order matters: the dialog answers go first, then the form, and its folder last, so no
    // form is left working on a folder that has been removed.
    void cleanup() {
        dialogs::setOpenFilesAnswer({});
        dialogs::setSaveFileNameAnswer({});
        form1->TakeEditorText();  // take the editor text, then forget it
        form1.reset();
        // Opening files makes their folder the current one, so the process has to step out of the
        // temporary folder before it is removed. Otherwise the next test would start in a folder
        // that no longer exists.
        QDir::setCurrent(QDir::tempPath());
        dir.reset();
    }

    void startsWithTheCurrentFolderAndNothingLoaded() {
        QCOMPARE(form1->windowTitle(), QString("Amperize"));
        QCOMPARE(form1->Folder(), QDir::toNativeSeparators(QDir::currentPath()));
        QVERIFY(form1->findChild<QCheckBox*>("CheckBox1")->isChecked());
        QCOMPARE(form1->findChild<QCheckBox*>("CheckBox1")->text(), QString("Backup"));
        QVERIFY(memo()->toPlainText().isEmpty());
        QVERIFY(!form1->Modified());
        QVERIFY(form1->CurrentFile().isEmpty());
        QVERIFY(!form2->isVisible());
        QVERIFY(!form3->isVisible());
        QCOMPARE(button(2)->toolTip(), QString("Go !!!"));
        QCOMPARE(list()->toolTip(), QString("Righ button-Delete.Double click to open."));
        // These objects are checked for existence alone. The name is passed as the message, so a
        // failure tells which one is missing.
        for (const char* name : {"ToolBar1", "ToolButton1", "Panel1", "Panel2", "StatusBar1", "SpeedButton5",
                                 "SpeedButton6", "Delete1", "PopupMenu1"})
            QVERIFY2(form1->findChild<QObject*>(name), name);
    }

    void openFilesListsThemAndShowsTheFirst() {
        const QStringList paths = pages({"a.htm", "b.htm"});
        writeFile(*dir / "a.htm", "first\xE9");
        openFiles(paths);
        QCOMPARE(listed(), QStringList({"a.htm", "b.htm"}));
        QCOMPARE(form1->Folder(), QDir::toNativeSeparators(q(dir->path())));
        QCOMPARE(QDir::currentPath(), q(dir->path()));
        QCOMPARE(memo()->toPlainText(), QString::fromUtf8("first\u00e9"));
        QCOMPARE(form1->CurrentFile(), q(*dir / "a.htm"));
        QVERIFY(!form1->Modified());

        // Again: the list is replaced. Cancelled: nothing changes.
        openFiles(pages({"c.htm"}));
        QCOMPARE(listed(), QStringList({"c.htm"}));
        // An empty answer is a cancelled dialog, so c.htm stays listed and stays in the editor.
        openFiles({});
        QCOMPARE(listed(), QStringList({"c.htm"}));
        QCOMPARE(form1->CurrentFile(), q(*dir / "c.htm"));
    }

    void openFilesOffersToSaveEditsFirst() {
        const QStringList paths = pages({"a.htm", "b.htm"});
        openFiles({paths[0]});
        typeInEditor("X");
        {
            // The braces end one set of answers before the next is made, so texts() holds just the
            // boxes of this step.
            ModalAnswers answers({"&Yes"});
            openFiles({paths[1]});
            QCOMPARE(answers.texts(), QStringList({"Save file?"}));
            QCOMPARE(answers.seen[0].title, QString("Confirm"));
        }
        // Yes writes the edit to the page being left, a.htm, before b.htm is loaded. The file
        // keeps its single-byte characters and its CR LF line ends.
        QCOMPARE(readFile(*dir / "a.htm"), std::string("X<p>Malm\xF6 caf\xE9</p>\r\n<p>\xA9 1998</p>\r\n"));
        typeInEditor("Y");
        {
            ModalAnswers answers({"&No"});
            openFiles({paths[0]});
            QCOMPARE(answers.texts(), QStringList({"Save file?"}));
        }
        // No drops the "Y", so b.htm still has its first content although the editor had changed
        // it.
        QCOMPARE(readFile(*dir / "b.htm"), kPage);
        QCOMPARE(form1->CurrentFile(), paths[0]);
    }

    void dropOpensFilesFromOneFolderOnly() {
        const QStringList paths = pages({"a.htm", "b.htm"});
        fs::create_directory(*dir / "other");
        writeFile(*dir / "other" / "c.htm", kPage);
        // Builds the event a file manager's drop would cause. It is passed through a QObject
        // pointer because event() is public there and protected in QWidget.
        auto drop = [&](const QStringList& files) {
            QMimeData data;
            QList<QUrl> urls;
            for (const auto& f : files) urls << QUrl::fromLocalFile(f);
            data.setUrls(urls);
            QDropEvent event(QPointF(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            // Straight to the window: Qt delivers a drop only to the target of a real drag.
            static_cast<QObject*>(form1.get())->event(&event);
        };
        {
            ModalAnswers answers;
            // One file from another folder refuses the whole drop: a.htm is not listed either, as
            // the check after the block shows.
            drop({paths[0], q(*dir / "other" / "c.htm")});
            QCOMPARE(answers.texts(), QStringList({"The files must all lie in one folder."}));
        }
        QVERIFY(listed().isEmpty());
        drop(paths);
        QCOMPARE(listed(), QStringList({"a.htm", "b.htm"}));
        QCOMPARE(form1->CurrentFile(), paths[0]);
    }

    void theCommandLineOpensFilesAsADropDoes() {
        const QStringList paths = pages({"a.htm", "b.htm"});
        fs::create_directory(*dir / "other");
        writeFile(*dir / "other" / "c.htm", kPage);
        const QString before = QDir::currentPath();
        // With "other" as the current folder, the relative name c.htm resolves there while
        // paths[0] lies one level up, so the two arguments name different folders.
        QDir::setCurrent(q(*dir / "other"));
        {
            ModalAnswers answers;
            form1->OpenCommandLine({"c.htm", paths[0]});
            QCOMPARE(answers.texts(), QStringList({"The files must all lie in one folder."}));
        }
        QVERIFY(listed().isEmpty());
        // The names are given in reverse order to show that the list keeps the order of the
        // arguments and that the first one, b.htm, is loaded.
        form1->OpenCommandLine({"../b.htm", "../a.htm"});  // relative to the current folder
        // Put back before the checks, so Folder() is seen to name the folder of the pages and not
        // the process's current folder.
        QDir::setCurrent(before);
        QCOMPARE(listed(), QStringList({"b.htm", "a.htm"}));
        QCOMPARE(form1->CurrentFile(), paths[1]);
        QCOMPARE(form1->Folder(), QDir::toNativeSeparators(q(dir->path())));
    }

    void theListKeysAndWindowsBehaveAsOnADesktop() {
        const QStringList paths = pages({"a.htm", "b.htm", "c.htm"});
        openFiles(paths);
        QCOMPARE(form1->focusWidget(), static_cast<QWidget*>(list()));
        QCOMPARE(list()->visualItemRect(list()->item(0)).height(), 16);

        // A double-click below the entries acts on the current entry.
        list()->setCurrentRow(1, QItemSelectionModel::NoUpdate);
        // Three rows of 16 pixels take up the top 48 pixels, and this point is 3 pixels above the
        // lower edge. The next line makes sure it really misses the entries.
        const QPoint below(5, list()->viewport()->height() - 3);
        QVERIFY(!list()->itemAt(below));
        QTest::mouseDClick(list()->viewport(), Qt::LeftButton, {}, below);
        QCOMPARE(form1->CurrentFile(), paths[1]);

        // F5 runs Go; afterwards the list's current entry is the page the editor shows.
        form1->activateWindow();
        // A shortcut reaches its action only while its window is active, so the key must wait for
        // the activation. The same is done again after the message box has closed.
        QVERIFY(QTest::qWaitForWindowActive(form1.get()));
        {
            ModalAnswers answers;
            QTest::keyClick(form1.get(), Qt::Key_F5);
            QCOMPARE(answers.texts(), QStringList({"3 of 3 file(s) fixed"}));
            QVERIFY(answers.seen[0].width >= answers.seen[0].captionWidth + 100);
        }
        // Go works through rows 0 to 2, so the last page converted is c.htm in row 2, and both the
        // list and the editor must end there.
        QCOMPARE(list()->currentRow(), 2);
        QCOMPARE(form1->CurrentFile(), paths[2]);
        form1->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form1.get()));
        {
            ModalAnswers answers;
            QTest::keyClick(form1.get(), Qt::Key_F1, Qt::ShiftModifier);
            QCOMPARE(answers.texts(), QStringList({"1998 by the Amperize authors. amperize@example.org"}));
        }

        // The help window opens in the middle of the screen; the progress window is a
        // tool window with the program's icon and no minimise or maximise button.
        QPoint helpCentre;
        ModalAnswers answers;
        // The click on the help button does not return until the window closes, so its position
        // has to be measured inside this hook, which then closes it.
        answers.onOtherModal = [&](QWidget* w) {
            helpCentre = w->frameGeometry().center();
            w->close();
        };
        form1->move(0, 0);
        button(4)->click();
        const QPoint screenCentre = form3->screen()->availableGeometry().center();
        // The distance is the horizontal plus the vertical offset, so 3 pixels off in each
        // direction still passes. That leaves room for rounding and the frame.
        QVERIFY2((helpCentre - screenCentre).manhattanLength() <= 6,
                 qPrintable(QString("help at %1,%2").arg(helpCentre.x()).arg(helpCentre.y())));
        QVERIFY(form2->windowFlags() & Qt::Tool);
        QVERIFY(!(form2->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        QVERIFY(!form2->windowIcon().isNull());
    }

    // Runs the same five files twice, first stopping with Escape and then by closing the window,
    // and expects the same outcome.
    void escapeOrClosingTheProgressWindowStopsAfterTheCurrentFile() {
        for (const bool escape : {true, false}) {
            QStringList names;
            for (int i = 0; i < 5; ++i) names << QString("p%1.htm").arg(i);
            // Written anew in each pass, because the pass before has converted the first two
            // pages.
            const QStringList paths = pages(names);
            openFiles(paths);
            int files = 0;
            const auto stepped = connect(form2, &TForm2::Stepped, this, [&](TForm2::Bar bar, int) {
                // The file bar steps once a file is done. The counter grows only for that bar, so
                // the stop is asked for right after the second file: p0 and p1 are converted, and
                // p2 to p4 keep their content.
                if (bar != TForm2::Bar::Files || ++files != 2) return;
                if (escape) QTest::keyClick(form2, Qt::Key_Escape);
                else form2->close();
            });
            ModalAnswers answers;
            button(2)->click();
            // The lambda refers to the counter of this pass, and form2 outlives the pass. Left
            // connected, it would touch a variable that is gone when the second pass steps the
            // bar.
            disconnect(stepped);
            QCOMPARE(answers.texts(), QStringList({"2 of 5 file(s) fixed"}));
            for (int i = 0; i < 5; ++i) QCOMPARE(readFile(*dir / names[i].toStdString()), i < 2 ? kConverted : kPage);
            QVERIFY(!form2->isVisible());
        }
        // Not cancellable outside a run: the window closes as any other.
        form2->show();
        form2->close();
        QVERIFY(!form2->isVisible());
    }

    void nothingIsStoredOutsideThePages() {
        pages({"a.htm"});
        QDir::setCurrent(q(dir->path()));
        bool shown = false;
        ModalAnswers answers;
        // Rejecting the dialog is what pressing Cancel does. The flag proves that a real dialog
        // came up, since an empty result alone would not.
        answers.onOtherModal = [&](QWidget* w) {
            if (auto* dialog = qobject_cast<QDialog*>(w)) {
                shown = true;
                dialog->reject();
            }
        };
        QVERIFY(dialogs::openFiles(form1.get()).isEmpty());  // the real file dialog, cancelled
        QVERIFY(shown);
        // Qt's file dialog keeps its state under the organisation name QtProject. sync() writes
        // out changes still held in memory, so the folder cannot look empty just because the write
        // was late.
        QSettings("QtProject").sync();
        QVERIFY2(fs::is_empty(config.path()), "a settings file was written");
    }

    // What the window manager shows, read from the X server: no " — Amperize"
    // after the captions. Runs under Xvfb with a window manager (ctest's
    // window_manager_tests); offscreen there is no window manager to ask.
    void theWindowManagerShowsTheCaptionsAsTheyAre() {
        if (QGuiApplication::platformName() != "xcb") QSKIP("needs an X server with a window manager");
        // Asks the X server for the window's title through the xprop program. The title is read
        // from outside because windowTitle() would return just what the program set.
        const auto shown = [](QWidget* w) {
            QProcess xprop;
            xprop.start("xprop", {"-id", QString::number(w->winId()), "_NET_WM_NAME"});
            xprop.waitForFinished(10000);
            return QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
        };
        QCOMPARE(shown(form1.get()), QString("_NET_WM_NAME(UTF8_STRING) = \"Amperize\""));
        QStringList captions;
        // The answers are used in order: "&No" for the question and "OK" for the information box.
        ModalAnswers answers({"&No", "OK"});
        // The caption exists on the server only while the box is up, so it is read inside the
        // hook. If the box never appears nothing is added, and the comparison of the three
        // captions fails.
        answers.onBox = [&](QMessageBox* box) {
            if (!QTest::qWaitForWindowExposed(box)) return;
            captions << shown(box);
        };
        // The help window is no message box, so it arrives through this hook, which must close it
        // to let the click on button 4 return.
        answers.onOtherModal = [&](QWidget* w) {
            if (!QTest::qWaitForWindowExposed(w)) return;
            captions << shown(w);
            w->close();
        };
        dialogs::confirm(form1.get(), "Save file?");
        dialogs::information(form1.get(), "1 of 1 file(s) fixed");
        button(4)->click();
        QCOMPARE(captions,
                 QStringList({"_NET_WM_NAME(UTF8_STRING) = \"Confirm\"", "_NET_WM_NAME(UTF8_STRING) = \"Amperize\"",
                              "_NET_WM_NAME(UTF8_STRING) = \"Amperize Help\""}));
    }

    // The progress window as the X server has it: a utility window whose Motif
    // hints allow neither minimising nor maximising, and which the window
    // manager offers no maximise for. (Openbox keeps minimise for utility
    // windows whatever the hints say; other window managers follow them.)
    void theProgressWindowAsksForNoMinimiseOrMaximise() {
        if (QGuiApplication::platformName() != "xcb") QSKIP("needs an X server with a window manager");
        form2->show();
        QVERIFY(QTest::qWaitForWindowExposed(form2));
        const auto property = [&](const char* name) {
            QProcess xprop;
            xprop.start("xprop", {"-id", QString::number(form2->winId()), name});
            xprop.waitForFinished(10000);
            return QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
        };
        QString actions;
        // The window manager fills in this property some time after the window appears. The loop
        // asks up to 50 times, 20 ms apart, and stops as soon as the close action is listed.
        for (int attempt = 0; attempt < 50 && !actions.contains("_NET_WM_ACTION_CLOSE"); ++attempt) {
            QTest::qWait(20);
            actions = property("_NET_WM_ALLOWED_ACTIONS");
        }
        const QString type = property("_NET_WM_WINDOW_TYPE");
        const QString hints = property("_MOTIF_WM_HINTS");
        // Closed before the checks, so that a failing one does not leave the window open.
        form2->close();
        QVERIFY2(type.contains("_NET_WM_WINDOW_TYPE_UTILITY"), qPrintable(type));
        QVERIFY2(actions.contains("_NET_WM_ACTION_CLOSE"), qPrintable(actions));
        QVERIFY2(!actions.contains("MAXIMIZE"), qPrintable(actions));
        // flags, functions, decorations, ...: functions given, and without
        // minimise (8) or maximise (16).
        const QStringList fields = hints.section('=', 1).split(',', Qt::SkipEmptyParts);
        QVERIFY2(fields.size() >= 2, qPrintable(hints));
        bool ok = false;
        // Base 0 lets toUInt read both 0x26 and 38. The functions 0x26 are 32 + 4 + 2, with none
        // of the bits 1, 8 and 16 set, so they would pass.
        const unsigned flags = fields[0].trimmed().toUInt(&ok, 0), functions = fields[1].trimmed().toUInt(nullptr, 0);
        // Bit 1 of the flags says that the functions field counts. Without it the values checked
        // next would mean nothing.
        QVERIFY2(ok && (flags & 1), qPrintable(hints));
        // Bit 1 of the functions stands for "all", and then the other bits name what is taken
        // away. It has to be clear for a missing 8 and 16 to mean not allowed.
        QVERIFY2(!(functions & 1) && !(functions & 8) && !(functions & 16), qPrintable(hints));
    }

    void doubleClickOpensTheEntry() {
        const QStringList paths = pages({"a.htm", "b.htm"});
        openFiles(paths);
        list()->setCurrentRow(1);
        form1->ListBox1DblClick();
        QCOMPARE(form1->CurrentFile(), paths[1]);

        typeInEditor("edit ");
        // Moving the current row does not load a page by itself. The edit in b.htm is still there
        // when the double-click asks about it.
        list()->setCurrentRow(0);
        {
            ModalAnswers answers({"&No"});
            form1->ListBox1DblClick();
            QCOMPARE(answers.texts(), QStringList({"Save file?"}));
        }
        QCOMPARE(readFile(*dir / "b.htm"), kPage);
        QCOMPARE(form1->CurrentFile(), paths[0]);
        QVERIFY(!form1->Modified());

        typeInEditor("saved ");
        list()->setCurrentRow(1);
        {
            ModalAnswers answers({"&Yes"});
            form1->ListBox1DblClick();
        }
        // rfind with position 0 matches at the start or not at all, so this is a test for "begins
        // with".
        QVERIFY(readFile(*dir / "a.htm").rfind("saved ", 0) == 0);

        // The file goes but its entry stays in the list. Opening it must report the loss and leave
        // b.htm in the editor.
        fs::remove(*dir / "a.htm");
        list()->setCurrentRow(0);
        {
            ModalAnswers answers;
            form1->ListBox1DblClick();
            QCOMPARE(answers.texts(), QStringList({"File no found"}));
        }
        QCOMPARE(form1->CurrentFile(), paths[1]);
    }

    void doubleClickOnAnEmptyListDoesNothing() {
        ModalAnswers answers;
        // An empty list has no current entry, so there is nothing to open and no box may appear.
        form1->ListBox1DblClick();
        QVERIFY(answers.seen.isEmpty());
        QVERIFY(form1->CurrentFile().isEmpty());
    }

    void deleteRemovesOnlyTheEntry() {
        const QStringList paths = pages({"a.htm", "b.htm"});
        openFiles(paths);
        list()->setCurrentRow(0);
        form1->findChild<QAction*>("Delete1")->trigger();
        QCOMPARE(listed(), QStringList({"b.htm"}));
        QVERIFY(fs::exists(*dir / "a.htm"));
        // Taking the entry out of the list touches neither the file nor the editor, which goes on
        // showing a.htm.
        QCOMPARE(form1->CurrentFile(), paths[0]);
        // With a.htm gone, b.htm has become the current entry, so Enter opens that one.
        QTest::keyClick(list(), Qt::Key_Return);  // Enter opens, as a double-click does
        QCOMPARE(form1->CurrentFile(), paths[1]);
        QTest::keyClick(list(), Qt::Key_Delete);
        QVERIFY(listed().isEmpty());
        form1->Delete1Click();  // nothing left: nothing happens
    }

    void helpIsModalReadOnlyAndComplete() {
        const QStringList lines = TForm3::HelpLines();
        // Every character of the table but Š, š, ý and Ÿ, one a line, after 32 lines of text.
        const auto listed = static_cast<qsizetype>(amperize::EntityTable.size()) - 4;
        QCOMPARE(lines.size(), 32 + listed);
        QCOMPARE(lines[31], QString("The characteres that will be substituted are:"));
        const auto first = static_cast<char>(amperize::EntityTable.front().byte);
        QCOMPARE(lines[32], amperize::decode1252(std::string(1, first)));
        QCOMPARE(lines.mid(32).filter(QRegularExpression("^ ")).size(), 17);
        QVERIFY(lines.contains(QString::fromUtf8("\u00bc'")));
        QVERIFY(lines.contains(QString::fromUtf8("\u00a1 (Spanish exclamation)")));
        for (const char* absent : {"\u0160", "\u0161", "\u00fd", "\u0178"})
            QVERIFY(!lines.contains(QString::fromUtf8(absent)));

        bool wasModal = false, readOnly = false;
        ModalAnswers answers;
        // The click blocks while the window is modal, so the state is recorded here and checked
        // afterwards. A QVERIFY inside the lambda would leave just the lambda, and the test would
        // run on.
        answers.onOtherModal = [&](QWidget* w) {
            if (w != form3) return;
            wasModal = true;
            readOnly = form3->findChild<QPlainTextEdit*>("Memo1")->isReadOnly();
            form3->close();
        };
        button(4)->click();
        QVERIFY(wasModal);
        QVERIFY(readOnly);
        // The editor's plain text joins its lines with a single line feed, so splitting there
        // gives back the lines the window was filled with.
        QCOMPARE(form3->findChild<QPlainTextEdit*>("Memo1")->toPlainText().split('\n'), lines);
        QCOMPARE(form3->windowTitle(), QString("Amperize Help"));

        button(3)->click();
        QCOMPARE(answers.texts(), QStringList({"1998 by the Amperize authors. amperize@example.org"}));
        QCOMPARE(answers.seen[0].title, QString("Amperize"));
    }

    void closingAsksOnlyWhenThereAreEdits() {
        const QStringList paths = pages({"a.htm"});
        openFiles(paths);
        {
            ModalAnswers answers;
            QVERIFY(form1->close());
            QVERIFY(answers.seen.isEmpty());
        }
        // Closing merely hides the window here. The form, its list and the text in the editor
        // remain, so it can be shown and closed again.
        form1->show();
        typeInEditor("No ");
        {
            ModalAnswers answers({"&No"});
            QVERIFY(form1->close());
            QCOMPARE(answers.texts(), QStringList({"Save file?"}));
        }
        QCOMPARE(readFile(*dir / "a.htm"), kPage);
        form1->show();
        typeInEditor("Yes ");
        {
            ModalAnswers answers({"&Yes"});
            QVERIFY(form1->close());
        }
        // Answering No left the file alone but kept the typed text in the editor with the cursor
        // behind it. The second edit follows the first, giving "No Yes <p>".
        QVERIFY(readFile(*dir / "a.htm").rfind("No Yes <p>", 0) == 0);
    }

    void aFailedSaveOnClosingKeepsTheWindowOpen() {
        const QStringList paths = pages({"a.htm"});
        openFiles(paths);
        typeInEditor("edit");
        fs::remove(*dir / "a.htm");
        // A folder under the page's name makes the save fail for root too, which a read-only file
        // may not do.
        fs::create_directory(*dir / "a.htm");  // the save cannot replace a folder
        {
            ModalAnswers answers({"&Yes"});
            QVERIFY(!form1->close());
            // The first box is the question, the second the error. The failed save must then
            // refuse the close and keep the edit marked as unsaved.
            QCOMPARE(answers.texts().size(), 2);
            QVERIFY(answers.texts()[1].startsWith("Cannot create file " + paths[0]));
        }
        QVERIFY(form1->isVisible());
        QVERIFY(form1->Modified());
        fs::remove(*dir / "a.htm");
        // The edit is still there, so closing asks again. This time No lets the window go.
        ModalAnswers answers({"&No"});
        QVERIFY(form1->close());
    }

    void typedTextWithoutAFileAsksWhereToSave() {
        typeInEditor("fresh");
        // An empty name stands for a cancelled save dialog. Answering Yes and then cancelling must
        // count as not closing.
        dialogs::setSaveFileNameAnswer([] { return QString(); });
        {
            ModalAnswers answers({"&Yes"});
            QVERIFY(!form1->close());  // cancelled: nothing saved, nothing lost
        }
        const QString target = q(*dir / "new.htm");
        dialogs::setSaveFileNameAnswer([target] { return target; });
        {
            ModalAnswers answers({"&Yes"});
            QVERIFY(form1->close());
        }
        // The text is written as typed, with no line end added.
        QCOMPARE(readFile(*dir / "new.htm"), "fresh");
    }

    void editorKeepsEveryByteAndEncodesWhatItCannotHold() {
        std::string bytes = allBytes() + "\n" + allBytes() + "\r\n";
        writeFile(*dir / "bytes.htm", bytes);
        openFiles({q(*dir / "bytes.htm")});
        // Moves the cursor behind the last line end, so the typed character becomes the last thing
        // in the file.
        QTest::keyClick(memo(), Qt::Key_End, Qt::ControlModifier);
        typeInEditor(QString::fromUtf8("\u4e2d"));
        QVERIFY(form1->Modified());
        QVERIFY(form1->SaveWorkingText());
        // The lone line feed between the halves is saved as CR LF. The character typed has no
        // single-byte form, so it becomes a numeric reference: 4E2D in hexadecimal is 20013.
        QCOMPARE(readFile(*dir / "bytes.htm"), allBytes() + "\r\n" + allBytes() + "\r\n&#20013;");
    }

    void editorShowsAndSavesUtf8AsUtf8() {
        const std::string bom = "\xEF\xBB\xBF";
        // U+FEFF further on is a character of the page, not a byte-order mark.
        writeFile(*dir / "u.htm", bom + "caf\xC3\xA9 \xE2\x82\xAC\n" + bom + "x\n");
        openFiles({q(*dir / "u.htm")});
        // The mark at the start of the file is not shown, while the same three bytes on the second
        // line appear as a character.
        QCOMPARE(memo()->toPlainText(), QString::fromUtf8("caf\u00e9 \u20ac\n\ufeffx\n"));
        QTest::keyClick(memo(), Qt::Key_End, Qt::ControlModifier);
        typeInEditor(QString::fromUtf8("\u4e2d"));
        QVERIFY(form1->SaveWorkingText());
        // The mark is written back in front, and the typed character is stored as its own bytes E4
        // B8 AD. UTF-8 can hold it, so no numeric reference is needed here.
        QCOMPARE(readFile(*dir / "u.htm"), bom + "caf\xC3\xA9 \xE2\x82\xAC\r\n" + bom + "x\r\n\xE4\xB8\xAD");

        ModalAnswers answers;
        button(2)->click();
        QCOMPARE(readFile(*dir / "u.htm"), bom + "caf&eacute; \xE2\x82\xAC\r\n" + bom + "x\r\n\xE4\xB8\xAD");
        QCOMPARE(memo()->toPlainText(), QString::fromUtf8("caf&eacute; \u20ac\n\ufeffx\n\u4e2d"));
    }

    void editorShowsAndSavesAPageInItsOwnEncoding() {
        // "Мир ©" in windows-1251, as the page declares.
        const std::string head = "<meta charset=windows-1251>";
        writeFile(*dir / "r.htm", head + "\xCC\xE8\xF0 \xA9\n");
        openFiles({q(*dir / "r.htm")});
        QCOMPARE(memo()->toPlainText(), QString::fromUtf8("<meta charset=windows-1251>\u041c\u0438\u0440 \u00a9\n"));
        QTest::keyClick(memo(), Qt::Key_End, Qt::ControlModifier);
        typeInEditor(QString::fromUtf8("\u0414\u4e2d"));  // Д, which windows-1251 holds, and 中, which it does not
        QVERIFY(form1->SaveWorkingText());
        // The first typed letter becomes the byte C4 of windows-1251. The second has no place in
        // that set and is written as a reference.
        QCOMPARE(readFile(*dir / "r.htm"), head + "\xCC\xE8\xF0 \xA9\r\n\xC4&#20013;");

        ModalAnswers answers;
        button(2)->click();
        QCOMPARE(readFile(*dir / "r.htm"), head + "\xCC\xE8\xF0 &copy;\r\n\xC4&#20013;");
    }

    void goRefusesAPageInAnotherEncodingAndGoesOn() {
        const QStringList paths = pages({"a.htm", "b.htm"});
        // The length is given because the text holds zero bytes. Without it the string would end
        // after "h".
        const std::string utf16("\xFF\xFEh\0i\0", 6);
        writeFile(*dir / "a.htm", utf16);
        openFiles(paths);
        ModalAnswers answers;
        button(2)->click();
        // The first box reports the refused page, the second gives the count. The refusal does not
        // end the run, so b.htm is still converted.
        QCOMPARE(answers.texts().size(), 2);
        QVERIFY2(answers.texts()[0].startsWith("Some error ocurred when converting file " + paths[0] +
                                               "\nIt is UTF-16 text"),
                 qPrintable(answers.texts()[0]));
        QCOMPARE(answers.texts()[1], QString("1 of 2 file(s) fixed"));
        QCOMPARE(readFile(*dir / "a.htm"), utf16);
        QCOMPARE(readFile(*dir / "b.htm"), kConverted);
    }

    // Go

    void goConvertsEveryListedFileWithBackups_data() {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("maximum");
        QTest::newRow("1") << 1 << 100 << 100;
        QTest::newRow("3") << 3 << 33 << 100;
        QTest::newRow("7") << 7 << 14 << 100;
        QTest::newRow("150") << 150 << 1 << 150;
    }
    void goConvertsEveryListedFileWithBackups() {
        QFETCH(int, files);
        QFETCH(int, step);
        QFETCH(int, maximum);
        QStringList names;
        // Pads the number to three digits, so the names run from page000.htm upwards.
        for (int i = 0; i < files; ++i) names << QString("page%1.htm").arg(i, 3, 10, QChar('0'));
        openFiles(pages(names));

        QList<int> barValues;
        ModalAnswers answers;
        QProgressBar* bar2 = form2->ProgressBar(TForm2::Bar::Files);
        // Collects the value of the file bar at each step while the run is going on, as the window
        // is hidden again by the time the click returns.
        connect(form2, &TForm2::Stepped, this, [&](TForm2::Bar bar, int at) {
            if (bar == TForm2::Bar::Files) barValues << at;
        });
        button(2)->click();

        QCOMPARE(answers.texts(), QStringList({QString("%1 of %1 file(s) fixed").arg(files)}));
        QCOMPARE(bar2->maximum(), maximum);
        QCOMPARE(form2->StepOf(TForm2::Bar::Files), step);
        QCOMPARE(barValues.size(), files);
        // Because the step is rounded down, the bar can end short of its maximum: 3 files give 99
        // and 7 files give 98. 150 files reach 150.
        QCOMPARE(barValues.last(), files < 100 ? files * step : files);
        QCOMPARE(bar2->value(), barValues.last());
        QVERIFY(!form2->isVisible());
        for (const auto& n : names) {
            QCOMPARE(readFile(*dir / n.toStdString()), kConverted);
            // The backup's name is the page's name with its last letter replaced by an underscore,
            // as in page000.ht_, and it holds the page as it was before Go.
            QCOMPARE(readFile(*dir / (n.chopped(1) + "_").toStdString()), kPage);
        }
        QCOMPARE(form1->CurrentFile(), q(*dir / names.last().toStdString()));
        // The editor uses plain line feeds, so the CR LF of the file is reduced before comparing.
        QCOMPARE(memo()->toPlainText(), QString::fromLatin1(kConverted.c_str()).replace("\r\n", "\n"));
        QVERIFY(!form1->Modified());
    }

    void goStepsTheLineBarOncePerLine() {
        std::string text;
        // 120 lines are more than 100, so the line bar takes the number of lines as its maximum
        // and moves by 1.
        for (int i = 0; i < 120; ++i) text += "line \xE9\n";
        openFiles(pages({"long.htm"}, text));
        QList<int> values;
        QProgressBar* bar1 = form2->ProgressBar(TForm2::Bar::Lines);
        connect(form2, &TForm2::Stepped, this, [&](TForm2::Bar bar, int at) {
            if (bar == TForm2::Bar::Lines) values << at;
        });
        ModalAnswers answers;
        // Turns the backup off. Otherwise long.ht_ would lie beside the page and the folder check
        // at the end would fail.
        form1->findChild<QCheckBox*>("CheckBox1")->setChecked(false);
        button(2)->click();
        QCOMPARE(bar1->maximum(), 120);
        QCOMPARE(form2->StepOf(TForm2::Bar::Lines), 1);
        QCOMPARE(values.size(), 120);
        QCOMPARE(values.first(), 1);
        QCOMPARE(values.last(), 120);
        QCOMPARE(bar1->value(), 120);
        QCOMPARE(listFolder(dir->path()), std::vector<std::string>{"long.htm"});
    }

    void goReportsAFailedFileAndGoesOn() {
        const QStringList paths = pages({"a.htm", "b.htm", "c.htm"});
        if (!makeReadOnly(*dir / "b.htm")) QSKIP("this file system cannot make a file read-only for root");
        openFiles(paths);
        ModalAnswers answers;
        button(2)->click();
        // Undone before the checks, so that a failing one does not leave a read-only file for
        // cleanup to remove.
        makeWritable(*dir / "b.htm");
        QCOMPARE(answers.texts().size(), 2);
        QVERIFY2(answers.texts()[0].startsWith("Some error ocurred when converting file " + paths[1] +
                                               "\nCannot create file " + paths[1] + ": "),
                 qPrintable(answers.texts()[0]));
        QCOMPARE(answers.texts()[1], QString("2 of 3 file(s) fixed"));
        // The failure's box sits on the progress window, which stays on top; the count on the main window.
        QCOMPARE(answers.seen[0].parent, static_cast<QWidget*>(form2));
        QCOMPARE(answers.seen[1].parent, static_cast<QWidget*>(form1.get()));
        QCOMPARE(readFile(*dir / "b.htm"), kPage);
        // The page after the failed one is still converted, with its backup.
        QCOMPARE(readFile(*dir / "c.htm"), kConverted);
        QCOMPARE(readFile(*dir / "c.ht_"), kPage);
    }

    void goStopsAtAFileThatCannotBeLoaded() {
        const QStringList paths = pages({"a.htm", "b.htm", "c.htm"});
        openFiles(paths);
        // Removed after it was listed, so Go meets the missing file in the middle of the run.
        // Unlike a failed write, a failed load ends the run: there is one box and no count, and
        // c.htm is not touched.
        fs::remove(*dir / "b.htm");
        ModalAnswers answers;
        button(2)->click();
        QCOMPARE(answers.texts().size(), 1);
        QVERIFY(answers.texts()[0].startsWith("Cannot open file " + paths[1]));
        QVERIFY(!form2->isVisible());
        QCOMPARE(readFile(*dir / "a.htm"), kConverted);
        QCOMPARE(readFile(*dir / "c.htm"), kPage);
        // The editor stays on a.htm, the last page that could be loaded.
        QCOMPARE(form1->CurrentFile(), paths[0]);
    }

    void goOffersToSaveEditsFirst() {
        const QStringList paths = pages({"a.htm", "b.htm"});
        openFiles(paths);
        typeInEditor("kept ");
        {
            // Yes answers the question about the edit, and OK closes the count at the end of the
            // run.
            ModalAnswers answers({"&Yes", "OK"});
            button(2)->click();
            QCOMPARE(answers.texts()[0], QString("Save file?"));
        }
        QVERIFY(readFile(*dir / "a.htm").rfind("kept ", 0) == 0);
        // The edit is saved before the conversion starts, so the backup already contains it.
        QCOMPARE(readFile(*dir / "a.ht_").substr(0, 5), "kept ");

        // The first run left b.htm, the last page, in the editor, so this edit belongs to b.htm.
        typeInEditor("lost ");
        {
            ModalAnswers answers({"&No", "OK"});
            button(2)->click();
        }
        QVERIFY(readFile(*dir / "b.htm").find("lost") == std::string::npos);
    }

    void windowAndCommandLineGiveTheSameResult() {
        // The cases cover the different line ends and mixtures of them, bytes of many values, an
        // empty page and clashes of backup names. twin.htm and twin.htx would both be backed up as
        // twin.ht_.
        const std::vector<std::pair<std::string, std::string>> files = {
            {"crlf.htm", "a\xE9\r\nb\r\n"},
            {"lf.html", "\xC5\n\xF1\n"},
            {"cr.htm", "x\ry\r"},
            {"mixed.htm", "1\r\n2\n3\r4\n\r5\r\r\n"},
            {"bytes.htm", allBytes() + allBytes()},
            {"empty.htm", ""},
            {"self.ht_", "\xE9"},
            {"twin.htm", "one \xE9"},
            {"twin.htx", "two \xE9"},
        };
        fs::create_directory(*dir / "window");
        fs::create_directory(*dir / "cli");
        QStringList windowPaths;
        // The command changes into the folder first, so the tool gets bare file names while the
        // window gets full paths.
        std::string command = std::string("cd ") + (*dir / "cli").string() + " && " + AMPERIZE_CLI;
        for (const auto& [name, bytes] : files) {
            writeFile(*dir / "window" / name, bytes);
            writeFile(*dir / "cli" / name, bytes);
            windowPaths << q(*dir / "window" / name);
            command += ' ';
            command += name;
        }
        // The count is written beside the two folders and not into them, so it does not turn up in
        // the listings compared below.
        command += " > " + (*dir / "count.txt").string() + " 2>/dev/null";
        // system() returns a wait status from which the exit code has to be taken. The tool ends
        // with 1 in this run, where three of the nine files fail.
        QCOMPARE(WEXITSTATUS(std::system(command.c_str())), 1);

        openFiles(windowPaths);
        ModalAnswers answers;
        button(2)->click();
        const std::string cliCount = readFile(*dir / "count.txt");
        // self.ht_ (its own backup name), twin.htx (its twin's backup) and bytes.htm
        // (NUL bytes: not a text file) fail both ways.
        QCOMPARE(cliCount, std::string("6 of 9 file(s) fixed\n"));
        QCOMPARE(answers.texts().last().toStdString() + "\n", cliCount);
        // The listings include the backups. Comparing them first means that the loop over one
        // folder covers the other as well.
        QCOMPARE(listFolder(*dir / "window"), listFolder(*dir / "cli"));
        for (const auto& name : listFolder(*dir / "cli"))
            QVERIFY2(readFile(*dir / "window" / name) == readFile(*dir / "cli" / name), name.c_str());
    }

    void goOnAnEmptyListSaysSo() {
        ModalAnswers answers;
        button(2)->click();
        // An empty list gives this one box in place of a count, and the progress window stays
        // hidden.
        QCOMPARE(answers.texts(), QStringList({"Nothing to convert"}));
        QVERIFY(!form2->isVisible());
    }
};

// Supplies main() with a QApplication and runs the slots. The include after it brings in the code
// moc generates for a class with Q_OBJECT that is declared in a .cpp file.
QTEST_MAIN(WindowTest)
#include "WindowTest.moc"
