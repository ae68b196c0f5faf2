// An editor over the working text's lines: painting, caret, selection, typing, undo.
#include "forms/PageEditor.h"

#include "forms/LineView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QInputMethodEvent>
#include <QMenu>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollBar>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Space between the frame and the text, as a plain text editor leaves it.
constexpr int kMargin = 4;
// Typing in a text of millions of lines keeps this many lines laid out at most.
constexpr std::size_t kKeptLayouts = 512;

// "a\r\nb\rc\nd" as its lines, split as the working text splits a file; an
// empty text is one empty line.
QStringList splitLines(const QString& text) {
    // "\r\n" stands before "\r" in the pattern because the first alternative that matches wins.
    // The other way round, one Windows line break would count as two and leave an empty line
    // between.
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    return text.split(lineBreak);
}

// Where text inserted at `from` ends, given as its lines.
PageEditor::Position endOf(PageEditor::Position from, const QStringList& lines) {
    // Needs at least one line, which splitLines always gives. From {2, 5}, the single line "ab"
    // ends at {2, 7}. The lines "ab" and "cde" end at {3, 3}, because the column starts afresh
    // after a line break.
    const int last = static_cast<int>(lines.last().size());
    if (lines.size() == 1) return {from.row, from.column + last};
    return {from.row + static_cast<int>(lines.size()) - 1, last};
}

// Marks count as part of the word, so a letter written as a base character and a combining accent
// does not break it in two.
bool isWordCharacter(QChar c) { return c.isLetterOrNumber() || c == u'_' || c.isMark(); }

// Typed text, not a command: no control characters, no Ctrl shortcut (AltGr,
// which some keyboards send as Ctrl+Alt, types).
bool isTyping(const QKeyEvent* event) {
    const QString text = event->text();
    if (text.isEmpty()) return false;
    const auto modifiers = event->modifiers();
    if ((modifiers & Qt::ControlModifier) && !(modifiers & Qt::AltModifier)) return false;
    if (modifiers & Qt::MetaModifier) return false;
    // A tab is a control character too, but it is text here, so it is let through by name.
    return std::none_of(text.begin(), text.end(), [](QChar c) {
        return c != u'\t' && (c.category() == QChar::Other_Control || c == QChar(0x7F));
    });
}

// What a screen reader reads and moves through: the editor's text, caret and selection.
class PageEditorAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit PageEditorAccessible(PageEditor* editor) : QAccessibleWidget(editor, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        // The text interface is the second base class, so its part of the object lies at another
        // address than `this`. The cast has to come before the pointer turns into void*, or the
        // caller would read the wrong part.
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = true;
        state.multiLine = true;
        state.selectableText = true;
        return state;
    }
    QString text(QAccessible::Text what) const override {
        if (what == QAccessible::Value) return editor()->toPlainText();
        return QAccessibleWidget::text(what);
    }

    void selection(int index, int* start, int* end) const override {
        *start = *end = 0;
        // The editor has a single selection, so an index other than 0 reports the empty range
        // 0..0, as does a caret that stands on its anchor.
        if (index != 0 || !selectionCount()) return;
        *start = editor()->OffsetOf(std::min(editor()->Caret(), anchor()));
        *end = editor()->OffsetOf(std::max(editor()->Caret(), anchor()));
    }
    int selectionCount() const override { return editor()->Caret() != anchor() ? 1 : 0; }
    // With one selection at most, adding a range replaces the one there is.
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int) override { editor()->Select(editor()->Caret(), editor()->Caret()); }
    void setSelection(int, int start, int end) override {
        editor()->Select(editor()->PositionOf(start), editor()->PositionOf(end));
    }
    int cursorPosition() const override { return editor()->OffsetOf(editor()->Caret()); }
    void setCursorPosition(int position) override {
        const PageEditor::Position at = editor()->PositionOf(position);
        editor()->Select(at, at);
    }
    QString text(int start, int end) const override {
        // The two offsets may come in either order, while TextBetween needs the earlier position
        // first.
        const auto [from, to] = std::minmax(start, end);
        return editor()->TextBetween(editor()->PositionOf(from), editor()->PositionOf(to));
    }
    // The offset of the last line's end is the length of the whole text, with one character for
    // each line break. "ab" and "c" give 2 + 1 + 1 = 4.
    int characterCount() const override {
        const int last = editor()->LineCount() - 1;
        return editor()->OffsetOf({last, editor()->LineLength(last)});
    }
    // RectOf answers in the viewport's coordinates, while accessibility clients work in screen
    // coordinates. offsetAtPoint makes the opposite conversion.
    QRect characterRect(int offset) const override {
        const QRect rect = editor()->RectOf(editor()->PositionOf(offset));
        return QRect(editor()->viewport()->mapToGlobal(rect.topLeft()), rect.size());
    }
    int offsetAtPoint(const QPoint& point) const override {
        return editor()->OffsetOf(editor()->PositionAt(editor()->viewport()->mapFromGlobal(point)));
    }
    void scrollToSubstring(int start, int end) override {
        editor()->Select(editor()->PositionOf(start), editor()->PositionOf(end));
    }
    QString attributes(int offset, int* start, int* end) const override {
        *start = *end = offset;
        return {};
    }

private:
    PageEditor* editor() const { return static_cast<PageEditor*>(widget()); }
    PageEditor::Position anchor() const { return editor()->Anchor(); }
};

}  // namespace

