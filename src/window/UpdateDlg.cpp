#include "UpdateDlg.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "support/LangStrings.h"
#include "support/Trace.h"

#define TRACE_WINDOW(...) ::Trace("qtDlg", __LINE__, __VA_ARGS__)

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
    // with each render that enables it.
    m_UpdateButton->setDefault(true);
    setFixedSize(units.X(244), units.Y(138));
    connect(m_UpdateButton, &QPushButton::clicked, this, &CUpdateDlg::OnUpdateButton);

    m_hIcon = QIcon(QStringLiteral(":/icons/korvex-update-32.png"));
    // Builds the pad's channel and turns the log on when "log.txt" is there.
    m_Controller = std::make_unique<UpdateController>(m_Link);
    // The window appears at once and answers input whatever the pad does.
    m_Controller->SetBackgroundQueries(true);
    // A window that has ended starts no update, whatever click or answer was
    // still on its way.
    m_Controller->SetStopSource([this] { return m_Ended.load(); });
}

CUpdateDlg::~CUpdateDlg() {
    m_Ended = true;
    m_Link.End();
    FinishWorker();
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
    // Nothing is rendered or asked any more; a worker's request returns at once.
    m_Link.End();
    if (m_Controller) m_Controller->CancelQuery();
    if (isVisible()) done(QDialog::Rejected);
}

void CUpdateDlg::FinishWorker() {
    if (!m_Controller) return;
    if (m_Controller->WorkerRunning()) m_Controller->Stop();
    m_Controller->CancelQuery();
    while (m_Controller->ThreadsRunning()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        m_Link.Serve();
        m_Controller->WaitForThreads(10);
    }
}

void CUpdateDlg::SetUserPrompts(std::unique_ptr<UserPrompts> prompts) {
    m_Prompts = std::move(prompts);
}

void CUpdateDlg::Render(const ViewState& state) {
    setWindowTitle(ToQString(state.title));
    m_Progress->setValue(state.progress);
    m_DoneText->setVisible(state.doneShown);
    // While another program holds the pad, what it says stands in for the
    // instructions, which ask for a click the button cannot take.
    m_HintText->setText(state.notice.empty() ? DisplayText(TXT_INSTRUCTIONS)
                                             : ToQString(state.notice));
    m_UpdateButton->setEnabled(state.buttonEnabled);
    // The window is shown, and active, while the start's query keeps the
    // button disabled, so it holds no focus; without this, Space does nothing
    // until the user presses Tab. In a window that is not active it only marks
    // the button as the one to have the focus when it is.
    if (state.buttonEnabled) m_UpdateButton->setFocus(Qt::OtherFocusReason);
    // The trace tells when the button takes a key, as the user sees it: the
    // checks that drive the window with keys wait for it. Against what it last
    // said, not the widget: a state that enables the button again before any
    // render is drawn without the widget ever changing.
    if (m_ButtonTraced != state.buttonEnabled) {
        m_ButtonTraced = state.buttonEnabled;
        TRACE_WINDOW("button: %s\n", state.buttonEnabled ? "enabled" : "disabled");
    }
}

UserAnswer CUpdateDlg::Answer(const MessageRequest& request) {
    // The trace says what the user was shown, on one line: the checks read it.
    TRACE_WINDOW("message box: %s\n", ToQString(request.text).simplified().toUtf8().constData());
    const QString caption = request.caption.empty() ? QGuiApplication::applicationDisplayName()
                                                    : ToQString(request.caption);
    return m_Prompts->ShowMessage(this, ToQString(request.text), caption, request.Buttons());
}

std::optional<std::string> CUpdateDlg::Answer(const FileRequest& request) {
    QString path;
    if (!m_Prompts->ChooseFile(this, ToQtNameFilter(ToQString(request.filter)),
                               ToQString(request.initialDirectory), path))
        return std::nullopt;
    return path.toStdString();
}

bool CUpdateDlg::Wake() {
    // A queued call: it runs on the UI thread's event loop, whichever thread asks.
    QMetaObject::invokeMethod(this, "ServeLink", Qt::QueuedConnection);
    return true;
}

void CUpdateDlg::ServeLink() {
    m_Link.Serve();
}
