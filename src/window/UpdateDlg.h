#pragma once

// CUpdateDlg: the one window. Its widgets and prompts live here; its logic lives
// in the UpdateController it owns, which reaches the widgets only through the
// UpdateUi calls below.

#include <QDialog>
#include <QIcon>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "UserPrompts.h"
#include "update/UpdateController.h"
#include "update/UpdateUi.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QSocketNotifier;
class QTimer;

class CUpdateDlg : public QDialog, public UpdateUi {
    Q_OBJECT

public:
    explicit CUpdateDlg(QWidget* parent = nullptr);
    ~CUpdateDlg() override;

    // Runs once, from the first show, before the window appears.
    bool OnInitDialog();
    void OnUpdateButton();
    bool OnDeviceChange(std::uint32_t eventType);
    void OnTimer(unsigned id);
    // True when the window may end.
    bool OnCloseRequest();

    // After the dialog has ended: serves the calls of the worker and of a version
    // query until both have ended.
    void FinishWorker();
    bool Ended() const { return m_Ended.load(); }

    // Replaces the real message boxes and file dialog (tests answer from a script).
    void SetUserPrompts(std::unique_ptr<UserPrompts> prompts);
    UpdateController& Controller() { return *m_Controller; }
    QPushButton* UpdateButton() const { return m_UpdateButton; }
    QProgressBar* Progress() const { return m_Progress; }
    QLabel* DoneText() const { return m_DoneText; }
    QLabel* HintText() const { return m_HintText; }

    // UpdateUi: any thread; carried out on the UI thread.
    void SetProgress(int percent) override;
    void SetTitle(const std::string& title) override;
    void EnableUpdateButton(bool enable) override;
    void ShowDoneText(bool show) override;
    void SetTimer(unsigned id, unsigned periodMs) override;
    void KillTimer(unsigned id) override;
    UserAnswer ShowMessage(const std::string& text, const std::string& caption,
                           MessageButtons buttons) override;
    bool ChooseFile(const std::string& filter, const std::string& initialDirectory,
                    std::string& chosenPath) override;
    void WatchDescriptor(int fd, std::function<void()> onReadable) override;
    void Post(std::function<void()> call) override;
    void PostToUiThread(std::function<void()> task) override;

    void setVisible(bool visible) override;
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct PendingCall {
        std::function<void()> run;
        bool done = false;
    };

    void EndDialog();
    // Runs the calls that worker threads have queued for the UI thread.
    Q_INVOKABLE void ServeCalls();
    // Runs `call` on the UI thread and waits for it; once the dialog has ended
    // the call is dropped and `whenEnded` returned without waiting.
    template <typename Result, typename Call>
    Result RunOnUiThread(Result whenEnded, Call call);
    template <typename Call>
    void RunOnUiThread(Call call);

    QIcon m_hIcon;
    QProgressBar* m_Progress = nullptr;
    QLabel* m_HintText = nullptr;
    QLabel* m_DoneText = nullptr;
    QPushButton* m_UpdateButton = nullptr;
    std::map<unsigned, QTimer*> m_Timers;
    std::vector<QSocketNotifier*> m_Notifiers;
    std::unique_ptr<UserPrompts> m_Prompts;
    std::mutex m_CallsMutex;
    std::condition_variable m_CallDone;
    std::deque<std::shared_ptr<PendingCall>> m_Calls;
    std::atomic<bool> m_Ended{false};
    bool m_Initialised = false;
    // Last: its worker may call back into everything above until it has ended.
    std::unique_ptr<UpdateController> m_Controller;
};