PageEditor::PageEditor(QWidget* parent) : QAbstractScrollArea(parent) {
    // The static's initializer runs once in the process, with the first editor made, so later
    // editors do not install the factory again.
    static const bool factory = [] {
        QAccessible::installFactory([](const QString& name, QObject* object) -> QAccessibleInterface* {
            if (name == QLatin1String("PageEditor") && object->isWidgetType())
                return new PageEditorAccessible(static_cast<PageEditor*>(object));
            // Null for other class names leaves those objects to Qt's other factories.
            return nullptr;
        });
        return true;
    }();
    (void)factory;
    // Without this attribute Qt sends the widget no input method events, and composed text could
    // not be typed.
    setAttribute(Qt::WA_InputMethodEnabled);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    // The vertical bar counts rows, not pixels, so one step is one line.
    verticalScrollBar()->setSingleStep(1);
    // A new editor holds one empty line: kChanged alone means slot 0 of changed_, which the next
    // line fills. Code that takes LineCount() - 1 as the last row relies on there being at least
    // one.
    rows_.push_back(kChanged);
    changed_.emplace_back();
    // Sets lineHeight_, which RowsInView divides by. It comes after the first row is in place,
    // since it also works out the scroll range.
    FontChanged();
}

PageEditor::~PageEditor() = default;

// Starts on another text with nothing kept from the last one. The editor stores a pointer to
// `text` and reads unchanged lines from it, so the text must stay alive and unaltered while it is
// shown.
void PageEditor::Show(const amperize::WorkingText& text) {
    Load(text);
    caret_ = anchor_ = {};
    wantedX_ = -1;
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    // The old changes must go in any case, as their positions belong to the former text.
    std::vector<Change>().swap(undo_);
    std::vector<Change>().swap(redo_);
    // The longest line, in characters (a UTF-8 line is narrower than its bytes),
    // gives the horizontal bar its first span; lines measured as they come into
    // view widen it.
    std::size_t longest = 0, longestSize = 0;
    for (std::size_t i = 0; i < text.Count(); ++i)
        if (text.Get(i).size() > longestSize) longestSize = text.Get(longest = i).size();
    // Multiplied in 64 bits, because a line of 500 million characters at 8 pixels each is already
    // 4 billion, past what an int holds. The cap at half the int range leaves room for the margins
    // that UpdateScrollBars adds.
    const qint64 estimate =
        static_cast<qint64>(LineLength(static_cast<int>(longest))) * fontMetrics().averageCharWidth();
    widest_ = static_cast<int>(std::min<qint64>(estimate, std::numeric_limits<int>::max() / 2));
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
    UpdateScrollBars();
    viewport()->update();
}

// Puts the editor on a new text that holds the same lines, such as one made from Bytes(). Caret,
// selection and undo history are kept, and they stay right only because each row and column still
// means the same place.
void PageEditor::Rebase(const amperize::WorkingText& text) {
    const int rows = LineCount();
    Load(text);
    // Bytes() made every row a line of the text, and the empty row that
    // follows a final line break.
    Q_ASSERT(LineCount() == rows);
    (void)rows;
    viewport()->update();
}

// Makes every row an index into the source, so opening a text copies none of its lines. Only lines
// edited later get a string of their own in changed_.
void PageEditor::Load(const amperize::WorkingText& text) {
    source_ = &text;
    encoding_ = text.TextEncoding();
    decode_ = std::make_unique<amperize::LineDecoder>(encoding_);
    // The byte order mark is remembered rather than shown: Line and LineLength leave it out, and
    // Bytes puts it back at the front.
    bom_ = encoding_ == amperize::Encoding::Utf8 && text.Count() > 0 &&
           text.Get(0).substr(0, amperize::kUtf8Bom.size()) == amperize::kUtf8Bom;
    const std::size_t count = text.Count();
    std::vector<std::uint32_t> rows(count);
    // The index shares its 32 bits with the kChanged flag, so line numbers have to stay below that
    // flag.
    for (std::size_t i = 0; i < count; ++i) rows[i] = static_cast<std::uint32_t>(i);
    std::vector<QString>().swap(changed_);
    std::vector<std::uint32_t>().swap(unused_);
    // The text's last line break begins an empty line, where typing goes on.
    if (count == 0 || text.EndsWithLineBreak()) {
        // changed_ was emptied above, so this line gets slot 0 and its row is kChanged with
        // nothing added. An empty source takes this way too, which keeps rows_ from ever being
        // empty.
        changed_.emplace_back();
        rows.push_back(kChanged);
    }
    rows_.swap(rows);
    // Layouts are stored by row number and would go on showing the former text.
    layouts_.clear();
}

// A row entry with the kChanged flag names a slot in changed_. Without it, the entry is a line of
// the source, decoded afresh on each call, so callers that need the line repeatedly should keep
// the result. A row out of range throws from at().
QString PageEditor::Line(int row) const {
    const std::uint32_t at = rows_.at(static_cast<std::size_t>(row));
    if (at & kChanged) return changed_[at & ~kChanged];
    std::string_view bytes = source_->Get(at);
    // Tests the source line, not the row. The line that carries the mark may have moved down after
    // lines were inserted above it, and it must still lose the mark.
    if (at == 0 && bom_) bytes.remove_prefix(amperize::kUtf8Bom.size());
    return (*decode_)(bytes);
}

