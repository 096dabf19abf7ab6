/*
 * Turns each request into one of Qt's modal boxes, which runs its own event loop, so the caller
 * gets the answer as a plain C++ value once the user has closed the box.
 */
#include "orvane_app/gui/dialogs.h"

#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QString>

#include "orvane_app/settings.h"

namespace orvane::app::gui {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The length goes along, so nothing rests on a terminating null.
QString title() { return QString::fromUtf8(APP_NAME.data(), static_cast<qsizetype>(APP_NAME.size())); }

}  // namespace

void QtDialogs::show_box(BoxKind kind, const std::string& text) {
    switch (kind) {
        case BoxKind::information:
            QMessageBox::information(parent_, title(), qs(text));
            return;
        case BoxKind::warning:
            QMessageBox::warning(parent_, title(), qs(text));
            return;
        case BoxKind::error:
            QMessageBox::critical(parent_, title(), qs(text));
            return;
    }
}

bool QtDialogs::ask_yes_no(const std::string& question) {
    // No is the default button, so pressing Enter at once or closing the box gives false.
    return QMessageBox::question(parent_, title(), qs(question), QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

std::optional<std::string> QtDialogs::ask_text(const std::string& prompt) {
    bool ok = false;
    QString text = QInputDialog::getText(parent_, title(), qs(prompt), QLineEdit::Normal, QString(), &ok);
    // A cancelled dialog gives nothing, while OK on an empty field gives an empty string.
    if (!ok) return std::nullopt;
    return text.toStdString();
}

}  // namespace orvane::app::gui
