// The page editor: keys and the mouse as a user gives them, and the bytes that come of it.
#include "forms/PageEditor.h"

#include "core/WorkingText.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <string>

using amperize::WorkingText;

// Drives a PageEditor with keys, mouse clicks, pastes, input method events and accessibility
// calls, then compares its bytes, caret, selection and scroll bars with what is expected. A test
// fills a WorkingText, from a file through load or directly through SetText, and hands it to the
// editor with Show; play then turns short step strings into events. Bytes gives line breaks as LF
// even where the page had CR LF. The data tables hold pages as std::string, which Qt must be told
// about before it can store or print them.
Q_DECLARE_METATYPE(std::string)

namespace QTest {
// Used when a QCOMPARE of two byte strings fails. The size is passed on so that a NUL does not cut
// the output short; Qt Test frees the returned array.
template <>
char* toString(const std::string& bytes) {
    return toPrettyCString(bytes.data(), static_cast<qsizetype>(bytes.size()));
}
}  // namespace QTest

// Qt Test runs each private slot as a test, and first calls the slot of the same name ending in
// _data, if there is one, to fill its rows. The helpers stay outside the slots section so that
// they are not run as tests.
class PageEditorTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    // The page loaded as the window loads it, its encoding decided.
    void load(WorkingText& text, const std::string& page) {
        QFile file(dir_.filePath("page.htm"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(page.data(), static_cast<qint64>(page.size()));
        // Closing writes out what QFile still buffers; without it the load below could read a
        // short or empty page.
        file.close();
        text.LoadFromFile(dir_.filePath("page.htm").toStdString());
    }

    // Steps: "type:TEXT", "paste:TEXT", or a key as QKeySequence spells it ("Ctrl+End").
    static void play(PageEditor& editor, const QStringList& steps) {
        for (const QString& step : steps) {
            if (step.startsWith("type:")) {
                // Sends one event for each UTF-16 unit. The key code is left unknown, so the
                // editor has to take the character from the event's text.
                for (const QChar c : step.mid(5)) {
                    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
                    QApplication::sendEvent(&editor, &press);
                }
            } else if (step.startsWith("paste:")) {
                // Sets the application's real clipboard and pastes with Ctrl+V, so the text goes
                // the same way as a user's paste.
                QApplication::clipboard()->setText(step.mid(6));
                QTest::keyClick(&editor, Qt::Key_V, Qt::ControlModifier);
            } else {
                const QKeyCombination key = QKeySequence::fromString(step)[0];
                // A misspelt step fails here with its own text, instead of being sent as a key
                // that does nothing.
                QVERIFY2(key.key() != Qt::Key_unknown, qPrintable(step));
                QTest::keyClick(&editor, key.key(), key.keyboardModifiers());
            }
        }
    }

private slots:
    void editsGiveTheseBytes_data() {
        // Column names and types must match the QFETCH lines in the test itself.
        QTest::addColumn<std::string>("page");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<std::string>("bytes");
        const std::string bom = "\xEF\xBB\xBF";
        QTest::newRow("typing at the end of the last line")
            << std::string("ab\r\ncd") << QStringList{"Ctrl+End", "type:\u00e9!"} << std::string("ab\ncd\xE9!");
        // The editor has an empty row after a final break, where Ctrl+End puts the caret, although
        // WorkingText counts no line there.
        QTest::newRow("typing after a final line break")
            << std::string("a\r\n") << QStringList{"Ctrl+End", "type:b"} << std::string("a\nb");
        QTest::newRow("Enter splits a line")
            << std::string("abcd") << QStringList{"Right", "Right", "Return"} << std::string("ab\ncd");
        QTest::newRow("Backspace at a line's start joins it to the one before")
            << std::string("ab\r\ncd") << QStringList{"Down", "Home", "Backspace"} << std::string("abcd");
        QTest::newRow("Delete at a line's end joins the next")
            << std::string("ab\ncd") << QStringList{"End", "Delete"} << std::string("abcd");
        // Right puts the caret at column 1 and Shift+Down extends to column 1 of the next row, so
        // "bc\nd" is selected and X takes its place.
        QTest::newRow("typing replaces a selection across lines")
            << std::string("abc\ndef") << QStringList{"Right", "Shift+Down", "type:X"} << std::string("aXef");
        QTest::newRow("a selection deleted, then typing")
            << std::string("abc") << QStringList{"Shift+End", "Backspace", "type:z"} << std::string("z");
        // The selection runs from column 1 to 3 with the caret at 1. Left only drops it and does
        // not move on to 0, so X lands after the a.
        QTest::newRow("Left ends a selection at its start")
            << std::string("abc") << QStringList{"End", "Shift+Left", "Shift+Left", "Left", "type:X"}
            << std::string("aXbc");
        QTest::newRow("pasted line breaks of every kind")
            << std::string("ab") << QStringList{"Right", "paste:1\r\n2\r3\n"} << std::string("a1\n2\n3\nb");
        QTest::newRow("Tab types a tab") << std::string("ab") << QStringList{"Tab"} << std::string("\tab");
        QTest::newRow("all selected and cut")
            << std::string("one\r\ntwo\r\n") << QStringList{"Ctrl+A", "Ctrl+X"} << std::string("");
        QTest::newRow("Ctrl+Backspace takes a word")
            << std::string("one two") << QStringList{"End", "Ctrl+Backspace"} << std::string("one ");
        // 0x81 and 0x8D have no character in windows-1252, yet they must survive an edit on their
        // own line and on another.
        QTest::newRow("a byte the code page leaves undefined stays")
            << std::string("\x81x\r\n\x8Dy") << QStringList{"End", "type:\u00e9"} << std::string("\x81x\xE9\n\x8Dy");
        // The character becomes a decimal character reference: U+4E2D is 20013.
        QTest::newRow("a character windows-1252 cannot hold")
            << std::string("a") << QStringList{"End", "type:\u4e2d"} << std::string("a&#20013;");
        // Shift+Down and Delete remove "x" and its break. The byte order mark belongs to the page
        // and not to that line, so it now stands before "y".
        QTest::newRow("UTF-8: the mark stays when its line goes")
            << bom + "x\ny" << QStringList{"Shift+Down", "Delete"} << bom + "y";
        // The y is cut, its empty row joined to the first, and y pasted at the top with a break
        // after it. The mark must stay in front of the new first line and not travel with x.
        QTest::newRow("UTF-8: a line moved under the mark's")
            << bom + "x\ny" << QStringList{"Down", "Shift+End", "Ctrl+X", "Backspace", "Ctrl+Home", "Ctrl+V", "Return"}
            << bom + "y\nx";
        QTest::newRow("UTF-8: Backspace takes a whole surrogate pair")
            << std::string("\xEF\xBB\xBFx\xF0\x9F\x98\x80") << QStringList{"End", "Backspace"} << bom + "x";
        // U+1F600 takes two UTF-16 units; one Left must pass both, or the a would split the pair.
        QTest::newRow("UTF-8: Left steps over a surrogate pair")
            << std::string("\xEF\xBB\xBF\xF0\x9F\x98\x80") << QStringList{"End", "Left", "type:a"}
            << bom + "a\xF0\x9F\x98\x80";
    }
    // And each change is undone to the page as it was, and redone.
    void editsGiveTheseBytes() {
        QFETCH(std::string, page);
        QFETCH(QStringList, steps);
        QFETCH(std::string, bytes);
        WorkingText text;
        load(text, page);
        PageEditor editor;
        editor.resize(300, 200);
        editor.Show(text);
        editor.show();
        // Taken from the editor and not from page, since Bytes already gives CR LF as LF and the
        // undone text is compared in that form.
        const std::string before = editor.Bytes();
        // Created after Show, so that only signals from the edits are counted.
        QSignalSpy changed(&editor, &PageEditor::textChanged);
        play(editor, steps);
        QCOMPARE(editor.Bytes(), bytes);
        QVERIFY(!changed.isEmpty());

        // Twenty is more than the changes any row makes, so undoing with nothing left must also do
        // no harm; the same holds for redo below.
        for (int i = 0; i < 20; ++i) QTest::keyClick(&editor, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(editor.Bytes(), before);
        for (int i = 0; i < 20; ++i) QTest::keyClick(&editor, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(editor.Bytes(), bytes);
    }

    // The text made again from the editor: lines read from it, history kept.
    void aRebasedTextKeepsTheCaretAndTheHistory() {
        WorkingText text;
        text.SetText("caf\xE9\r\nend\r\n");
        PageEditor editor;
        editor.Show(text);
        play(editor, {"Down", "End", "type:s"});
        // SetText replaces the lines the editor was shown, so Rebase has to follow before the
        // editor is used again.
        text.SetText(editor.Bytes());
        editor.Rebase(text);
        QCOMPARE(text.Get(1), "ends");
        play(editor, {"type:!"});
        QCOMPARE(editor.Bytes(), "caf\xE9\nends!\n");
        // One Undo removes both the s typed before Rebase and the ! typed after it, so the typing
        // run must carry on across the rebase.
        editor.Undo();
        QCOMPARE(editor.Bytes(), "caf\xE9\nend\n");
    }

    // Typing goes on after a tab, and the window's other controls are not reached.
    void tabStaysInTheEditor() {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* editor = new PageEditor;
        layout->addWidget(editor);
        // Gives Tab somewhere to go: if the editor let the key through, focus would move to this
        // field.
        layout->addWidget(new QLineEdit);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        editor->setFocus();
        WorkingText text;
        text.SetText("x");
        editor->Show(text);
        // Sent to whichever widget has the focus, as the window system would do, and not straight
        // to the editor.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), editor);
        QCOMPARE(editor->Bytes(), "\tx");
    }

    void theMouseSetsTheCaretAndSelects() {
        WorkingText text;
        text.SetText("alpha beta\r\ngamma delta\r\nepsilon\r\n");
        PageEditor editor;
        editor.resize(400, 300);
        editor.Show(text);
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        const int line = editor.fontMetrics().lineSpacing();
        const int x = 4 + editor.fontMetrics().horizontalAdvance("gamma d");
        // Half a line below the top of the second row, just after "gamma d", which makes row 1,
        // column 7.
        QTest::mouseClick(editor.viewport(), Qt::LeftButton, {}, QPoint(x, line + line / 2));
        QCOMPARE(editor.Caret(), PageEditor::Position({1, 7}));
        // Shift keeps the anchor at row 1, column 7 and moves the caret to the start of row 2, so
        // the selection takes in the line break.
        QTest::mouseClick(editor.viewport(), Qt::LeftButton, Qt::ShiftModifier, QPoint(2, 2 * line + line / 2));
        QCOMPARE(editor.SelectedText(), QString("elta\n"));
        QTest::mouseDClick(editor.viewport(), Qt::LeftButton, {}, QPoint(x, line + line / 2));
        QCOMPARE(editor.SelectedText(), QString("delta"));
    }

    // What an input method composes is shown, not kept, until it is committed.
    void anInputMethodCommitsWhatItComposed() {
        WorkingText text;
        // The literal is split after \xBF because a directly following a would be read as one more
        // hex digit of the escape.
        load(text,
             "\xEF\xBB\xBF"
             "a\n");
        PageEditor editor;
        editor.Show(text);
        editor.show();
        play(editor, {"End"});
        QInputMethodEvent composing(QString::fromUtf8("\u306b\u307b"), {});
        QApplication::sendEvent(&editor, &composing);
        // Forces a paint while the composed text is showing, so that drawing it is exercised as
        // well.
        editor.grab();
        QCOMPARE(editor.toPlainText(), QString("a\n"));
        // Carries no composing text, so it ends the composition at the same time as it commits.
        QInputMethodEvent committed;
        committed.setCommitString(QString::fromUtf8("\u65e5\u672c"));
        QApplication::sendEvent(&editor, &committed);
        QCOMPARE(editor.Bytes(),
                 "\xEF\xBB\xBF"
                 "a\xE6\x97\xA5\xE6\x9C\xAC\n");
    }

    // Offsets count what the editor shows: no mark, a surrogate pair as two units.
    void aScreenReaderReadsAndMovesThroughTheText_data() {
        QTest::addColumn<std::string>("page");
        // Shown as nine units: a, the pair as two, b, a break, then x, é, y and a break.
        QTest::newRow("UTF-8") << std::string(
            "\xEF\xBB\xBF"
            "a\xF0\x9F\x98\x80"
            "b\r\nx\xC3\xA9y\r\n");
        QTest::newRow("windows-1252") << std::string("caf\xE9\r\n\x81\r\nend");
    }
    void aScreenReaderReadsAndMovesThroughTheText() {
        QFETCH(std::string, page);
        WorkingText text;
        load(text, page);
        PageEditor editor;
        editor.Show(text);
        QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(&editor);
        QVERIFY(reader);
        QCOMPARE(reader->role(), QAccessible::EditableText);
        QAccessibleTextInterface* textOf = reader->textInterface();
        QVERIFY(textOf);
        const QString shown = editor.toPlainText();
        QCOMPARE(textOf->characterCount(), shown.size());
        QCOMPARE(textOf->text(0, textOf->characterCount()), shown);
        // Runs up to and including the text's length, since the caret may stand after the last
        // character. Offsets inside a surrogate pair must be accepted and reported back unchanged
        // too.
        for (int offset = 0; offset <= shown.size(); ++offset) {
            textOf->setCursorPosition(offset);
            QCOMPARE(textOf->cursorPosition(), offset);
            QCOMPARE(textOf->text(0, offset), shown.left(offset));
        }
        // The end offset is exclusive: 2 to 7 covers five units. In the UTF-8 row offset 2 falls
        // between the halves of the pair.
        textOf->setSelection(0, 2, 7);
        QCOMPARE(editor.SelectedText(), shown.mid(2, 5));
        int start = 0, end = 0;
        textOf->selection(0, &start, &end);
        QCOMPARE(std::pair(start, end), std::pair(2, 7));
    }

    // A line longer than a piece of layout, with a surrogate pair where a piece would end.
    void theCaretCrossesTheLongLinesPieces() {
        std::string page = "\xEF\xBB\xBF";
        for (int i = 0; i < 4095; ++i) page += "\xC3\xA9";   // é: 4095 units
        page += "\xF0\x9F\x98\x80" + std::string(100, 'a');  // a pair at units 4095 and 4096
        WorkingText text;
        load(text, page);
        PageEditor editor;
        editor.resize(400, 200);
        editor.Show(text);
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        play(editor, {"End"});
        // 4095 for the é characters, 2 for the pair and 100 for the letters.
        QCOMPARE(editor.Caret().column, 4197);
        QCOMPARE(editor.horizontalScrollBar()->value(), editor.horizontalScrollBar()->maximum());
        QVERIFY(editor.viewport()->rect().contains(editor.RectOf(editor.Caret()).center()));
        int steps = 0;
        // The limit of 5000 ends the loop even if Left stops moving the caret; the count below
        // then fails.
        for (; editor.Caret().column > 0 && steps < 5000; ++steps) {
            QTest::keyClick(&editor, Qt::Key_Left);
            // Column 4096 lies between the two halves of the pair, where the caret must never
            // stop.
            QVERIFY(editor.Caret().column != 4096);
        }
        QCOMPARE(steps, 4196);  // a character a step, the pair one character
        QCOMPARE(editor.horizontalScrollBar()->value(), 0);

        for (int i = 0; i < 4094; ++i) QTest::keyClick(&editor, Qt::Key_Right);
        // From column 4094, three steps take the last é, the whole pair and the first a: four
        // units in all.
        for (int i = 0; i < 3; ++i) QTest::keyClick(&editor, Qt::Key_Right, Qt::ShiftModifier);
        QCOMPARE(editor.SelectedText(), QString::fromUtf8("\u00e9\U0001F600a"));
        play(editor, {"Ctrl+X"});
        std::string cut = "\xEF\xBB\xBF";
        for (int i = 0; i < 4094; ++i) cut += "\xC3\xA9";
        QCOMPARE(editor.Bytes(), cut + std::string(99, 'a'));
        // Changed in place, the line is laid out as it would be afresh.
        play(editor, {"type:WW"});
        // The same bytes loaded into a second editor give positions to compare with, free of any
        // layout kept from the edits.
        WorkingText again;
        load(again, editor.Bytes());
        PageEditor fresh;
        fresh.resize(400, 200);
        fresh.Show(again);
        const auto xOf = [](PageEditor& e, int column) {
            // RectOf is relative to the viewport. Adding the scroll value gives a position within
            // the line, which can be compared although the two editors are scrolled differently.
            return e.RectOf({0, column}).x() + e.horizontalScrollBar()->value();
        };
        // Takes the line's start, its middle, the columns around the typed WW at 4094 and 4095,
        // and its end at 4195.
        for (const int column : {0, 2048, 4094, 4095, 4096, 4100, 4195})
            QCOMPARE(xOf(editor, column), xOf(fresh, column));
        // A click lands where the caret is drawn.
        const QPoint caretAt = editor.RectOf(editor.Caret()).center();
        // Moves the caret off 4096 so that the click has to bring it back. The remembered point is
        // in viewport coordinates, so it fits only while these steps do not scroll.
        play(editor, {"Left", "Left", "Left"});
        QTest::mouseClick(editor.viewport(), Qt::LeftButton, {}, caretAt);
        QCOMPARE(editor.Caret().column, 4096);
    }

    // A page far taller and wider than the window: the bars span it and follow the caret.
    void theViewFollowsTheCaretThroughALargePage() {
        std::string page;
        for (int i = 0; i < 5000; ++i) page += "line " + std::to_string(i) + "\r\n";
        // The widest line is the last one, row 5000, far below the rows visible at first.
        page += std::string(3000, 'w');
        WorkingText text;
        text.SetText(page);
        PageEditor editor;
        editor.resize(400, 300);
        editor.Show(text);
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        // Checked before the caret has been near the wide line, so its width must count while it
        // is still out of view. Half the expected width leaves room for the part the viewport
        // covers.
        QVERIFY(editor.horizontalScrollBar()->maximum() > 3000 * editor.fontMetrics().horizontalAdvance(u'w') / 2);
        play(editor, {"Ctrl+End"});
        QCOMPARE(editor.Caret(), PageEditor::Position({5000, 3000}));
        QVERIFY(editor.verticalScrollBar()->value() > 4900);
        QCOMPARE(editor.horizontalScrollBar()->value(), editor.horizontalScrollBar()->maximum());
        // Going back to the top must also undo the sideways scroll, and the two page steps must
        // then move both caret and view down.
        play(editor, {"Ctrl+Home", "PgDown", "PgDown"});
        QVERIFY(editor.Caret().row > 10);
        QVERIFY(editor.verticalScrollBar()->value() > 0);
        QCOMPARE(editor.horizontalScrollBar()->value(), 0);
        editor.grab();  // painted without fault, with the layouts it keeps
    }
};

QTEST_MAIN(PageEditorTest)
#include "PageEditorTest.moc"