// Writes the rows joined by "\n". Unchanged lines are copied as their original bytes, without
// decoding and encoding again. A last empty row yields the final line break: the rows "ab" and ""
// become "ab\n".
std::string PageEditor::Bytes() const {
    std::string bytes = bom_ ? std::string(amperize::kUtf8Bom) : std::string();
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        if (row > 0) bytes += '\n';
        const std::uint32_t at = rows_[row];
        if (at & kChanged) {
            bytes += amperize::encodeText(changed_[at & ~kChanged], encoding_);
            continue;
        }
        std::string_view line = source_->Get(at);
        // The mark was already written at the start, so the source line must not bring it a second
        // time.
        if (at == 0 && bom_) line.remove_prefix(amperize::kUtf8Bom.size());
        bytes += line;
    }
    return bytes;
}

QString PageEditor::toPlainText() const {
    QStringList lines;
    for (int row = 0; row < LineCount(); ++row) lines << Line(row);
    return lines.join(u'\n');
}

// Expects `from` not to lie after `to`. With the lines "abc", "def" and "ghi", the range {0, 1} to
// {2, 2} gives "bc\ndef\ngh".
QString PageEditor::TextBetween(Position from, Position to) const {
    if (from.row == to.row) return Line(from.row).mid(from.column, to.column - from.column);
    QStringList lines{Line(from.row).mid(from.column)};
    for (int row = from.row + 1; row < to.row; ++row) lines << Line(row);
    lines << Line(to.row).left(to.column);
    return lines.join(u'\n');
}

QString PageEditor::SelectedText() const { return TextBetween(SelectionStart(), SelectionEnd()); }

// The one place where rows are altered, used by Edit, Undo and Redo. It neither records the change
// nor moves the caret, but returns where the new text ends. Replacing the space of "hello world",
// {0, 5} to {0, 6}, with "\n" leaves "hello" and "world" and returns {1, 0}.
PageEditor::Position PageEditor::Replace(Position from, Position to, const QString& text) {
    QStringList lines = splitLines(text);
    // Measured before the untouched ends of the old lines are joined on, since those are not part
    // of the inserted text.
    const Position end = endOf(from, lines);
    // The old text on both sides is copied out here, before the loops below hand its slots to new
    // lines.
    const QString tail = Line(to.row).mid(to.column);
    lines.first().prepend(Line(from.row).left(from.column));
    lines.last().append(tail);

    // The rows from.row..to.row become the new lines; a changed row's slot is
    // used again, so typing into a line does not pile up copies of it.
    const auto first = rows_.begin() + from.row;
    const std::size_t before = static_cast<std::size_t>(to.row - from.row + 1);
    const std::size_t after = static_cast<std::size_t>(lines.size());
    std::vector<std::uint32_t> fresh;
    // Slots are released before the new lines are stored, so that the loop after this one can take
    // them at once. Source rows have no slot to release.
    for (std::size_t i = 0; i < before; ++i)
        if (first[static_cast<std::ptrdiff_t>(i)] & kChanged)
            unused_.push_back(first[static_cast<std::ptrdiff_t>(i)] & ~kChanged);
    for (QString& line : lines) {
        if (unused_.empty()) {
            changed_.push_back(std::move(line));
            fresh.push_back(kChanged | static_cast<std::uint32_t>(changed_.size() - 1));
        } else {
            changed_[unused_.back()] = std::move(line);
            fresh.push_back(kChanged | unused_.back());
            unused_.pop_back();
        }
    }
    // A change within one line keeps what its layout knows of the part before.
    std::unique_ptr<LineView> kept;
    if (before == 1 && after == 1 && preedit_.isEmpty())
        if (const auto found = layouts_.find(from.row); found != layouts_.end()) kept = std::move(found->second);
    // The rows both versions have are overwritten in place, and only the difference is erased or
    // inserted. Three rows replaced by one means one overwritten and two erased; one replaced by
    // three means one overwritten and two inserted.
    const std::size_t common = std::min(before, after);
    std::copy_n(fresh.begin(), common, first);
    if (before > after)
        rows_.erase(first + static_cast<std::ptrdiff_t>(common), first + static_cast<std::ptrdiff_t>(before));
    else
        rows_.insert(first + static_cast<std::ptrdiff_t>(common), fresh.begin() + static_cast<std::ptrdiff_t>(common),
                     fresh.end());
    // Rows below may have moved, and layouts are found by row number, so none but the one set
    // aside can stay.
    layouts_.clear();
    if (kept) {
        // Text before from.column is the same as before, so the layout is told that the change
        // begins there.
        kept->Update(Line(from.row), from.column);
        layouts_[from.row] = std::move(kept);
    }
    return end;
}

// Every new change goes through here, while Undo and Redo replay recorded ones with Replace
// directly. An edit that neither removes nor inserts anything returns at once, so it does not
// clear the redo list.
void PageEditor::Edit(Position from, Position to, const QString& text, bool typed) {
    if (from == to && text.isEmpty()) return;
    // The text about to go is read before Replace, as it cannot be had afterwards and Undo needs
    // it.
    Change change{from, {}, TextBetween(from, to), text, typed};
    Announce(from, change.removed, text);
    change.to = Replace(from, to, text);
    // The undone changes hold positions in a text that this edit has just altered, so they can no
    // longer be replayed.
    redo_.clear();
    // Characters typed one after another are undone together.
    if (typed && !undo_.empty() && undo_.back().typed && undo_.back().to == from && change.removed.isEmpty() &&
        !text.contains(u'\n') && !text.contains(u'\r')) {
        // The last change grows only if it was typed too and ended exactly where this one starts,
        // with nothing removed and no line break. Typing "a", "b", "c" at {0, 0} leaves one change
        // with "abc" that ends at {0, 3}. Typing over a selection starts a new change, which the
        // next characters then join.
        undo_.back().inserted += text;
        undo_.back().to = change.to;
    } else {
        undo_.push_back(std::move(change));
    }
    caret_ = anchor_ = undo_.back().to;
    wantedX_ = -1;
    Changed();
}

