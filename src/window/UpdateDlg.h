#pragma once

// CUpdateDlg: the one window. Its widgets and prompts live here; its logic lives
// in the UpdateController it owns, which reaches the window only through the
// FrontEndLink between them: the window renders the state the core publishes
// and answers its requests, on its own thread.

#include <QDialog>
#include <QIcon>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "UserPrompts.h"
#include "update/FrontEnd.h"
#include "update/FrontEndLink.h"
#include "update/UpdateController.h"

class QLabel;
class QProgressBar;
class QPushButton;

class CUpdateDlg : public QDialog, public FrontEnd {
    Q_OBJECT

public:
    explicit CUpdateDlg(QWidget* parent = nullptr);
    ~CUpdateDlg() override;

    // Runs once, from the first show, before the window appears.
    bool OnInitDialog();
    void OnUpdateButton();
    bool OnDeviceChange(std::uint32_t eventType);
    // True when the window may end.
    bool OnCloseRequest();

    // After the dialog has ended: keeps the event loop turning until the worker
    // and a version query have ended.
    void FinishWorker();
    bool Ended() const { return m_Ended.load(); }

    // Replaces the real message boxes and file dialog (tests answer from a script).
    void SetUserPrompts(std::unique_ptr<UserPrompts> prompts);
    UpdateController& Controller() { return *m_Controller; }
    FrontEndLink& Link() { return m_Link; }
    QPushButton* UpdateButton() const { return m_UpdateButton; }
    QProgressBar* Progress() const { return m_Progress; }
    QLabel* DoneText() const { return m_DoneText; }
    QLabel* HintText() const { return m_HintText; }

    // FrontEnd: the interface thread renders and answers; Wake from any thread.
    void Render(const ViewState& state) override;
    UserAnswer Answer(const MessageRequest& request) override;
    std::optional<std::string> Answer(const FileRequest& request) override;
    bool Wake() override;

    void setVisible(bool visible) override;
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void EndDialog();
    // The link's side of a Wake, on the UI thread.
    Q_INVOKABLE void ServeLink();

    QIcon m_hIcon;
    QProgressBar* m_Progress = nullptr;
    QLabel* m_HintText = nullptr;
    QLabel* m_DoneText = nullptr;
    QPushButton* m_UpdateButton = nullptr;
    std::unique_ptr<UserPrompts> m_Prompts;
    std::atomic<bool> m_Ended{false};
    bool m_Initialised = false;
    // The button state the trace last told; none yet, so the first render tells it.
    std::optional<bool> m_ButtonTraced;
    FrontEndLink m_Link{*this};
    // Last: its worker may reach everything above through the link until it has ended.
    std::unique_ptr<UpdateController> m_Controller;
};
