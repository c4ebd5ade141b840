#include "UpdateDialog.h"

#include <commctrl.h>
#include <commdlg.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "WindowText.h"
#include "resource.h"
#include "support/LangStrings.h"
#include "support/Trace.h"

#define TRACE_WINDOW(...) ::Trace("winDlg", __LINE__, __VA_ARGS__)

namespace {

// Posted by Wake(): the core has calls for the interface thread.
constexpr UINT kServeCalls = WM_APP + 1;
// Posted after the first paint when the window is to end there.
constexpr UINT kFirstFrameShown = WM_APP + 2;

constexpr wchar_t kApplicationName[] = L"korvex-update";

// The file dialog's path buffer: long paths included.
constexpr DWORD kPathCapacity = 32768;

// A box's text on one line of the log: its lines trimmed, the empty ones left
// out, the others joined by " / ".
std::string OneLine(const std::string& text) {
    std::string line;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(start, end - start);
        const std::size_t first = part.find_first_not_of(" \t\r");
        if (first != std::string::npos) {
            part = part.substr(first, part.find_last_not_of(" \t\r") - first + 1);
            line += (line.empty() ? "" : " / ") + part;
        }
        start = end + 1;
    }
    return line;
}

void SetItemText(HWND dialog, int id, int slot) {
    SetDlgItemTextW(dialog, id, WideFromUtf8(LoadLangString(slot)).c_str());
}

}  // namespace

UpdateDialog::UpdateDialog(HINSTANCE instance) : m_Instance(instance), m_Link(*this) {
    // KORVEX_EXIT_AFTER_SHOWN=1: once the dialog has painted its first frame,
    // print "shown" on standard output and end. The start-up checks time that
    // line from outside, so the window needs no clock of its own.
    const char* exitAfterShown = std::getenv("KORVEX_EXIT_AFTER_SHOWN");
    m_ExitAfterShown = exitAfterShown != nullptr && std::string_view(exitAfterShown) == "1";
    // Builds the pad's channel and turns the log on when "log.txt" is there.
    m_Controller = std::make_unique<UpdateController>(m_Link);
    // The window appears at once and answers input whatever the pad does.
    m_Controller->SetBackgroundQueries(true);
    m_Controller->SetStopSource([this] { return m_Ended.load(); });
}

UpdateDialog::~UpdateDialog() {
    m_Ended = true;
    // A worker still running gets the answers of an ended window and stops
    // before its next write; the controller waits for it.
    m_Link.End();
    m_Controller.reset();
    if (m_BigIcon != nullptr) DestroyIcon(m_BigIcon);
    if (m_SmallIcon != nullptr) DestroyIcon(m_SmallIcon);
}