void PageEditor::Announce(Position at, const QString& removed, const QString& inserted) {
    // OffsetOf adds up all the lines above, which is too much to do on every keystroke if no
    // accessibility client is listening.
    if (!QAccessible::isActive()) return;
    const int offset = OffsetOf(at);
    // A replacement is told as a removal and then an insertion, both at the same offset.
    if (!removed.isEmpty()) {
        QAccessibleTextRemoveEvent event(this, offset, removed);
        QAccessible::updateAccessibility(&event);
    }
    if (!inserted.isEmpty()) {
        QAccessibleTextInsertEvent event(this, offset, inserted);
        QAccessible::updateAccessibility(&event);
    }
}

void PageEditor::Changed() {
    // The ranges are set before the caret is scrolled to, because a scroll bar cuts a value down
    // to its range. A line added at the end could otherwise not be reached.
    UpdateScrollBars();
    EnsureCaretVisible();
    RestartBlink();
    viewport()->update();
    emit textChanged();
}

// Passes true for `typed`, so that characters that follow one another join into one undo step.
// Paste, Cut and a line break by key leave it out and stand alone.
void PageEditor::Insert(const QString& text) { Edit(SelectionStart(), SelectionEnd(), text, true); }

void PageEditor::Undo() {
    if (undo_.empty()) return;
    Change change = std::move(undo_.back());
    undo_.pop_back();
    Announce(change.from, change.inserted, change.removed);
    // change.to is the end of the inserted text, so this range covers exactly what the change put
    // in.
    caret_ = anchor_ = Replace(change.from, change.to, change.removed);
    redo_.push_back(std::move(change));
    wantedX_ = -1;
    Changed();
}

void PageEditor::Redo() {
    if (redo_.empty()) return;
    Change change = std::move(redo_.back());
    redo_.pop_back();
    Announce(change.from, change.removed, change.inserted);
    // After an undo the removed text is back, so the range to replace is measured from that text
    // and not from change.to. With from {1, 2} and removed "ab\nc", it ends at {2, 1}.
    caret_ = anchor_ = change.to =
        Replace(change.from, endOf(change.from, splitLines(change.removed)), change.inserted);
    // Characters typed after a redo begin a step of their own instead of joining the redone one.
    change.typed = false;
    undo_.push_back(std::move(change));
    wantedX_ = -1;
    Changed();
}

void PageEditor::Copy() const {
    // With nothing selected the clipboard keeps what it has.
    if (HasSelection()) QApplication::clipboard()->setText(SelectedText());
}

void PageEditor::Cut() {
    if (!HasSelection()) return;
    Copy();
    Edit(SelectionStart(), SelectionEnd(), {});
}

void PageEditor::Paste() {
    const QString text = QApplication::clipboard()->text();
    // An empty clipboard must not reach Edit, which would delete the selection and put nothing in
    // its place.
    if (!text.isEmpty()) Edit(SelectionStart(), SelectionEnd(), text);
}

// Sets the caret directly instead of through MoveCaret, so the view does not jump to the end of
// the text.
void PageEditor::SelectAll() {
    anchor_ = {};
    caret_ = {LineCount() - 1, LineLength(LineCount() - 1)};
    viewport()->update();
}

// Offsets, as screen readers count

int PageEditor::LineLength(int row) const {
    const std::uint32_t at = rows_.at(static_cast<std::size_t>(row));
    if (at & kChanged) return static_cast<int>(changed_[at & ~kChanged].size());
    const std::string_view bytes = source_->Get(at);
    if (encoding_ != amperize::Encoding::Utf8) return static_cast<int>(bytes.size());
    // The page is valid UTF-8: a unit for each lead byte, two for a character past U+FFFF.
    int units = 0;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Continuation bytes have the form 10xxxxxx and add nothing. Lead bytes from 0xF0 up start
        // a four-byte character, which is a surrogate pair in UTF-16. The bytes 61, C3 A9, F0 9F
        // 98 80 thus give 1 + 1 + 2 = 4.
        units += (b & 0xC0) != 0x80;
        units += b >= 0xF0;
    }
    // The byte order mark was counted as one unit by the loop, but Line does not show it.
    return at == 0 && bom_ ? units - 1 : units;
}

// Each row above adds its length and one for its line break, so the cost grows with the row
// number. The sum is kept in 64 bits and capped, as a large text can exceed an int.
int PageEditor::OffsetOf(Position position) const {
    qint64 offset = position.column;
    for (int row = 0; row < position.row; ++row) offset += LineLength(row) + 1;
    return static_cast<int>(std::min<qint64>(offset, std::numeric_limits<int>::max()));
}

// The reverse of OffsetOf, with offsets outside the text moved to its nearest end. In "ab\ncd",
// offset 2 is {0, 2}, offset 3 is {1, 0} and offset 99 is {1, 2}.
PageEditor::Position PageEditor::PositionOf(int offset) const {
    offset = std::max(offset, 0);
    for (int row = 0; row < LineCount(); ++row) {
        const int length = LineLength(row);
        if (offset <= length || row + 1 == LineCount()) return {row, std::min(offset, length)};
        offset -= length + 1;
    }
    return {};
}

