#include "UpdateDlg.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <condition_variable>
#include <mutex>

#include "support/LangStrings.h"

namespace {

QString ToQString(const std::string& text) {
    return QString::fromStdString(text);
}

// The texts keep the string table's CR LF line ends; a label wants plain LF.
QString DisplayText(int slot) {
    return ToQString(LoadLangString(slot)).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// Dialog units of the window's font, converted as the dialog template's units
// are: horizontally a quarter of the average character width, vertically an
// eighth of the character height.
class DialogUnits {
public:
    explicit DialogUnits(const QFontMetrics& metrics)
        : m_CharWidth((metrics.horizontalAdvance(
                           QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                           26 +
                       1) /
                      2),
          m_CharHeight(metrics.height()) {}

    int X(int units) const { return (units * m_CharWidth + 2) / 4; }
    int Y(int units) const { return (units * m_CharHeight + 4) / 8; }
    QRect Rect(int x, int y, int width, int height) const {
        return QRect(X(x), Y(y), X(width), Y(height));
    }

private:
    int m_CharWidth;
    int m_CharHeight;
};

}  // namespace

static void InitWindowResources() {
    Q_INIT_RESOURCE(window);
}

CUpdateDlg::CUpdateDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_Prompts(std::make_unique<WidgetPrompts>()) {
    InitWindowResources();

    // The template: 244 x 138 units, four controls.
    const DialogUnits units(fontMetrics());
    m_Progress = new QProgressBar(this);
    m_Progress->setGeometry(units.Rect(7, 7, 230, 14));
    m_Progress->setTextVisible(false);
    m_HintText = new QLabel(this);
    m_HintText->setGeometry(units.Rect(7, 25, 230, 55));
    m_HintText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_HintText->setWordWrap(true);
    m_HintText->setTextFormat(Qt::PlainText);
    m_DoneText = new QLabel(this);
    m_DoneText->setGeometry(units.Rect(59, 91, 85, 12));
    m_DoneText->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_DoneText->setTextFormat(Qt::PlainText);
    m_UpdateButton = new QPushButton(this);
    m_UpdateButton->setGeometry(units.Rect(7, 109, 230, 22));
    // Return and Enter press it wherever the focus is; the focus itself comes
    // with each enabling (EnableUpdateButton).
    m_UpdateButton->setDefault(true);
    setFixedSize(units.X(244), units.Y(138));
    connect(m_UpdateButton, &QPushButton::clicked, this, &CUpdateDlg::OnUpdateButton);

    m_hIcon = QIcon(QStringLiteral(":/icons/korvex-update-32.png"));
    // Builds the pad's channel and turns the log on when "log.txt" is there.
    m_Controller = std::make_unique<UpdateController>(*this);
    // The window appears at once and answers input whatever the pad does.
    m_Controller->SetBackgroundQueries(true);
    // A window that has ended starts no update, whatever click or answer was
    // still on its way.
    m_Controller->SetStopSource([this] { return m_Ended.load(); });
}

CUpdateDlg::~CUpdateDlg() {
    m_Ended = true;
    FinishWorker();
    for (auto& [id, timer] : m_Timers) delete timer;
    m_Timers.clear();
    // Before the controller: the hot-plug descriptors belong to its pad's channel.
    qDeleteAll(m_Notifiers);
    m_Notifiers.clear();
    m_Controller.reset();
}

void CUpdateDlg::setVisible(bool visible) {
    if (visible && !m_Initialised) {
        m_Initialised = true;
        OnInitDialog();
    }
    QDialog::setVisible(visible);
}

bool CUpdateDlg::OnInitDialog() {
    setWindowIcon(m_hIcon);
    m_DoneText->hide();
    m_DoneText->setText(DisplayText(TXT_UPGRADED));
    m_HintText->setText(DisplayText(TXT_INSTRUCTIONS));
    m_Progress->setRange(0, 100);
    m_Progress->setValue(0);
    // Before the detection, which may disable the button.
    m_UpdateButton->setText(DisplayText(TXT_USB_UPDATE));
    // Clears the transfer state, finds the pad, queries its version, sets the title.
    m_Controller->OnInitDialog();
    return true;
}

void CUpdateDlg::OnUpdateButton() {
    m_Controller->OnUpdateButton();
}

bool CUpdateDlg::OnDeviceChange(std::uint32_t eventType) {
    m_Controller->OnDeviceChange(eventType & 0xFFFF);
    return true;
}

void CUpdateDlg::OnTimer(unsigned id) {
    m_Controller->OnTimer(id);
}

bool CUpdateDlg::OnCloseRequest() {
    return m_Controller->OnCloseRequest();
}

void CUpdateDlg::reject() {
    if (!m_Ended && !OnCloseRequest()) return;
    EndDialog();
}

void CUpdateDlg::closeEvent(QCloseEvent* event) {
    if (!m_Ended && !OnCloseRequest()) {
        event->ignore();
        return;
    }
    EndDialog();
    event->accept();
}

void CUpdateDlg::EndDialog() {
    m_Ended = true;
    if (m_Controller) m_Controller->CancelQuery();
    for (auto& [id, timer] : m_Timers) timer->stop();
    if (isVisible()) done(QDialog::Rejected);
}

void CUpdateDlg::FinishWorker() {
    if (!m_Controller) return;
    if (m_Controller->WorkerRunning()) m_Controller->m_Pad.UpdateIdle = UpdateRun::Idle;
    m_Controller->CancelQuery();
    while (m_Controller->ThreadsRunning()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        ServeCalls();
        m_Controller->WaitForThreads(10);
    }
}

void CUpdateDlg::SetUserPrompts(std::unique_ptr<UserPrompts> prompts) {
    m_Prompts = std::move(prompts);
}

template <typename Result, typename Call>
Result CUpdateDlg::RunOnUiThread(Result whenEnded, Call call) {
    if (m_Ended) return whenEnded;
    if (QThread::currentThread() == thread()) return call();
    Result result = whenEnded;
    auto pending = std::make_shared<PendingCall>();
    pending->run = [&] {
        if (!m_Ended) result = call();
    };
    // The call travels in our own queue under our own lock, and the wake-up is
    // posted while the lock is held: every hand-over between the two threads
    // goes through that lock, which the thread sanitizer can see (Qt's own
    // event queue it cannot).
    std::unique_lock lock(m_CallsMutex);
    m_Calls.push_back(pending);
    QMetaObject::invokeMethod(this, "ServeCalls", Qt::QueuedConnection);
    m_CallDone.wait(lock, [&] { return pending->done; });
    return result;
}

void CUpdateDlg::Post(std::function<void()> call) {
    if (m_Ended) return;
    auto pending = std::make_shared<PendingCall>();
    pending->run = [this, posted = std::move(call)] {
        if (!m_Ended) posted();
    };
    // Through the same queue and lock as the waited-for calls (see RunOnUiThread).
    std::lock_guard lock(m_CallsMutex);
    m_Calls.push_back(std::move(pending));
    QMetaObject::invokeMethod(this, "ServeCalls", Qt::QueuedConnection);
}

void CUpdateDlg::ServeCalls() {
    for (;;) {
        std::shared_ptr<PendingCall> next;
        {
            std::lock_guard lock(m_CallsMutex);
            if (m_Calls.empty()) return;
            next = std::move(m_Calls.front());
            m_Calls.pop_front();
        }
        next->run();
        {
            std::lock_guard lock(m_CallsMutex);
            next->done = true;
        }
        m_CallDone.notify_all();
    }
}

template <typename Call>
void CUpdateDlg::RunOnUiThread(Call call) {
    RunOnUiThread(0, [&] {
        call();
        return 0;
    });
}

void CUpdateDlg::SetProgress(int percent) {
    RunOnUiThread([&] { m_Progress->setValue(percent); });
}

void CUpdateDlg::SetTitle(const std::string& title) {
    RunOnUiThread([&] { setWindowTitle(ToQString(title)); });
}

void CUpdateDlg::EnableUpdateButton(bool enable) {
    RunOnUiThread([&] {
        m_UpdateButton->setEnabled(enable);
        // The window is shown, and active, while the start's query keeps the
        // button disabled, so it holds no focus; without this, Space does nothing
        // until the user presses Tab. In a window that is not active it only
        // marks the button as the one to have the focus when it is.
        if (enable) m_UpdateButton->setFocus(Qt::OtherFocusReason);
    });
}

void CUpdateDlg::ShowDoneText(bool show) {
    RunOnUiThread([&] { m_DoneText->setVisible(show); });
}

void CUpdateDlg::SetTimer(unsigned id, unsigned periodMs) {
    RunOnUiThread([&] {
        QTimer*& timer = m_Timers[id];
        if (timer == nullptr) {
            timer = new QTimer(this);
            connect(timer, &QTimer::timeout, this, [this, id] { OnTimer(id); });
        }
        timer->start(static_cast<int>(periodMs));
    });
}

void CUpdateDlg::KillTimer(unsigned id) {
    RunOnUiThread([&] {
        if (auto found = m_Timers.find(id); found != m_Timers.end()) found->second->stop();
    });
}

UserAnswer CUpdateDlg::ShowMessage(const std::string& text, const std::string& caption,
                                   MessageButtons buttons) {
    // A question nobody can answer any more is cancelled; a notice counts as read.
    const UserAnswer whenEnded =
        buttons == MessageButtons::OkCancel ? UserAnswer::Cancel : UserAnswer::Ok;
    return RunOnUiThread(whenEnded, [&] {
        const QString shownCaption =
            caption.empty() ? QGuiApplication::applicationDisplayName() : ToQString(caption);
        return m_Prompts->ShowMessage(this, ToQString(text), shownCaption, buttons);
    });
}

bool CUpdateDlg::ChooseFile(const std::string& filter, const std::string& initialDirectory,
                            std::string& chosenPath) {
    return RunOnUiThread(false, [&] {
        QString path;
        if (!m_Prompts->ChooseFile(this, ToQtNameFilter(ToQString(filter)),
                                   ToQString(initialDirectory), path))
            return false;
        chosenPath = path.toStdString();
        return true;
    });
}

void CUpdateDlg::WatchDescriptor(int fd, std::function<void()> onReadable) {
    RunOnUiThread([&] {
        auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this,
                [handler = std::move(onReadable)] { handler(); });
        m_Notifiers.push_back(notifier);
    });
}

void CUpdateDlg::PostToUiThread(std::function<void()> task) {
    Post(std::move(task));
}
