// Answering the real modal boxes of the windows from a test.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <functional>

// Presses buttons of the modal boxes that come up, in order, and records what
// each box said. A box that comes up with no answer left is closed with its
// escape button (and recorded) so that a test never hangs.
class ModalAnswers : public QObject {
public:
    struct Seen {
        QString title;
        QString text;
        int width = 0;         // of the box
        int captionWidth = 0;  // of its caption's text
        QWidget* parent = nullptr;
    };

    explicit ModalAnswers(QStringList answers = {}) : answers_(std::move(answers)) {
        connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start(5);
    }

    QList<Seen> seen;
    // Called with each other modal widget (not a message box), e.g. to close it.
    std::function<void(QWidget*)> onOtherModal;
    // Called with each message box before it is answered.
    std::function<void(QMessageBox*)> onBox;

    QStringList texts() const {
        QStringList t;
        for (const auto& s : seen) t << s.text;
        return t;
    }

private:
    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) return;
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box) {
            if (onOtherModal) onOtherModal(modal);
            return;
        }
        if (!box->isVisible()) return;
        if (onBox) onBox(box);
        seen.append({box->windowTitle(), box->text(), box->width(),
                     box->fontMetrics().horizontalAdvance(box->windowTitle()), box->parentWidget()});
        QAbstractButton* press = nullptr;
        if (!answers_.isEmpty()) {
            const QString answer = answers_.takeFirst();
            for (QAbstractButton* b : box->buttons())
                if (b->text() == answer) press = b;
        }
        if (!press) press = box->escapeButton() ? box->escapeButton() : box->buttons().value(0);
        if (press) press->click();
    }

    QStringList answers_;
    QTimer timer_;
};