void PageEditor::Select(Position anchor, Position caret) {
    // The anchor is set first, and MoveCaret is then asked to select, which makes it leave the
    // anchor alone.
    anchor_ = anchor;
    wantedX_ = -1;
    MoveCaret(caret, true);
}

// In viewport coordinates, so a position scrolled out above or to the left gets negative values.
QRect PageEditor::RectOf(Position position) const {
    return QRect(LeftEdge() + XOf(position), (position.row - FirstRow()) * lineHeight_, 1, lineHeight_);
}

// Layout and painting

LineView& PageEditor::LayoutOf(int row) const {
    // Looking up the row makes an empty entry if there is none, and it is filled just below. The
    // map owns the layout, so the reference returned ends when layouts_ is cleared, as Replace and
    // FontChanged do.
    auto& layout = layouts_[row];
    if (!layout) {
        const qreal tabStop = 8 * fontMetrics().horizontalAdvance(u' ');
        layout = row == caret_.row && !preedit_.isEmpty()
                     ? std::make_unique<LineView>(Line(row), font(), tabStop, caret_.column, preedit_)
                     : std::make_unique<LineView>(Line(row), font(), tabStop);
    }
    return *layout;
}

int PageEditor::FirstRow() const { return verticalScrollBar()->value(); }

// At least 1 even in a viewport lower than one line, so that paging still moves.
int PageEditor::RowsInView() const { return std::max(1, viewport()->height() / lineHeight_); }

int PageEditor::LeftEdge() const { return kMargin - horizontalScrollBar()->value(); }

// Counted from the start of the line, without margin or scrolling; LeftEdge adds those. Measuring
// may reveal more of the line's width, so it is passed on to Widen afterwards.
int PageEditor::XOf(Position position) const {
    LineView& line = LayoutOf(position.row);
    const int x = static_cast<int>(line.XOf(position.column));
    Widen(line);
    return x;
}

PageEditor::Position PageEditor::PositionAt(QPoint point) const {
    // Division rounds toward zero, so a point just above the viewport would land on the first
    // visible row without the extra 1. With 16-pixel lines and first row 10, y = 40 gives row 12
    // and y = -5 gives row 9. The clamp covers points above the first line and below the last.
    const int row = std::clamp(FirstRow() + point.y() / lineHeight_ - (point.y() < 0 ? 1 : 0), 0, LineCount() - 1);
    const int column = LayoutOf(row).ColumnAt(point.x() - LeftEdge());
    return {row, column};
}

void PageEditor::UpdateScrollBars() {
    QScrollBar* vertical = verticalScrollBar();
    // The largest value is the row that puts the last line at the bottom: 100 lines with 30 in
    // view scroll from 0 to 70.
    vertical->setRange(0, std::max(0, LineCount() - RowsInView()));
    vertical->setPageStep(RowsInView());
    QScrollBar* horizontal = horizontalScrollBar();
    horizontal->setRange(0, std::max(0, widest_ + 2 * kMargin - viewport()->width()));
    horizontal->setPageStep(viewport()->width());
    horizontal->setSingleStep(fontMetrics().averageCharWidth() * 2);
}

void PageEditor::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    const int first = FirstRow();
    // One row more than fits whole, for the line cut off at the lower edge.
    const int last = std::min(LineCount(), first + RowsInView() + 1);
    const Position start = SelectionStart(), end = SelectionEnd();
    const int widestBefore = widest_;
    // The visible strip in the line's own horizontal coordinates, handed to Draw with each line.
    const qreal from = horizontalScrollBar()->value(), to = from + viewport()->width();
    for (int row = first; row < last; ++row) {
        LineView& line = LayoutOf(row);
        const QPointF at(LeftEdge(), (row - first) * lineHeight_);
        int selectStart = 0, selectEnd = 0;
        if (HasSelection() && row >= start.row && row <= end.row) {
            // The first and last selected rows are cut at the selection's ends, and rows between
            // are taken whole. From {2, 3} to {4, 1}, row 2 is selected from column 3, row 3
            // entirely and row 4 up to column 1.
            selectStart = row == start.row ? start.column : 0;
            selectEnd = row == end.row ? end.column : static_cast<int>(line.Text().size());
            // A selected line break shows as a space's width after the line.
            if (row < end.row) {
                const qreal x = at.x() + line.XOf(static_cast<int>(line.Text().size()));
                painter.fillRect(QRectF(x, at.y(), fontMetrics().horizontalAdvance(u' '), lineHeight_),
                                 palette().brush(QPalette::Highlight));
            }
        }
        // -1 stands for no caret in this row: it is on another row, in the dark half of its blink,
        // or the editor lacks focus.
        const int caret = row == caret_.row && caretShown_ && hasFocus() ? caret_.column : -1;
        line.Draw(painter, at, from, to, selectStart, selectEnd, caret, palette());
        Widen(line);
    }
    // Lines out of view are laid out again when they come back.
    if (layouts_.size() > kKeptLayouts)
        std::erase_if(layouts_, [&](const auto& entry) { return entry.first < first || entry.first >= last; });
    // Widen only records a greater width, so the scroll range is brought up to date once, after
    // all visible lines.
    if (widest_ != widestBefore) UpdateScrollBars();
}

// The width only grows here; Show sets it anew. The limit is applied while the value is still
// floating point, since converting one too large for an int is undefined.
void PageEditor::Widen(const LineView& line) const {
    widest_ = std::max(
        widest_, static_cast<int>(std::min<qreal>(std::ceil(line.KnownWidth()), std::numeric_limits<int>::max() / 2)));
}

