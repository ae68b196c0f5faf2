// The message boxes every window uses, and the file choosers behind a seam
// that tests can answer.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace amperize::dialogs {

// Modal box with the application's title as caption, the text and OK.
void information(QWidget* parent, const QString& text);

// Modal box captioned "Confirm" with a question mark and "&Yes" / "&No";
// true only for Yes.
bool confirm(QWidget* parent, const QString& text);

// Places a window in the middle of the screen it is on.
void centerOnScreen(QWidget* window);

// Lets the user pick several pages in one folder; empty when cancelled.
QStringList openFiles(QWidget* parent);
// Asks where to save a text that has no file yet; empty when cancelled.
QString saveFileName(QWidget* parent);

// Tests answer the file choosers instead of the user. Reset with {}.
void setOpenFilesAnswer(std::function<QStringList()> answer);
void setSaveFileNameAnswer(std::function<QString()> answer);

}  // namespace amperize::dialogs
