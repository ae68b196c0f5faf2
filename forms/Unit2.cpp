// The progress window and its bar rule.
#include "Unit2.h"

#include "BarRule.h"
#include "Dialogs.h"
#include "ui_Unit2.h"

#include <QProgressBar>

TForm2::TForm2(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint),
      ui(new Ui::TForm2) {
    ui->setupUi(this);
    amperize::dialogs::centerOnScreen(this);
}

TForm2::~TForm2() { delete ui; }

QProgressBar* TForm2::ProgressBar1() const { return ui->ProgressBar1; }
QProgressBar* TForm2::ProgressBar2() const { return ui->ProgressBar2; }

TForm2::BarState& TForm2::state(const QProgressBar* bar) { return bar == ui->ProgressBar1 ? bar1_ : bar2_; }
const TForm2::BarState& TForm2::state(const QProgressBar* bar) const {
    return bar == ui->ProgressBar1 ? bar1_ : bar2_;
}

int TForm2::StepOf(const QProgressBar* bar) const { return state(bar).step; }
int TForm2::Position(const QProgressBar* bar) const { return state(bar).position; }

void TForm2::SetUpBar(QProgressBar* bar, long long count) {
    const auto setup = amperize::barSetupFor(count);
    BarState& s = state(bar);
    s.step = setup.step;
    // Nothing to step through: show it as done at once.
    s.position = setup.step == 0 ? setup.maximum : setup.minimum;
    bar->setRange(setup.minimum, setup.maximum);
    bar->setValue(s.position);
}

void TForm2::Step(QProgressBar* bar) {
    BarState& s = state(bar);
    const int next = s.position + s.step;
    s.position = next > bar->maximum() ? bar->minimum() : next;
    emit Stepped(bar, s.position);
    if (!deferred_) bar->setValue(s.position);
}

void TForm2::SetDeferred(bool deferred) {
    deferred_ = deferred;
    if (!deferred) Sync();
}

void TForm2::Sync() {
    ui->ProgressBar1->setValue(bar1_.position);
    ui->ProgressBar2->setValue(bar2_.position);
}