void PageEditor::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    UpdateScrollBars();
}

void PageEditor::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) FontChanged();
}

void PageEditor::FontChanged() {
    // Other methods divide by the line height, so it must not be 0.
    lineHeight_ = std::max(1, fontMetrics().lineSpacing());
    // The layouts were made with the former font.
    layouts_.clear();
    UpdateScrollBars();
}

// Painting works from the scroll bars' values, so a repaint is all that scrolling takes.
void PageEditor::scrollContentsBy(int, int) { viewport()->update(); }

void PageEditor::EnsureCaretVisible() {
    QScrollBar* vertical = verticalScrollBar();
    if (caret_.row < FirstRow()) vertical->setValue(caret_.row);
    else if (caret_.row >= FirstRow() + RowsInView()) vertical->setValue(caret_.row - RowsInView() + 1);
    const int x = XOf(caret_) + kMargin;
    // XOf may just have found the line wider than known, and the bar must have that range before
    // it is given a value.
    UpdateScrollBars();
    QScrollBar* horizontal = horizontalScrollBar();
    const int width = viewport()->width();
    // Jumps a quarter of the width past the edge, so that typing there does not scroll at each
    // character. In a view 400 wide, a caret at x = 1000 beyond the right edge scrolls to 700 and
    // shows at 300; beyond the left edge it scrolls to 900 and shows at 100.
    if (x < horizontal->value() + kMargin) horizontal->setValue(std::max(0, x - width / 4));
    else if (x > horizontal->value() + width - kMargin) horizontal->setValue(x - width + width / 4);
}

// The caret

void PageEditor::RestartBlink() {
    // The caret shows at once after a move or an edit, rather than vanishing in the middle of a
    // blink.
    caretShown_ = true;
    // The flash time covers a full cycle, shown and hidden, so the timer runs at half of it. A
    // value of 0 or less means no blinking, and the caret then stays visible.
    const int flash = QApplication::cursorFlashTime();
    if (flash > 0 && hasFocus()) blink_.start(flash / 2, this);
    else blink_.stop();
}

void PageEditor::timerEvent(QTimerEvent* event) {
    // Timers other than the blink belong to the base class.
    if (event->timerId() != blink_.timerId()) return QAbstractScrollArea::timerEvent(event);
    caretShown_ = !caretShown_;
    viewport()->update();
}

void PageEditor::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    RestartBlink();
    viewport()->update();
}

void PageEditor::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    blink_.stop();
    viewport()->update();
}

// Takes the position as it is, so callers must pass one that exists in the text. With `select` the
// anchor stays and the selection stretches to the caret; without it the selection ends.
void PageEditor::MoveCaret(Position to, bool select) {
    if (!preedit_.isEmpty()) layouts_.clear();  // the composed text goes with the caret
    caret_ = to;
    if (!select) anchor_ = to;
    if (QAccessible::isActive()) {
        QAccessibleTextCursorEvent moved(this, OffsetOf(caret_));
        QAccessible::updateAccessibility(&moved);
    }
    EnsureCaretVisible();
    RestartBlink();
    viewport()->update();
}

// Keys

bool PageEditor::event(QEvent* event) {
    // Tab types a tab instead of moving the focus; and the editor's own keys
    // are not taken by the window's shortcuts.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Caught before the base class sees it, because QWidget uses Tab to move the focus. With
        // Ctrl or Alt it is left to the base class.
        if (key->key() == Qt::Key_Tab && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
            keyPressEvent(key);
            return true;
        }
    }
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Accepting a ShortcutOverride makes Qt deliver the key as an ordinary key press, which
        // then reaches EditByKey, instead of triggering a shortcut.
        for (const auto standard : {QKeySequence::Undo, QKeySequence::Redo, QKeySequence::Cut, QKeySequence::Copy,
                                    QKeySequence::Paste, QKeySequence::SelectAll, QKeySequence::Delete})
            if (key->matches(standard)) {
                event->accept();
                return true;
            }
        // Plain characters are claimed too, so a window shortcut on a single letter does not
        // swallow typing.
        if (isTyping(key)) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