void UpdateDialog::Run() {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES;
    InitCommonControlsEx(&controls);
    DialogBoxParamW(m_Instance, MAKEINTRESOURCEW(IDD_UPDATE_DIALOG), nullptr,
                    &UpdateDialog::DialogProcedure, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK UpdateDialog::DialogProcedure(HWND dialog, UINT message, WPARAM wParam,
                                               LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* window = reinterpret_cast<UpdateDialog*>(lParam);
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        window->m_Dialog = dialog;
        window->OnInitDialog();
        // The focus is the button's when the state enables it (Render).
        return FALSE;
    }
    auto* window = reinterpret_cast<UpdateDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
    return window != nullptr ? window->OnMessage(message, wParam, lParam) : FALSE;
}

INT_PTR UpdateDialog::OnMessage(UINT message, WPARAM wParam, LPARAM /*lParam*/) {
    switch (message) {
        case WM_COMMAND:
            if (HIWORD(wParam) == BN_CLICKED) OnCommand(LOWORD(wParam));
            return TRUE;
        case WM_CLOSE:
            OnCommand(IDCANCEL);
            return TRUE;
        case WM_ACTIVATE:
            // Deactivation: the dialog keeps which control had the focus.
            if (LOWORD(wParam) == WA_INACTIVE) return FALSE;
            // Activation, after a box too: the dialog would give the focus
            // back to the button it last had even while the button is
            // disabled, and keys would then reach nothing.
            // A box of ours opening over it (the dialog is then disabled) gets
            // the keyboard.
            if (!IsWindowEnabled(m_Dialog)) return FALSE;
            FocusDefaultButton();
            return TRUE;
        case WM_PAINT:
            if (!m_Shown) {
                m_Shown = true;
                OnFirstPaint();
            }
            // The dialog's own painting draws it.
            return FALSE;
        case kServeCalls:
            m_Link.Serve();
            return TRUE;
        case kFirstFrameShown:
            std::fputs("shown\n", stdout);
            std::fflush(stdout);
            EndWindow();
            return TRUE;
        case WM_DESTROY:
            m_WakeTarget = nullptr;
            return FALSE;
        default:
            return FALSE;
    }
}

void UpdateDialog::OnInitDialog() {
    m_BigIcon =
        static_cast<HICON>(LoadImageW(m_Instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                      GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    m_SmallIcon = static_cast<HICON>(LoadImageW(m_Instance, MAKEINTRESOURCEW(IDR_MAINFRAME),
                                                IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                GetSystemMetrics(SM_CYSMICON), 0));
    SendMessageW(m_Dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_BigIcon));
    SendMessageW(m_Dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_SmallIcon));

    // The done text is the one static without an id.
    SetItemText(m_Dialog, -1, TXT_UPGRADED);
    SetItemText(m_Dialog, IDC_HINT_TEXT, TXT_INSTRUCTIONS);
    SetItemText(m_Dialog, IDC_UPDATE_BUTTON, TXT_USB_UPDATE);
    SendDlgItemMessageW(m_Dialog, IDC_PROGRESS, PBM_SETRANGE32, 0, 100);

    m_WakeTarget = m_Dialog;
    // The button as the template makes it, enabled: the start leaves it so for
    // a pad that only takes the switch to boot mode.
    m_Link.EnableUpdateButton(true);
    // Finds the pad, starts its version query and publishes the first state.
    m_Controller->OnInitDialog();
    m_Link.Serve();
}

void UpdateDialog::OnCommand(WORD id) {
    // Escape, the close box and Alt+F4 all come here.
    if (id == IDCANCEL) {
        OnCloseRequest();
        return;
    }
    // A Return that reaches the dialog while the button is disabled starts
    // nothing: the dialog may still name the button as its default.
    if (id == IDC_UPDATE_BUTTON && IsWindowEnabled(GetDlgItem(m_Dialog, IDC_UPDATE_BUTTON)))
        m_Controller->OnUpdateButton();
}

void UpdateDialog::OnCloseRequest() {
    if (m_Ended) return;
    // Asks the user first while an update runs.
    if (!m_Controller->OnCloseRequest()) return;
    EndWindow();
}

void UpdateDialog::OnFirstPaint() {
    if (m_ExitAfterShown) PostMessageW(m_Dialog, kFirstFrameShown, 0, 0);
}

void UpdateDialog::EndWindow() {
    m_Ended = true;
    m_Controller->CancelQuery();
    m_Link.End();
    m_WakeTarget = nullptr;
    EndDialog(m_Dialog, 0);
}

void UpdateDialog::Render(const ViewState& state) {
    SetWindowTextW(m_Dialog, WideFromUtf8(state.title).c_str());
    SendDlgItemMessageW(m_Dialog, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(state.progress), 0);
    const HWND button = GetDlgItem(m_Dialog, IDC_UPDATE_BUTTON);
    EnableWindow(button, state.buttonEnabled ? TRUE : FALSE);
    // Only while the dialog has the keyboard: a box over it keeps it.
    // Not while a box of ours is open over it (the box disables its owner):
    // taking the focus then would leave the box without the keyboard.
    if (GetActiveWindow() == m_Dialog && IsWindowEnabled(m_Dialog)) FocusDefaultButton();
    // The trace tells when the button takes a key, as the user sees it: the
    // checks under wine wait for it before they press one. Against what it
    // last said, not the widget: a state that enables the button again before
    // any render is drawn without the widget ever changing.
    if (m_ButtonTraced != state.buttonEnabled) {
        m_ButtonTraced = state.buttonEnabled;
        TRACE_WINDOW("button: %s\n", state.buttonEnabled ? "enabled" : "disabled");
    }
    ShowWindow(GetDlgItem(m_Dialog, -1), state.doneShown ? SW_SHOW : SW_HIDE);
    // While another program holds the pad, what it says stands in for the
    // instructions, which ask for a click the button cannot take. Set only
    // when it changes: a static redraws on every set.
    if (m_NoticeShown != state.notice) {
        m_NoticeShown = state.notice;
        if (state.notice.empty())
            SetItemText(m_Dialog, IDC_HINT_TEXT, TXT_INSTRUCTIONS);
        else
            SetDlgItemTextW(m_Dialog, IDC_HINT_TEXT, WideFromUtf8(state.notice).c_str());
    }
}

void UpdateDialog::FocusDefaultButton() {
    // The default button holds the focus whenever it is enabled, so that Space
    // and Return press it without a Tab first. A disabled one that held it
    // would leave the thread with no focus, and keys would then reach the
    // dialog as system keys that it does not handle: Escape would no longer
    // close it. So the dialog itself takes the focus then.
    const HWND button = GetDlgItem(m_Dialog, IDC_UPDATE_BUTTON);
    if (IsWindowEnabled(button))
        SendMessageW(m_Dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(button), TRUE);
    else
        SetFocus(m_Dialog);
}

UserAnswer UpdateDialog::Answer(const MessageRequest& request) {
    // The trace says what the user was shown: the checks under wine read it.
    TRACE_WINDOW("message box: %s\n", OneLine(request.text).c_str());
    const std::wstring text = WideFromUtf8(request.text);
    const std::wstring caption =
        request.caption.empty() ? std::wstring(kApplicationName) : WideFromUtf8(request.caption);
    const UINT buttons = request.Buttons() == MessageButtons::OkCancel ? MB_OKCANCEL : MB_OK;
    // Closing a question is its Cancel; Windows answers IDCANCEL for it.
    return MessageBoxW(m_Dialog, text.c_str(), caption.c_str(), buttons) == IDOK
               ? UserAnswer::Ok
               : UserAnswer::Cancel;
}

std::optional<std::string> UpdateDialog::Answer(const FileRequest& request) {
    const std::wstring filter = OpenFileFilter(request.filter);
    const std::wstring folder = WideFromUtf8(request.initialDirectory);
    std::vector<wchar_t> path(kPathCapacity, L'\0');
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = m_Dialog;
    dialog.lpstrFilter = filter.c_str();
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = path.data();
    dialog.nMaxFile = kPathCapacity;
    dialog.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    dialog.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    if (!GetOpenFileNameW(&dialog)) return std::nullopt;
    return Utf8FromWide(path.data());
}

bool UpdateDialog::Wake() {
    if (const HWND target = m_WakeTarget.load(); target != nullptr)
        PostMessageW(target, kServeCalls, 0, 0);
    return true;
}
