#pragma once

#include <QApplication>

// The application object: runs the one dialog and ends with it.
class CUpdateApp : public QApplication {
    Q_OBJECT

public:
    CUpdateApp(int& argc, char** argv);

    // Runs the dialog modally; returns false once it has ended and its worker with it.
    bool InitInstance();
};
