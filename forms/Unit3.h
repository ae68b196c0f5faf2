// The help window: a fixed, read-only help text.
#pragma once

#include <QDialog>
#include <QStringList>

namespace Ui {
class TForm3;
}

class TForm3 : public QDialog {
    Q_OBJECT

public:
    explicit TForm3(QWidget* parent = nullptr);
    ~TForm3() override;

    // The help text, line by line.
    static QStringList HelpLines();

private:
    Ui::TForm3* ui;
};
