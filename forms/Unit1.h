// The main window: the file list, the editor and the commands behind them.
#pragma once

#include "core/Conversion.h"
#include "core/WorkingText.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QStringList>

#include <memory>

class QListWidget;
class QMenu;
class QLabel;
class TForm2;
class TForm3;

namespace Ui {
class TForm1;
}

// Names the application "Amperize", the caption of every information box, and
// registers the pictures of the forms library. Call it from main, after the
// QApplication is made.
void InitApplication();

class TForm1 : public QMainWindow {
    Q_OBJECT

public:
    // Creates the progress and help windows too, after this one, as the
    // program's windows are created; they live as long as it does.
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    TForm2* ProgressWindow() const { return form2_.get(); }
    TForm3* HelpWindow() const { return form3_; }

    // The file the working text was loaded from and is saved to.
    QString CurrentFile() const { return currentFile_; }
    // The folder of the listed files, as the status bar shows it.
    QString Folder() const;
    // Takes what was typed into the editor into the working text; returns the latter.
    const amperize::WorkingText& TakeEditorText();
    bool Modified() const;

    void FormCreate();
    void BitBtn1Click();       // Open Files
    void BitBtn2Click();       // Go: convert every listed file
    void ListBox1DblClick();   // open the current entry
    void Delete1Click();       // remove the current entry from the list
    void SpeedButton3Click();  // About
    void SpeedButton4Click();  // Help

    // Converts the working text and saves it to CurrentFile, or hands it to
    // the run to be saved with its group.
    void convert();
    // What came of a page of the current Go: counted, or its failure shown.
    void Finished(const amperize::ConvertResult& result);

    // Open Files with these paths, as a drop or the dialog gives them.
    void OpenFiles(const QStringList& paths);
    // Open Files with the files named on the command line (relative to the
    // current folder), as "amperize FILE..." and a file manager's "Open with" give them.
    void OpenCommandLine(const QStringList& files);
    // Saves the working text to CurrentFile (asking for a name when there is
    // none); false when it was not saved.
    bool SaveWorkingText();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;  // FormClose
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Asks "Save file?" when there are unsaved edits; false when the user said
    // Yes and the save did not happen, so the caller must not go on.
    bool SavePrompt();
    void SetModified(bool modified);
    bool LoadFile(const QString& path);
    void ShowWorkingText();
    void ShowCurrentFileInList();
    QString FullPath(int row) const;
    void SetFolder(const QString& folder);
    void ShowError(const QString& text);
    void KeepPainted(bool force = false);

    Ui::TForm1* ui;
    QMenu* popupMenu1_;
    std::unique_ptr<TForm2> form2_;
    bool cancelled_ = false;   // the progress window asked the run to stop
    TForm3* form3_ = nullptr;  // a dialog of this window, deleted with it
    amperize::WorkingText text_;
    amperize::ConversionRun run_;  // the pages and backups of the current Go
    int fixed_ = 0;                // pages of the current Go put in place
    QString currentFile_;
    bool editorChanged_ = false;  // typed into since the text was last shown
    bool running_ = false;        // a batch run is under way
    QElapsedTimer paintClock_;    // since the windows were last painted in a run
};
