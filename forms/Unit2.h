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

    QProgressBar* ProgressBar1() const;
    QProgressBar* ProgressBar2() const;

    // Gives one of the two bars its range and step for count items and empties it.
    void SetUpBar(QProgressBar* bar, long long count);
    // Advances a bar by its step, starting over past the maximum.
    void Step(QProgressBar* bar);
    int StepOf(const QProgressBar* bar) const;
    int Position(const QProgressBar* bar) const;

    // While deferred, steps are counted but shown only by Sync(): a long run
    // steps once per line, far more often than the bars can be painted.
    void SetDeferred(bool deferred);
    void Sync();

signals:
    void Stepped(QProgressBar* bar, int position);

private:
    struct BarState {
        int step = 0;
        int position = 0;
    };
    BarState& state(const QProgressBar* bar);
    const BarState& state(const QProgressBar* bar) const;

    Ui::TForm2* ui;
    BarState bar1_, bar2_;
    bool deferred_ = false;
};