bool PageEditor::Navigate(QKeyEvent* event) {
    using Key = QKeySequence::StandardKey;
    // Each movement with its selecting twin. Going by standard keys leaves the actual combinations
    // to the platform.
    struct Move {
        Key move, select;
    };
    static constexpr Move kMoves[] = {
        {Key::MoveToNextChar, Key::SelectNextChar},
        {Key::MoveToPreviousChar, Key::SelectPreviousChar},
        {Key::MoveToNextWord, Key::SelectNextWord},
        {Key::MoveToPreviousWord, Key::SelectPreviousWord},
        {Key::MoveToNextLine, Key::SelectNextLine},
        {Key::MoveToPreviousLine, Key::SelectPreviousLine},
        {Key::MoveToNextPage, Key::SelectNextPage},
        {Key::MoveToPreviousPage, Key::SelectPreviousPage},
        {Key::MoveToStartOfLine, Key::SelectStartOfLine},
        {Key::MoveToEndOfLine, Key::SelectEndOfLine},
        {Key::MoveToStartOfDocument, Key::SelectStartOfDocument},
        {Key::MoveToEndOfDocument, Key::SelectEndOfDocument},
    };
    const auto found = std::find_if(std::begin(kMoves), std::end(kMoves),
                                    [&](const Move& m) { return event->matches(m.move) || event->matches(m.select); });
    // False tells keyPressEvent that the key moves nothing, and it goes on to EditByKey.
    if (found == std::end(kMoves)) return false;
    const bool select = event->matches(found->select);
    const Key key = found->move;
    Position to = caret_;
    const int length = LineLength(to.row);
    const bool vertical = key == Key::MoveToNextLine || key == Key::MoveToPreviousLine || key == Key::MoveToNextPage ||
                          key == Key::MoveToPreviousPage;
    if (vertical) {
        if (wantedX_ < 0) wantedX_ = XOf(caret_);
        const int step = key == Key::MoveToNextLine || key == Key::MoveToPreviousLine ? 1 : RowsInView();
        const int sign = key == Key::MoveToNextLine || key == Key::MoveToNextPage ? 1 : -1;
        to.row = std::clamp(to.row + sign * step, 0, LineCount() - 1);
        to.column = LayoutOf(to.row).ColumnAt(wantedX_);
        // Scrolls the view by as much as the caret moves, so the caret keeps its height in the
        // window.
        if (step > 1) verticalScrollBar()->setValue(FirstRow() + sign * step);
        const int keep = wantedX_;
        MoveCaret(to, select);
        wantedX_ = keep;
        return true;
    }
    wantedX_ = -1;
    // An arrow without Shift ends a selection at its own side.
    if (!select && HasSelection() && (key == Key::MoveToNextChar || key == Key::MoveToPreviousChar)) {
        MoveCaret(key == Key::MoveToNextChar ? SelectionEnd() : SelectionStart(), false);
        return true;
    }
    switch (key) {
    case Key::MoveToNextChar:
    case Key::MoveToNextWord:
        // At the end of a line the next step goes to the start of the following row, and at the
        // end of the text the caret stays.
        if (to.column < length)
            to.column = LayoutOf(to.row).Next(
                to.column, key == Key::MoveToNextWord ? QTextLayout::SkipWords : QTextLayout::SkipCharacters);
        else if (to.row + 1 < LineCount()) to = {to.row + 1, 0};
        break;
    case Key::MoveToPreviousChar:
    case Key::MoveToPreviousWord:
        if (to.column > 0)
            to.column = LayoutOf(to.row).Previous(
                to.column, key == Key::MoveToPreviousWord ? QTextLayout::SkipWords : QTextLayout::SkipCharacters);
        else if (to.row > 0) to = {to.row - 1, LineLength(to.row - 1)};
        break;
    case Key::MoveToStartOfLine: to.column = 0; break;
    case Key::MoveToEndOfLine: to.column = length; break;
    case Key::MoveToStartOfDocument: to = {}; break;
    case Key::MoveToEndOfDocument: to = {LineCount() - 1, LineLength(LineCount() - 1)}; break;
    default: break;
    }
    MoveCaret(to, select);
    return true;
}

// Returns true for a key it knows even if there was nothing to do, as with Copy and no selection,
// so the key does not travel on to the parent.
bool PageEditor::EditByKey(QKeyEvent* event) {
    if (event->matches(QKeySequence::Undo)) Undo();
    else if (event->matches(QKeySequence::Redo)) Redo();
    else if (event->matches(QKeySequence::Cut)) Cut();
    else if (event->matches(QKeySequence::Copy)) Copy();
    else if (event->matches(QKeySequence::Paste)) Paste();
    else if (event->matches(QKeySequence::SelectAll)) SelectAll();
    else if (event->matches(QKeySequence::InsertParagraphSeparator) ||
             event->matches(QKeySequence::InsertLineSeparator))
        Edit(SelectionStart(), SelectionEnd(), QStringLiteral("\n"));
    else if (event->matches(QKeySequence::Delete) || event->matches(QKeySequence::Backspace) ||
             event->key() == Qt::Key_Backspace || event->matches(QKeySequence::DeleteEndOfWord) ||
             event->matches(QKeySequence::DeleteStartOfWord)) {
        if (HasSelection()) {
            Edit(SelectionStart(), SelectionEnd(), {});
            return true;
        }
        // What the same key would move over is deleted.
        const bool forward = event->matches(QKeySequence::Delete) || event->matches(QKeySequence::DeleteEndOfWord);
        const bool word =
            event->matches(QKeySequence::DeleteEndOfWord) || event->matches(QKeySequence::DeleteStartOfWord);
        Position other = caret_;
        const QString& line = LayoutOf(other.row).Text();
        const auto mode = word ? QTextLayout::SkipWords : QTextLayout::SkipCharacters;
        if (forward) {
            // At the end of a line the range reaches the start of the next row, so deleting it
            // joins the two lines.
            if (other.column < line.size()) other.column = LayoutOf(other.row).Next(other.column, mode);
            else if (other.row + 1 < LineCount()) other = {other.row + 1, 0};
        } else if (word && other.column > 0) {
            other.column = LayoutOf(other.row).Previous(other.column, mode);
        } else if (other.column > 0) {
            // Backspace takes one character of a cluster, as editors do: a
            // surrogate pair whole, a combining mark alone.
            const bool pair =
                other.column > 1 && line[other.column - 1].isLowSurrogate() && line[other.column - 2].isHighSurrogate();
            other.column -= pair ? 2 : 1;
        } else if (other.row > 0) {
            // At column 0 the line break before the caret goes, which joins this line to the one
            // above.
            other = {other.row - 1, LineLength(other.row - 1)};
        }
        // `other` may lie on either side of the caret, and Edit needs the earlier position first.
        // At the very start or end of the text `other` is still the caret, and Edit returns
        // without a change.
        Edit(std::min(caret_, other), std::max(caret_, other), {});
    } else if (event->key() == Qt::Key_Tab) Insert(QStringLiteral("\t"));
    else if (isTyping(event)) Insert(event->text());
    else return false;
    return true;
}

