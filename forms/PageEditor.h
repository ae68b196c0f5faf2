// The main window's editor: a page's lines, shown and typed into.
#pragma once

#include "core/WorkingText.h"
#include "forms/TextCodec.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class LineView;

// Shows a working text without a second copy of the page: a line nobody has
// changed is read from the working text and decoded only while it is in view;
// a changed line is kept here as text until it is taken back (Bytes, Rebase).
// No word wrap; the Tab key types a tab.
class PageEditor : public QAbstractScrollArea {
    Q_OBJECT

public:
    struct Position {
        int row = 0;
        int column = 0;  // in UTF-16 units of the line
        auto operator<=>(const Position&) const = default;
    };

    explicit PageEditor(QWidget* parent = nullptr);
    ~PageEditor() override;

    // Shows the text, which is read from until the next Show or Rebase and
    // must live as long. The caret goes to the start; the undo history is cleared.
    void Show(const amperize::WorkingText& text);
    // The text was made again from Bytes(): the same lines, all read from it
    // again. The caret, the view and the undo history stay.
    void Rebase(const amperize::WorkingText& text);
    // The lines in the text's encoding, joined by '\n', a UTF-8 byte-order
    // mark kept; a character the encoding cannot hold becomes a numeric
    // character reference.
    std::string Bytes() const;

    int LineCount() const { return static_cast<int>(rows_.size()); }
    QString Line(int row) const;
    // The lines joined by '\n'.
    QString toPlainText() const;
    Position Caret() const { return caret_; }
    Position Anchor() const { return anchor_; }
    QString SelectedText() const;
    // The text from one position to another, lines joined by '\n'.
    QString TextBetween(Position from, Position to) const;

    // Replaces the selection, or inserts at the caret, as typing does.
    void Insert(const QString& text);
    void Undo();
    void Redo();
    void Cut();
    void Copy() const;
    void Paste();
    void SelectAll();

    // Offsets into the whole text, its lines joined by '\n', in UTF-16 units:
    // how screen readers count.
    int OffsetOf(Position position) const;
    Position PositionOf(int offset) const;
    int LineLength(int row) const;
    // Selects from anchor to caret (none when they are the same) and shows the caret.
    void Select(Position anchor, Position caret);
    // Where a position is, in the viewport, and the position nearest a point there.
    QRect RectOf(Position position) const;
    Position PositionAt(QPoint point) const;

signals:
    // Typed into, pasted into, or anything else that changed the lines.
    void textChanged();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    // One change, and what undoes it: the text from `from` to `to` (the end
    // of what was inserted) replaced what `removed` held.
    struct Change {
        Position from;
        Position to;
        QString removed;
        QString inserted;
        bool typed = false;  // one of a run of typed characters, undone as one
    };

    void Load(const amperize::WorkingText& text);
    // Replaces the text between two positions; returns where the new text ends.
    Position Replace(Position from, Position to, const QString& text);
    // Replace, kept for undo; the caret goes after the new text.
    void Edit(Position from, Position to, const QString& text, bool typed = false);
    bool HasSelection() const { return caret_ != anchor_; }
    Position SelectionStart() const { return std::min(caret_, anchor_); }
    Position SelectionEnd() const { return std::max(caret_, anchor_); }
    void MoveCaret(Position to, bool select);
    bool Navigate(QKeyEvent* event);
    bool EditByKey(QKeyEvent* event);

    LineView& LayoutOf(int row) const;
    int XOf(Position position) const;
    // The horizontal bar spans the widest line measured so far.
    void Widen(const LineView& line) const;
    int FirstRow() const;
    int RowsInView() const;
    int LeftEdge() const;
    void UpdateScrollBars();
    void EnsureCaretVisible();
    void RestartBlink();
    void Changed();
    void FontChanged();
    // Tells screen readers what an edit took out and put in.
    void Announce(Position at, const QString& removed, const QString& inserted);

    const amperize::WorkingText* source_ = nullptr;
    std::unique_ptr<amperize::LineDecoder> decode_;
    amperize::Encoding encoding_ = amperize::Encoding::Windows1252;
    bool bom_ = false;  // the page starts with a UTF-8 byte-order mark, not shown

    // Each row is a line of source_, or kChanged plus the index of its text
    // in changed_: four bytes a line until it is edited.
    static constexpr std::uint32_t kChanged = 0x80000000u;
    std::vector<std::uint32_t> rows_;
    std::vector<QString> changed_;
    std::vector<std::uint32_t> unused_;  // indexes into changed_ free for reuse

    Position caret_;
    Position anchor_;   // the other end of the selection; the caret's position when none
    int wantedX_ = -1;  // Up and Down keep to this x
    bool selecting_ = false;
    QString preedit_;  // what an input method is composing at the caret
    std::vector<Change> undo_;
    std::vector<Change> redo_;

    // The rows in view, laid out; dropped whenever the lines change.
    mutable std::unordered_map<int, std::unique_ptr<LineView>> layouts_;
    mutable int widest_ = 0;  // the widest line seen, in pixels; what the horizontal bar spans
    int lineHeight_ = 1;
    QBasicTimer blink_;
    bool caretShown_ = false;
};
