// Message boxes and file choosers, with the seam tests use.
#include "forms/Dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

namespace amperize::dialogs {
namespace {

// Shows the program's modal boxes and file choosers. Each chooser first looks at a replaceable
// answer function and opens the real Qt dialog only when that function is empty. The answers live
// in function-local statics, built on first use and shared by the setters and the choosers.
std::function<QStringList()>& openFilesAnswer() {
    static std::function<QStringList()> answer;
    return answer;
}

std::function<QString()>& saveFileNameAnswer() {
    static std::function<QString()> answer;
    return answer;
}

}  // namespace

// Measures with the window's frame included, because move() places the frame's corner, and centres
// in the area left free by panels and taskbars. With no screen at all the window stays where it
// is.
void centerOnScreen(QWidget* window) {
    if (const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}

namespace {

// A message box sizes itself to its text; a long caption would be cut short by
// the window manager. Room for the caption and the frame's buttons.
void fitCaption(QMessageBox& box) {
    const int width = box.fontMetrics().horizontalAdvance(box.windowTitle()) + 120;
    // A spacer of no height in a new row across all columns forces the grid to at least this
    // width. The grid takes ownership of it; with another kind of layout the box keeps its own
    // size.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                      grid->columnCount());
}

}  // namespace

void information(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(), text, QMessageBox::Ok, parent);
    box.setObjectName("InformationBox");
    fitCaption(box);
    box.exec();
}

bool confirm(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Question, QObject::tr("Confirm"), text, QMessageBox::NoButton, parent);
    box.setObjectName("ConfirmationBox");
    QPushButton* yes = box.addButton(QObject::tr("&Yes"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QObject::tr("&No"), QMessageBox::NoRole);
    box.setDefaultButton(yes);
    // Enter answers Yes, while Escape or closing the box counts as No, so only an explicit Yes
    // gives true.
    box.setEscapeButton(no);
    fitCaption(box);
    box.exec();
    return box.clickedButton() == yes;
}

QStringList openFiles(QWidget* parent) {
    if (openFilesAnswer()) return openFilesAnswer()();
    return QFileDialog::getOpenFileNames(parent, QObject::tr("Open"), QString(),
                                         QObject::tr("HTML (*.html *.htm);;All (*)"));
}

QString saveFileName(QWidget* parent) {
    if (saveFileNameAnswer()) return saveFileNameAnswer()();
    return QFileDialog::getSaveFileName(parent, QObject::tr("Save As"), QString(),
                                        QObject::tr("HTML (*.html *.htm);;All (*)"));
}

// An empty function makes the chooser's test false again, which brings back the real dialog.
void setOpenFilesAnswer(std::function<QStringList()> answer) { openFilesAnswer() = std::move(answer); }
void setSaveFileNameAnswer(std::function<QString()> answer) { saveFileNameAnswer() = std::move(answer); }

}  // namespace amperize::dialogs
