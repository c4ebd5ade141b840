/*
 * Puts the window's questions to the user in modal Qt boxes and turns "label|pattern" filters into
 * Qt's form. ShowMessage builds its box with NewMessageBox and runs it at once; ChooseFile hands
 * its filter to Qt as it is, so a caller must pass it through ToQtNameFilter first. The functions
 * share no state.
 */
#include "UserPrompts.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

std::unique_ptr<QMessageBox> NewMessageBox(QWidget* owner, const QString& text,
                                           const QString& caption, MessageButtons buttons) {
    const bool withCancel = buttons == MessageButtons::OkCancel;
    auto box = std::make_unique<QMessageBox>(
        QMessageBox::NoIcon, caption, text,
        withCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok, owner);
    box->setDefaultButton(QMessageBox::Ok);
    // Closing a question answers Cancel; closing a notice is its OK.
    box->setEscapeButton(withCancel ? QMessageBox::Cancel : QMessageBox::Ok);
    return box;
}

UserAnswer WidgetPrompts::ShowMessage(QWidget* owner, const QString& text, const QString& caption,
                                      MessageButtons buttons) {
    // The temporary that owns the box lives to the end of this expression, so the box outlasts
    // exec() and is gone before the answer is returned.
    return NewMessageBox(owner, text, caption, buttons)->exec() == QMessageBox::Ok
               ? UserAnswer::Ok
               : UserAnswer::Cancel;
}

bool WidgetPrompts::ChooseFile(QWidget* owner, const QString& nameFilter, const QString& directory,
                               QString& chosenPath) {
    QFileDialog dialog(owner, QString(), directory, nameFilter);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Every return of false comes before chosenPath is written, so a cancelled dialog leaves the
    // caller's string untouched.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    chosenPath = dialog.selectedFiles().constFirst();
    return true;
}

QString ToQtNameFilter(const QString& filter) {
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList filters;
    // "Pad|*.a;*.b||" splits into "Pad", "*.a;*.b" and two empty parts: the first pair gives "Pad
    // (*.a *.b)", the second ends the loop. A last label without a pattern is dropped.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty() && parts[i + 1].isEmpty()) break;  // the "||" end mark
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& pattern : patterns) pattern = pattern.trimmed();
        const QString patternList =
            QLatin1Char('(') + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
        // A label that already ends with its patterns, as "File type(*.dat)" does,
        // is a whole Qt filter by itself: adding them again would show them twice.
        filters << (parts[i].endsWith(patternList) ? parts[i]
                                                   : parts[i] + QLatin1Char(' ') + patternList);
    }
    return filters.join(QStringLiteral(";;"));
}
