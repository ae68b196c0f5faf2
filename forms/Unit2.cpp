// The progress window and its bar rule.
#include "forms/Unit2.h"

#include "core/BarRule.h"
#include "forms/Dialogs.h"
#include "ui_Unit2.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QProgressBar>

// Keeps the line and file positions apart from the bars that show them. SetUpBar sets a bar's
// range and step, so it comes before Step, which advances the position. While deferred, steps
// reach the bars only through Sync. Escape and closing merely emit a request while cancellable;
// the receiver ends the run.
TForm2::TForm2(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      ui(new Ui::TForm2) {
    ui->setupUi(this);
    amperize::dialogs::centerOnScreen(this);
}

TForm2::~TForm2() { delete ui; }

QProgressBar* TForm2::ProgressBar(Bar bar) const { return bar == Bar::Lines ? ui->ProgressBar1 : ui->ProgressBar2; }

int TForm2::StepOf(Bar bar) const { return state(bar).step; }
int TForm2::Position(Bar bar) const { return state(bar).position; }

void TForm2::SetUpBar(Bar bar, long long count) {
    const auto setup = amperize::barSetupFor(count);
    BarState& s = state(bar);
    s.step = setup.step;
    // Nothing to step through: show it as done at once.
    s.position = setup.step == 0 ? setup.maximum : setup.minimum;
    // The range goes first, since QProgressBar ignores a value outside its current range.
    ProgressBar(bar)->setRange(setup.minimum, setup.maximum);
    ProgressBar(bar)->setValue(s.position);
}

void TForm2::Step(Bar bar) {
    BarState& s = state(bar);
    QProgressBar* widget = ProgressBar(bar);
    const int next = s.position + s.step;
    // Passing the maximum wraps to the minimum: in a range of 0 to 100, 90 plus 20 gives 0, but
    // exactly 100 stays.
    s.position = next > widget->maximum() ? widget->minimum() : next;
    emit Stepped(bar, s.position);
    if (!deferred_) widget->setValue(s.position);
}

void TForm2::keyPressEvent(QKeyEvent* event) {
    if (cancellable_ && event->key() == Qt::Key_Escape) {
        emit CancelRequested();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TForm2::closeEvent(QCloseEvent* event) {
    if (cancellable_) {
        // This refuses close() from code too, so BitBtn2Click calls SetCancellable(false) first.
        event->ignore();
        emit CancelRequested();
        return;
    }
    QWidget::closeEvent(event);
}

void TForm2::SetDeferred(bool deferred) {
    deferred_ = deferred;
    // Catches the bars up with steps counted while deferred.
    if (!deferred) Sync();
}

void TForm2::Sync() {
    ui->ProgressBar1->setValue(bar1_.position);
    ui->ProgressBar2->setValue(bar2_.position);
}
