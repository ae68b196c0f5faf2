// Laying out a line piece by piece, so that a very long line costs only what is in view.
#include "forms/LineView.h"

#include <QPainter>
#include <QPalette>

#include <algorithm>

namespace {

// Characters in a piece: more than any ordinary line holds, so that most lines
// are one piece and lay out as a whole.
constexpr int kPiece = 4096;
// Wider than any piece: lines are never wrapped.
constexpr qreal kNoWrapWidth = 0x7FFFFF;

// A piece ends before a character that belongs with the one before it.
bool joinsPrevious(QChar c) { return c.isLowSurrogate() || c.isMark() || c.category() == QChar::Other_Format; }

}  // namespace

LineView::LineView(QString text, const QFont& font, qreal tabStop, int preeditAt, QString preedit)
    : text_(std::move(text)), font_(font), preeditAt_(preeditAt), preedit_(std::move(preedit)) {
    option_.setWrapMode(QTextOption::NoWrap);
    option_.setTabStopDistance(tabStop);
    starts_.push_back(0);
    lefts_.push_back(0);
    Split(0);
}

// Pieces from the one at `from` on are cut again from the text.
void LineView::Split(std::size_t from) {
    starts_.resize(from + 1);
    const int length = static_cast<int>(text_.size());
    while (length - starts_.back() > kPiece) {
        int end = starts_.back() + kPiece;
        while (end > starts_.back() + kPiece / 2 && joinsPrevious(text_[end])) --end;
        starts_.push_back(end);
    }
    starts_.push_back(length);
    lefts_.resize(std::min(lefts_.size(), from + 1));
    measured_ = std::min(measured_, from);
    layouts_.resize(std::min(layouts_.size(), from));
    layouts_.resize(pieces());
}

void LineView::Update(QString text, int column) {
    text_ = std::move(text);
    // The piece before keeps its place: only its end could join what follows.
    std::size_t index = PieceOf(std::min(column, static_cast<int>(text_.size())));
    if (index > 0 && column <= starts_[index]) --index;
    Split(index);
}

LineView::~LineView() = default;

std::size_t LineView::PieceOf(int column) const {
    // The piece that starts at or before the column; the line's end is in the last.
    const auto after = std::upper_bound(starts_.begin(), starts_.end() - 1, column);
    return static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, after - starts_.begin() - 1));
}

std::unique_ptr<QTextLayout> LineView::LayOut(std::size_t index) const {
    const int start = starts_[index];
    auto layout = std::make_unique<QTextLayout>(text_.mid(start, starts_[index + 1] - start), font_);
    layout->setTextOption(option_);
    layout->setCacheEnabled(true);
    if (preeditAt_ >= 0 && PieceOf(preeditAt_) == index && !preedit_.isEmpty()) {
        layout->setPreeditArea(preeditAt_ - start, preedit_);
        QTextLayout::FormatRange underline;
        underline.start = preeditAt_ - start;
        underline.length = static_cast<int>(preedit_.size());
        underline.format.setFontUnderline(true);
        layout->setFormats({underline});
    }
    layout->beginLayout();
    QTextLine line = layout->createLine();
    line.setLineWidth(kNoWrapWidth);
    line.setPosition({0, 0});
    layout->endLayout();
    return layout;
}

QTextLayout& LineView::Piece(std::size_t index) {
    if (!layouts_[index]) layouts_[index] = LayOut(index);
    MeasureTo(index);
    return *layouts_[index];
}

void LineView::MeasureTo(std::size_t index) {
    for (; measured_ <= index && measured_ < pieces(); ++measured_) {
        // A piece out of view is measured and let go.
        const auto& kept = layouts_[measured_];
        const qreal width = kept ? kept->lineAt(0).naturalTextWidth() : LayOut(measured_)->lineAt(0).naturalTextWidth();
        lefts_.push_back(lefts_.back() + width);
    }
}

qreal LineView::XOf(int column) {
    const std::size_t index = PieceOf(column);
    const qreal x = Piece(index).lineAt(0).cursorToX(column - starts_[index]);
    return lefts_[index] + x;
}

int LineView::ColumnAt(qreal x) {
    // Measured as far as x reaches, or to the end.
    std::size_t index = 0;
    while (index + 1 < pieces()) {
        MeasureTo(index);
        if (lefts_[index + 1] > x) break;
        ++index;
    }
    return starts_[index] + Piece(index).lineAt(0).xToCursor(x - lefts_[index]);
}

int LineView::Next(int column, QTextLayout::CursorMode mode) {
    const std::size_t index = PieceOf(column);
    const int local = Piece(index).nextCursorPosition(column - starts_[index], mode);
    return starts_[index] + local;
}

int LineView::Previous(int column, QTextLayout::CursorMode mode) {
    std::size_t index = PieceOf(column);
    if (index > 0 && column == starts_[index]) --index;  // from a piece's start into the one before
    const int local = Piece(index).previousCursorPosition(column - starts_[index], mode);
    return starts_[index] + local;
}

void LineView::Draw(QPainter& painter, QPointF at, qreal from, qreal to, int selectStart, int selectEnd, int caret,
                    const QPalette& palette) {
    for (std::size_t index = 0; index < pieces(); ++index) {
        MeasureTo(index);
        const qreal left = lefts_[index], right = lefts_[index + 1];
        if (right < from && index + 1 < pieces()) {
            layouts_[index].reset();
            continue;
        }
        if (left > to) {
            // Past the view: nothing more to draw, and nothing to keep.
            for (std::size_t later = index; later < pieces(); ++later) layouts_[later].reset();
            break;
        }
        QTextLayout& layout = Piece(index);
        const int start = starts_[index], end = starts_[index + 1];
        QList<QTextLayout::FormatRange> selection;
        if (selectStart < end && selectEnd > start) {
            QTextLayout::FormatRange range;
            range.start = std::max(selectStart, start) - start;
            range.length = std::min(selectEnd, end) - start - range.start;
            range.format.setBackground(palette.brush(QPalette::Highlight));
            range.format.setForeground(palette.brush(QPalette::HighlightedText));
            selection << range;
        }
        const QPointF origin(at.x() + left, at.y());
        layout.draw(&painter, origin, selection);
        if (caret >= 0 && PieceOf(caret) == index) layout.drawCursor(&painter, origin, caret - start, 1);
    }
}
