// The progress window: lines of the current file above, files of the run below.
#pragma once

#include <QWidget>

class QProgressBar;

namespace Ui {
class TForm2;
}

class TForm2 : public QWidget {
    Q_OBJECT

public:
    explicit TForm2(QWidget* parent = nullptr);
    ~TForm2() override;

    // The upper bar counts the lines of the current file, the lower one the files of the run.
    enum class Bar { Lines, Files };
    QProgressBar* ProgressBar(Bar bar) const;

    // Gives one of the two bars its range and step for count items and empties it.
    void SetUpBar(Bar bar, long long count);
    // Advances a bar by its step, starting over past the maximum.
    void Step(Bar bar);
    int StepOf(Bar bar) const;
    int Position(Bar bar) const;

    // While deferred, steps are counted but shown only by Sync(): a long run
    // steps once per line, far more often than the bars can be painted.
    void SetDeferred(bool deferred);
    void Sync();

    // While a run may be cancelled, Escape or closing the window asks it to
    // stop (CancelRequested) instead of closing the window.
    void SetCancellable(bool cancellable) { cancellable_ = cancellable; }

signals:
    void Stepped(TForm2::Bar bar, int position);
    void CancelRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    struct BarState {
        int step = 0;
        int position = 0;
    };
    BarState& state(Bar bar) { return bar == Bar::Lines ? bar1_ : bar2_; }
    const BarState& state(Bar bar) const { return bar == Bar::Lines ? bar1_ : bar2_; }

    Ui::TForm2* ui;
    BarState bar1_, bar2_;
    bool deferred_ = false;
    bool cancellable_ = false;
};
