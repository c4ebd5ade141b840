#include "UpdateApp.h"

#include <QEvent>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "UpdateDlg.h"
#include "UserPrompts.h"
#include "support/LangStrings.h"

namespace {

// A top-level widget as shown, with a caption bar drawn above it: a bare X
// server has no window manager to draw one.
QPixmap FramedShot(QWidget& window) {
    const QPixmap client = window.grab();
    const int captionHeight = window.fontMetrics().height() + 12;
    QPixmap shot(client.width() + 2, client.height() + captionHeight + 1);
    shot.fill(window.palette().color(QPalette::Dark));
    QPainter painter(&shot);
    const QRect caption(1, 1, client.width(), captionHeight - 1);
    painter.fillRect(caption, window.palette().color(QPalette::Highlight));
    const int iconSize = captionHeight - 8;
    window.windowIcon().paint(&painter, QRect(6, 4, iconSize, iconSize));
    painter.setPen(window.palette().color(QPalette::HighlightedText));
    painter.drawText(caption.adjusted(iconSize + 12, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
                     window.windowTitle());
    painter.drawText(caption.adjusted(0, 0, -8, 0), Qt::AlignVCenter | Qt::AlignRight,
                     QStringLiteral("\u2715"));
    painter.drawPixmap(1, captionHeight, client);
    painter.end();
    return shot;
}

// KORVEX_SCREENSHOT=file.png with KORVEX_SCREENSHOT_PACKAGE=file.dat: the update
// button is pressed, the package chosen, and the version question the update
// asks is shot over the window, then answered Cancel, so the pad is untouched.
class QuestionScreenshotPrompts final : public UserPrompts {
public:
    QuestionScreenshotPrompts(CUpdateDlg& dialog, QString package, QString path)
        : m_Dialog(dialog), m_Package(std::move(package)), m_Path(std::move(path)) {}

    UserAnswer ShowMessage(QWidget* owner, const QString& text, const QString& caption,
                           MessageButtons buttons) override {
        // Only the first box is the version question; the close that follows may
        // ask whether to stop the update, which has ended by then: yes.
        if (m_Asked) return UserAnswer::Ok;
        m_Asked = true;
        const std::unique_ptr<QMessageBox> box = NewMessageBox(owner, text, caption, buttons);
        QTimer::singleShot(500, box.get(), [this, &box] {
            QPixmap shot = FramedShot(m_Dialog);
            const QPixmap question = FramedShot(*box);
            QPainter painter(&shot);
            painter.drawPixmap((shot.width() - question.width()) / 2,
                               (shot.height() - question.height()) / 2, question);
            painter.end();
            shot.save(m_Path);
            box->reject();
        });
        box->exec();
        QTimer::singleShot(0, &m_Dialog, [this] { m_Dialog.reject(); });
        return UserAnswer::Cancel;
    }
    bool ChooseFile(QWidget*, const QString&, const QString&, QString& chosenPath) override {
        chosenPath = m_Package;
        return true;
    }

private:
    CUpdateDlg& m_Dialog;
    const QString m_Package;
    const QString m_Path;
    bool m_Asked = false;
};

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

constexpr const char* kQtTranslatorName = "korvex-qt-translations";

}  // namespace

bool ApplyQtTranslations(QCoreApplication& app) {
    if (auto* installed = app.findChild<QTranslator*>(QLatin1String(kQtTranslatorName),
                                                      Qt::FindDirectChildrenOnly)) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
    }
    if (GetUserInterfaceLanguage() != kLangChinesePrc) return true;
    auto* translator = new QTranslator(&app);
    translator->setObjectName(QLatin1String(kQtTranslatorName));
    if (!translator->load(QStringLiteral("qtbase_zh_CN"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        std::fprintf(stderr,
                     "korvex-update: Qt's Chinese translations are not installed "
                     "(qt6-translations-l10n); Qt's own buttons stay English\n");
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}

CUpdateApp::CUpdateApp(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("korvex-update"));
    setApplicationVersion(QStringLiteral(KORVEX_VERSION));
    ApplyQtTranslations(*this);
}

bool CUpdateApp::InitInstance() {
    CUpdateDlg dialog;
    if (const char* screenshot = std::getenv("KORVEX_SCREENSHOT"); screenshot && *screenshot) {
        const QString path = QString::fromLocal8Bit(screenshot);
        const char* package = std::getenv("KORVEX_SCREENSHOT_PACKAGE");
        if (package != nullptr && *package != '\0') {
            dialog.SetUserPrompts(std::make_unique<QuestionScreenshotPrompts>(
                dialog, QString::fromLocal8Bit(package), path));
            QTimer::singleShot(500, &dialog, [&dialog] { dialog.UpdateButton()->click(); });
        } else {
            QTimer::singleShot(500, &dialog, [&dialog, path] {
                FramedShot(dialog).save(path);
                dialog.reject();
            });
        }
    }
    if (const char* exitAfterShown = std::getenv("KORVEX_EXIT_AFTER_SHOWN");
        exitAfterShown && std::string_view(exitAfterShown) == "1")
        new FirstFrameReporter(dialog);
    dialog.exec();
    // The worker may still be finishing its last step: serve its calls until it ends.
    dialog.FinishWorker();
    return false;
}
