// The main window: file list, editor, Open Files, Go and the rest.
#include "forms/Unit1.h"

#include "core/FileError.h"
#include "forms/Dialogs.h"
#include "forms/Unit2.h"
#include "forms/Unit3.h"
#include "ui_Unit1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QScopeGuard>
#include <QSettings>
#include <QShortcut>

#include <cstdio>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

std::filesystem::path toPath(const QString& path) { return std::filesystem::path(path.toStdU16String()); }

// During a run the windows repaint this often, so the bars move and the desktop
// never takes the program for hung; painting every step would cost more than
// the conversion itself.
constexpr qint64 kRepaintMs = 40;

// The list's rows are this many pixels high.
constexpr int kRowHeight = 16;

}  // namespace

TForm1::TForm1(QWidget* parent) : QMainWindow(parent), ui(new Ui::TForm1) {
    ui->setupUi(this);

    // The folder's label comes from the form; a status bar shows only what it is given.
    ui->StatusBar1->addWidget(ui->StatusBar1Text, 1);

    popupMenu1_ = new QMenu(this);
    popupMenu1_->setObjectName("PopupMenu1");
    popupMenu1_->addAction(ui->Delete1);

    connect(ui->SpeedButton1, &QToolButton::clicked, this, &TForm1::BitBtn1Click);
    connect(ui->SpeedButton2, &QToolButton::clicked, this, &TForm1::BitBtn2Click);
    connect(ui->SpeedButton3, &QToolButton::clicked, this, &TForm1::SpeedButton3Click);
    connect(ui->SpeedButton4, &QToolButton::clicked, this, &TForm1::SpeedButton4Click);
    connect(ui->ListBox1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { popupMenu1_->popup(ui->ListBox1->viewport()->mapToGlobal(at)); });
    connect(ui->Delete1, &QAction::triggered, this, &TForm1::Delete1Click);
    connect(ui->Memo1, &PageEditor::textChanged, this, [this] { editorChanged_ = true; });

    // The keys a desktop user expects.
    new QShortcut(QKeySequence::Open, this, this, &TForm1::BitBtn1Click);
    new QShortcut(QKeySequence::Save, this, this, [this] { SaveWorkingText(); });
    new QShortcut(QKeySequence::HelpContents, this, this, &TForm1::SpeedButton4Click);
    // F5 runs Go and Shift+F1 shows About, so that every command has a key.
    new QShortcut(QKeySequence(Qt::Key_F5), this, this, &TForm1::BitBtn2Click);
    new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F1), this, this, &TForm1::SpeedButton3Click);
    ui->ListBox1->installEventFilter(this);
    // A double-click anywhere in the list, below the entries too, acts on the current entry.
    ui->ListBox1->viewport()->installEventFilter(this);
    // Work starts in the list, not on the Backup box where a stray Space would untick it.
    ui->ListBox1->setFocus();
    amperize::dialogs::centerOnScreen(this);

    form2_ = std::make_unique<TForm2>();
    connect(form2_.get(), &TForm2::CancelRequested, this, [this] { cancelled_ = true; });
    form3_ = new TForm3(this);
    FormCreate();
}

TForm1::~TForm1() { delete ui; }

