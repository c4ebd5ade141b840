#include "UpdateApp.h"

#include <QEvent>
#include <QPainter>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "UpdateDlg.h"

namespace {

// KORVEX_SCREENSHOT=file.png: the window as shown, with a caption bar drawn
// above it (a bare X server has no window manager to draw one), then quit.
void SaveScreenshot(CUpdateDlg& dialog, const QString& path) {
    const QPixmap client = dialog.grab();
    const int captionHeight = dialog.fontMetrics().height() + 12;
    QPixmap shot(client.width() + 2, client.height() + captionHeight + 1);
    shot.fill(dialog.palette().color(QPalette::Dark));
    QPainter painter(&shot);
    const QRect caption(1, 1, client.width(), captionHeight - 1);
    painter.fillRect(caption, dialog.palette().color(QPalette::Highlight));
    const int iconSize = captionHeight - 8;
    dialog.windowIcon().paint(&painter, QRect(6, 4, iconSize, iconSize));
    painter.setPen(dialog.palette().color(QPalette::HighlightedText));
    painter.drawText(caption.adjusted(iconSize + 12, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
                     dialog.windowTitle());
    painter.drawText(caption.adjusted(0, 0, -8, 0), Qt::AlignVCenter | Qt::AlignRight,
                     QStringLiteral("\u2715"));
    painter.drawPixmap(1, captionHeight, client);
    painter.end();
    shot.save(path);
}

// KORVEX_EXIT_AFTER_SHOWN=1: once the dialog has painted its first frame, print
// "shown" on standard output and quit. The start-up benchmark times that line
// from outside, so the window needs no clock of its own.
class FirstFrameReporter : public QObject {
public:
    explicit FirstFrameReporter(CUpdateDlg& dialog) : QObject(&dialog), m_Dialog(dialog) {
        dialog.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &m_Dialog && event->type() == QEvent::Paint && !m_Reported) {
            m_Reported = true;
            // After this paint has reached the backing store.
            QTimer::singleShot(0, &m_Dialog, [this] {
                std::fputs("shown\n", stdout);
                std::fflush(stdout);
                m_Dialog.reject();
            });
        }
        return false;
    }

private:
    CUpdateDlg& m_Dialog;
    bool m_Reported = false;
};

}  // namespace

CUpdateApp::CUpdateApp(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("korvex-update"));
    setApplicationVersion(QStringLiteral(KORVEX_VERSION));
}

bool CUpdateApp::InitInstance() {
    CUpdateDlg dialog;
    if (const char* screenshot = std::getenv("KORVEX_SCREENSHOT"); screenshot && *screenshot) {
        const QString path = QString::fromLocal8Bit(screenshot);
        QTimer::singleShot(500, &dialog, [&dialog, path] {
            SaveScreenshot(dialog, path);
            dialog.reject();
        });
    }
    if (const char* exitAfterShown = std::getenv("KORVEX_EXIT_AFTER_SHOWN");
        exitAfterShown && std::string_view(exitAfterShown) == "1")
        new FirstFrameReporter(dialog);
    dialog.exec();
    // The worker may still be finishing its last step: serve its calls until it ends.
    dialog.FinishWorker();
    return false;
}
