#pragma once

// The window on Windows: the dialog of korvex-update.rc in plain Win32 and the
// common controls. It renders the state the core publishes and answers its
// requests with the system's message box and file dialog; the logic stays in
// the core.

#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "update/FrontEnd.h"
#include "update/FrontEndLink.h"
#include "update/UpdateController.h"

class UpdateDialog final : public FrontEnd {
public:
    explicit UpdateDialog(HINSTANCE instance);
    ~UpdateDialog() override;
    UpdateDialog(const UpdateDialog&) = delete;
    UpdateDialog& operator=(const UpdateDialog&) = delete;

    // Shows the dialog and returns when it has ended.
    void Run();

    // FrontEnd.
    void Render(const ViewState& state) override;
    UserAnswer Answer(const MessageRequest& request) override;
    std::optional<std::string> Answer(const FileRequest& request) override;
    bool Wake() override;

private:
    static INT_PTR CALLBACK DialogProcedure(HWND dialog, UINT message, WPARAM wParam,
                                            LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog();
    void OnCommand(WORD id);
    void OnFirstPaint();
    void FocusDefaultButton();
    // The close request: ends the window unless the user keeps a running
    // update going.
    void OnCloseRequest();
    void EndWindow();

    HINSTANCE m_Instance;
    HWND m_Dialog = nullptr;
    // Where Wake() posts from any thread: the dialog while it exists.
    std::atomic<HWND> m_WakeTarget{nullptr};
    HICON m_BigIcon = nullptr;
    HICON m_SmallIcon = nullptr;
    bool m_ExitAfterShown = false;
    bool m_Shown = false;
    // What the trace last said of the button.
    std::optional<bool> m_ButtonTraced;
    // The notice the hint text shows in place of the instructions; empty: none.
    std::string m_NoticeShown;
    // Set when the window ends, from then on read by the core's threads: a
    // window that has ended starts no update.
    std::atomic<bool> m_Ended{false};
    // The link before the controller, which speaks through it until it goes.
    FrontEndLink m_Link;
    std::unique_ptr<UpdateController> m_Controller;
};
