#include "Unit2.h"

#include "BarRule.h"
#include "ui_Unit2.h"

#include <QProgressBar>

TForm2::TForm2(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint),
      ui(new Ui::TForm2) {
    ui->setupUi(this);
}

TForm2::~TForm2() { delete ui; }

QProgressBar* TForm2::ProgressBar1() const { return ui->ProgressBar1; }
QProgressBar* TForm2::ProgressBar2() const { return ui->ProgressBar2; }

void TForm2::SetUpBar(QProgressBar* bar, long long count) {
    const auto setup = amperize::barSetupFor(count);
    bar->setRange(setup.minimum, setup.maximum);
    bar->setProperty("step", setup.step);
    // Nothing to step through: show it as done at once.
    bar->setValue(setup.step == 0 ? setup.maximum : setup.minimum);
}

int TForm2::stepOf(const QProgressBar* bar) { return bar->property("step").toInt(); }

void TForm2::Step(QProgressBar* bar) {
    const int next = bar->value() + stepOf(bar);
    bar->setValue(next > bar->maximum() ? bar->minimum() : next);
}
