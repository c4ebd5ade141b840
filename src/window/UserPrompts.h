#pragma once

// Every question the window puts to the user goes through UserPrompts, so that a
// test can answer from a script instead of a real modal box.

#include <QString>
#include <memory>

#include "update/FrontEnd.h"

class QMessageBox;
class QWidget;

class UserPrompts {
public:
    virtual ~UserPrompts() = default;

    // A message box owned by `owner`; closing a question answers Cancel.
    virtual UserAnswer ShowMessage(QWidget* owner, const QString& text, const QString& caption,
                                   MessageButtons buttons) = 0;
    // The file-open dialog: `nameFilter` in Qt's "label (pattern)" form. False when
    // the user cancels.
    virtual bool ChooseFile(QWidget* owner, const QString& nameFilter, const QString& directory,
                            QString& chosenPath) = 0;
};

// The real prompts: QMessageBox and QFileDialog.
class WidgetPrompts final : public UserPrompts {
public:
    UserAnswer ShowMessage(QWidget* owner, const QString& text, const QString& caption,
                           MessageButtons buttons) override;
    bool ChooseFile(QWidget* owner, const QString& nameFilter, const QString& directory,
                    QString& chosenPath) override;
};

// The box WidgetPrompts runs, for a caller that runs it itself.
std::unique_ptr<QMessageBox> NewMessageBox(QWidget* owner, const QString& text,
                                           const QString& caption, MessageButtons buttons);

// "label|pattern|label|pattern||" (patterns split by ';') to Qt's
// "label (pattern pattern);;label (pattern)".
QString ToQtNameFilter(const QString& filter);
