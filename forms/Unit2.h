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

    // Gives a bar its range and step for count items and empties it.
    static void SetUpBar(QProgressBar* bar, long long count);
    // Advances a bar by its step, starting over past the maximum.
    static void Step(QProgressBar* bar);
    static int stepOf(const QProgressBar* bar);

private:
    Ui::TForm2* ui;
};
