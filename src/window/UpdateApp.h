#pragma once

#include <QApplication>

// Qt's own strings (the buttons of the boxes, the file dialog) in the interface
// language of the pad's texts: Qt's Simplified Chinese catalogue for a Chinese
// interface, none otherwise, so English texts get Qt's English whatever the
// locale. Replaces what an earlier call installed. False when a Chinese
// interface finds no catalogue (Qt's translations are not installed).
bool ApplyQtTranslations(QCoreApplication& app);

// The application object: runs the one dialog and ends with it.
class CUpdateApp : public QApplication {
    Q_OBJECT

public:
    CUpdateApp(int& argc, char** argv);

    // Runs the dialog modally; returns false once it has ended and its worker with it.
    bool InitInstance();
};