void InitApplication() {
    QApplication::setApplicationName("Amperize");
    QApplication::setDesktopFileName("org.example.amperize");
    QApplication::setWindowIcon(QIcon(":/icons/amperize.svg"));
    // The program stores no settings; Qt's own file dialog would keep its last
    // folder and view in ~/.config/QtProject.conf. Settings of the user's scope
    // go where no file can be made, so they are neither read nor written.
    for (const auto format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, "/dev/null");
#ifdef __GLIBC__
    // Go loads and drops one page's lines after another: the memory freed is
    // kept for the next page instead of going back to the system each time.
    // ShowWorkingText gives it back once the editor shows the last page.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

void TForm1::FormCreate() {
    SetFolder(QDir::currentPath());
    SetModified(false);
}

QString TForm1::Folder() const { return ui->StatusBar1Text->text(); }

void TForm1::SetFolder(const QString& folder) { ui->StatusBar1Text->setText(QDir::toNativeSeparators(folder)); }

QString TForm1::FullPath(int row) const {
    return QDir(QDir::fromNativeSeparators(Folder())).filePath(ui->ListBox1->item(row)->text());
}

bool TForm1::Modified() const { return text_.Modified() || editorChanged_; }

void TForm1::SetModified(bool modified) {
    TakeEditorText();
    text_.Modified(modified);
}

// The editor shows the working text; typing changes only the editor, which is
// taken back into the working text whenever the bytes are needed.
void TForm1::ShowWorkingText() {
    ui->Memo1->Show(text_);
#ifdef __GLIBC__
    // The text before may have been large: give its memory back to the system.
    malloc_trim(0);
#endif
    editorChanged_ = false;
}

const amperize::WorkingText& TForm1::TakeEditorText() {
    if (!editorChanged_) return text_;
    text_.SetText(ui->Memo1->Bytes());
    ui->Memo1->Rebase(text_);
    text_.Modified(true);
    editorChanged_ = false;
    return text_;
}

void TForm1::ShowError(const QString& text) {
    // During a run the box belongs to the progress window, which stays on top:
    // so the box is above it, where its reason can be read.
    amperize::dialogs::information(form2_->isVisible() ? static_cast<QWidget*>(form2_.get()) : this, text);
}

bool TForm1::LoadFile(const QString& path) {
    // A large page takes a moment to read and lay out.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const auto restore = qScopeGuard([] { QApplication::restoreOverrideCursor(); });
    try {
        text_.LoadFromFile(toPath(path));
    } catch (const amperize::FileError& e) {
        ShowError(QString::fromStdString(e.what()));
        return false;
    }
    editorChanged_ = false;
    currentFile_ = path;
    ShowWorkingText();
    return true;
}

bool TForm1::SaveWorkingText() {
    if (currentFile_.isEmpty()) {
        const QString path = amperize::dialogs::saveFileName(this);
        if (path.isEmpty()) return false;
        currentFile_ = path;
    }
    TakeEditorText();
    try {
        text_.SaveToFile(toPath(currentFile_));
    } catch (const amperize::FileError& e) {
        ShowError(QString::fromStdString(e.what()));
        return false;
    }
    SetModified(false);
    return true;
}

bool TForm1::SavePrompt() {
    if (!Modified()) return true;
    if (!amperize::dialogs::confirm(this, tr("Save file?"))) return true;
    return SaveWorkingText();
}

void TForm1::BitBtn1Click() {
    if (running_) return;
    const QStringList paths = amperize::dialogs::openFiles(this);
    if (!paths.isEmpty()) OpenFiles(paths);
}

void TForm1::OpenCommandLine(const QStringList& files) {
    QStringList paths;
    for (const QString& file : files) paths << QFileInfo(file).absoluteFilePath();
    OpenFiles(paths);
}

void TForm1::OpenFiles(const QStringList& paths) {
    if (paths.isEmpty()) return;
    const QString folder = QFileInfo(paths.first()).absolutePath();
    for (const QString& path : paths) {
        if (QFileInfo(path).absolutePath() != folder) {
            ShowError(tr("The files must all lie in one folder."));
            return;
        }
    }
    if (!SavePrompt()) return;

    ui->ListBox1->clear();
    QDir::setCurrent(folder);
    SetFolder(folder);
    for (const QString& path : paths) {
        auto* item = new QListWidgetItem(QFileInfo(path).fileName(), ui->ListBox1);
        item->setSizeHint(QSize(0, kRowHeight));
    }
    ui->ListBox1->setCurrentRow(0);
    LoadFile(FullPath(0));
}

void TForm1::ListBox1DblClick() {
    const int row = ui->ListBox1->currentRow();
    if (running_ || row < 0) return;
    if (!SavePrompt()) return;
    const QString path = FullPath(row);
    if (!QFileInfo(path).isFile()) {
        ShowError(tr("File no found"));
        return;
    }
    if (LoadFile(path)) SetModified(false);
}

void TForm1::Delete1Click() {
    if (running_) return;
    delete ui->ListBox1->takeItem(ui->ListBox1->currentRow());
}

void TForm1::SpeedButton3Click() {
    amperize::dialogs::information(this, tr("1998 by the Amperize authors. amperize@example.org"));
}

void TForm1::SpeedButton4Click() {
    amperize::dialogs::centerOnScreen(form3_);
    form3_->exec();
}

void TForm1::KeepPainted(bool force) {
    if (!force && !paintClock_.hasExpired(kRepaintMs)) return;
    form2_->Sync();
    // The progress window is modal during a run, so input reaches it alone: its
    // Escape and close button can cancel; the rest of the program waits.
    QCoreApplication::processEvents();
    paintClock_.start();
}

void TForm1::convert() {
    form2_->SetUpBar(TForm2::Bar::Lines, static_cast<long long>(text_.Count()));
    amperize::ConvertOptions options;
    options.backup = ui->CheckBox1->isChecked();
    auto result =
        amperize::convertLoadedText(text_, toPath(currentFile_), options, run_, [&](std::uint64_t done, std::uint64_t) {
            form2_->Step(TForm2::Bar::Lines);
            if (done % 256 == 0) KeepPainted();
            return true;
        });
    // A converted page waits for its group; its result comes to Finished.
    if (!result.pending) Finished(std::move(result));
}

void TForm1::Finished(const amperize::ConvertResult& result) {
    // Left by an interrupted run, named where a terminal sees them; never removed.
    for (const auto& note : result.notes) std::fprintf(stderr, "amperize: %s\n", note.c_str());
    if (result.ok) {
        ++fixed_;
        return;
    }
    ShowError(QString::fromStdString(amperize::failureMessage(result.file)) + "\n" +
              QString::fromStdString(result.reason));
}

void TForm1::BitBtn2Click() {
    if (running_) return;
    const int count = ui->ListBox1->count();
    if (count < 1) {
        ShowError(tr("Nothing to convert"));
        return;
    }
    if (!SavePrompt()) return;
    SetModified(false);

    running_ = true;
    // Pages are put in place a group at a time, each group flushed to disk at once.
    run_ = amperize::ConversionRun([this](amperize::ConvertResult result) { Finished(result); });
    fixed_ = 0;
    form2_->SetDeferred(true);
    cancelled_ = false;
    form2_->SetCancellable(true);
    form2_->setWindowModality(Qt::ApplicationModal);
    form2_->show();
    form2_->raise();
    form2_->SetUpBar(TForm2::Bar::Files, count);
    KeepPainted(true);

    std::vector<amperize::PageName> pages;
    for (int row = 0; row < count; ++row) pages.emplace_back(toPath(FullPath(row)));
    run_.lookAhead(std::move(pages), {});

    bool finished = true;
    for (int row = 0; row < count; ++row) {
        const QString path = FullPath(row);
        try {
            text_.LoadFromFile(toPath(path),
                               [&](std::string_view bytes) { return run_.prepared(toPath(path), bytes); });
        } catch (const amperize::FileError& e) {
            run_.finish();
            form2_->SetCancellable(false);
            form2_->close();
            form2_->setWindowModality(Qt::NonModal);  // only while hidden
            ShowWorkingText();
            ShowError(QString::fromStdString(e.what()));
            finished = false;
            break;
        }
        // Named only once loaded, so a later save cannot write this text elsewhere.
        currentFile_ = path;
        text_.Modified(false);
        convert();
        form2_->Step(TForm2::Bar::Files);
        KeepPainted();
        if (cancelled_) break;  // after the file it was on, finished or left as it was
    }
    run_.finish();
    running_ = false;
    form2_->SetCancellable(false);
    form2_->SetDeferred(false);
    ShowCurrentFileInList();
    if (!finished) return;
    form2_->close();
    form2_->setWindowModality(Qt::NonModal);  // only while hidden
    ShowWorkingText();
    amperize::dialogs::information(this, tr("%1 of %2 file(s) fixed").arg(fixed_).arg(count));
}

void TForm1::ShowCurrentFileInList() {
    for (int row = 0; row < ui->ListBox1->count(); ++row)
        if (FullPath(row) == currentFile_) ui->ListBox1->setCurrentRow(row);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui->ListBox1->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        ListBox1DblClick();
        return true;
    }
    // Delete removes the current entry and Enter opens it, as on a double-click.
    if (watched == ui->ListBox1 && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Delete) {
            Delete1Click();
            return true;
        }
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            ListBox1DblClick();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void TForm1::closeEvent(QCloseEvent* event) {
    // A run cannot be cancelled; and edits stay until they are saved or let go.
    if (running_ || !SavePrompt()) {
        event->ignore();
        return;
    }
    SetModified(false);
    event->accept();
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
    if (!running_ && event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event) {
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) paths << url.toLocalFile();
    if (paths.isEmpty()) return;
    event->acceptProposedAction();
    OpenFiles(paths);
}
