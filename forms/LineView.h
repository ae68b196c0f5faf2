// One line of the editor, laid out for drawing, a piece at a time.
#pragma once

#include <QFont>
#include <QList>
#include <QString>
#include <QTextLayout>

#include <memory>
#include <vector>

class QPainter;
class QPalette;

// A line is laid out in pieces of a few thousand characters: a line of
// millions (a page written on one line) costs the pieces in view, not tens of
// bytes for each of its characters. Pieces before the view are measured once
// and let go. Columns are UTF-16 units of the line; x is in pixels from its start.
class LineView {
public:
    // `preeditAt` >= 0 shows `preedit` there, composed by an input method and not part of the text.
    LineView(QString text, const QFont& font, qreal tabStop, int preeditAt = -1, QString preedit = {});
    ~LineView();

    const QString& Text() const { return text_; }
    // The line's text changed from `column` on: what lies before keeps its
    // layout and measure, so typing into a long line lays out one piece again.
    void Update(QString text, int column);
    qreal XOf(int column);
    int ColumnAt(qreal x);
    // Where the caret goes from `column`, by a character or a word, as the
    // script's rules say.
    int Next(int column, QTextLayout::CursorMode mode);
    int Previous(int column, QTextLayout::CursorMode mode);
    // The width measured so far: the whole line's once its end was wanted.
    qreal KnownWidth() const { return lefts_.back(); }

    // Draws what lies between x `from` and `to` (of the line) at `at`, the
    // columns [selectStart, selectEnd) highlighted, and the caret at `caret` (-1: none).
    void Draw(QPainter& painter, QPointF at, qreal from, qreal to, int selectStart, int selectEnd, int caret,
              const QPalette& palette);

private:
    std::size_t pieces() const { return starts_.size() - 1; }
    std::size_t PieceOf(int column) const;
    QTextLayout& Piece(std::size_t index);
    std::unique_ptr<QTextLayout> LayOut(std::size_t index) const;
    void Split(std::size_t from);
    void MeasureTo(std::size_t index);

    QString text_;
    QFont font_;
    QTextOption option_;
    int preeditAt_;
    QString preedit_;
    std::vector<int> starts_;                            // each piece's first column, and the line's length last
    std::vector<qreal> lefts_;                           // x where each piece starts, for the pieces measured so far
    std::size_t measured_ = 0;                           // pieces whose width is known
    std::vector<std::unique_ptr<QTextLayout>> layouts_;  // the pieces in view
};