void PageEditor::keyPressEvent(QKeyEvent* event) {
    if (Navigate(event) || EditByKey(event)) {
        event->accept();
        return;
    }
    // The base class gets what neither handler took, so that the key can pass on to a parent
    // widget.
    QAbstractScrollArea::keyPressEvent(event);
}

void PageEditor::inputMethodEvent(QInputMethodEvent* event) {
    // Text still being composed is shown at the caret, not yet part of the line.
    preedit_ = event->preeditString();
    // The caret's line was laid out with the former composed text, and is laid out again with the
    // new one when next needed.
    layouts_.erase(caret_.row);
    if (!event->commitString().isEmpty()) Insert(event->commitString());
    viewport()->update();
    event->accept();
}

QVariant PageEditor::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
    case Qt::ImEnabled: return true;
    case Qt::ImHints: return static_cast<int>(Qt::ImhMultiLine | Qt::ImhNoPredictiveText);
    case Qt::ImCursorRectangle: return RectOf(caret_);
    // Only the caret's line is offered as surrounding text, so the positions below are columns in
    // it.
    case Qt::ImSurroundingText: return Line(caret_.row);
    case Qt::ImCursorPosition: return caret_.column;
    // An anchor on another row has no place in that line, so the caret's column is given, as if
    // nothing were selected there.
    case Qt::ImAnchorPosition: return anchor_.row == caret_.row ? anchor_.column : caret_.column;
    case Qt::ImCurrentSelection: return SelectedText();
    default: return QAbstractScrollArea::inputMethodQuery(query);
    }
}

// The mouse

void PageEditor::mousePressEvent(QMouseEvent* event) {
    const Position at = PositionAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton) {
        selecting_ = true;
        wantedX_ = -1;
        // With Shift held the anchor stays, so the click extends the selection.
        MoveCaret(at, event->modifiers() & Qt::ShiftModifier);
    } else if (event->button() == Qt::MiddleButton && QApplication::clipboard()->supportsSelection()) {
        // X11's middle-button paste of what was last selected.
        MoveCaret(at, false);
        const QString text = QApplication::clipboard()->text(QClipboard::Selection);
        if (!text.isEmpty()) Edit(caret_, caret_, text);
    }
}

void PageEditor::mouseMoveEvent(QMouseEvent* event) {
    // Only a drag that began with a left press in the editor selects. Beyond the edges PositionAt
    // limits the row to the text, and MoveCaret scrolls there.
    if (!selecting_ || !(event->buttons() & Qt::LeftButton)) return;
    MoveCaret(PositionAt(event->position().toPoint()), true);
}

void PageEditor::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    selecting_ = false;
    // Where the platform has a separate mouse selection, as X11 does, the finished selection is
    // put there for middle-button paste. The ordinary clipboard is not touched.
    if (HasSelection() && QApplication::clipboard()->supportsSelection())
        QApplication::clipboard()->setText(SelectedText(), QClipboard::Selection);
}

void PageEditor::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const Position at = PositionAt(event->position().toPoint());
    const QString line = Line(at.row);
    // Both ends spread from the click while they meet word characters. In "foo_bar baz", a click
    // at column 4 selects 0 to 7, and so does one at column 7, since the search also looks left.
    int from = at.column, to = at.column;
    while (from > 0 && isWordCharacter(line[from - 1])) --from;
    while (to < line.size() && isWordCharacter(line[to])) ++to;
    if (from == to && to < line.size()) ++to;  // not a word: the character itself
    anchor_ = {at.row, from};
    MoveCaret({at.row, to}, true);
    // Moving the mouse with the button still down does not shrink the selected word.
    selecting_ = false;
}

void PageEditor::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    // The shortcut is set so the menu shows it beside the entry. The actions belong to the local
    // menu and go with it.
    const auto add = [&](const QString& text, QKeySequence::StandardKey key, bool enabled, auto slot) {
        QAction* action = menu.addAction(text, this, slot);
        action->setShortcut(key);
        action->setEnabled(enabled);
    };
    const bool clipboardHasText = !QApplication::clipboard()->text().isEmpty();
    add(tr("&Undo"), QKeySequence::Undo, !undo_.empty(), &PageEditor::Undo);
    add(tr("&Redo"), QKeySequence::Redo, !redo_.empty(), &PageEditor::Redo);
    menu.addSeparator();
    add(tr("Cu&t"), QKeySequence::Cut, HasSelection(), &PageEditor::Cut);
    add(tr("&Copy"), QKeySequence::Copy, HasSelection(), &PageEditor::Copy);
    add(tr("&Paste"), QKeySequence::Paste, clipboardHasText, &PageEditor::Paste);
    add(tr("Delete"), QKeySequence::Delete, HasSelection(), [this] { Edit(SelectionStart(), SelectionEnd(), {}); });
    menu.addSeparator();
    add(tr("Select All"), QKeySequence::SelectAll, true, &PageEditor::SelectAll);
    // Runs until the menu is closed, which lets the menu live on the stack.
    menu.exec(event->globalPos());
}
