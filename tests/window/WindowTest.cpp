// The window against emulated pads: what it shows at start, how it follows
// hot-plug events, what its button and close requests do, and that a worker's
// calls reach the UI thread and never block once the window has ended.

#include <sys/stat.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "PadEmulator.h"
#include "UpdateApp.h"
#include "UpdateDlg.h"
#include "boot/BootPacket.h"
#include "support/LangStrings.h"
#include "support/TestEnvironment.h"

// Readable failure messages.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

using namespace std::chrono_literals;

constexpr int kWaitMs = 5000;

// The update window while it exists, found as the user would find it: among
// the application's top-level windows (the program's start makes its own).
CUpdateDlg* OpenDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<CUpdateDlg*>(widget)) return dialog;
    return nullptr;
}

QString Text(int slot) {
    return QString::fromStdString(LoadLangString(slot)).replace("\r\n", "\n");
}

// Answers prompts from a script (OK when nothing is queued, file dialog
// cancelled) and records what was asked and on which thread.
class ScriptedPrompts final : public UserPrompts {
public:
    struct Asked {
        QString text;
        QString caption;
        MessageButtons buttons;
        QThread* thread;
    };

    UserAnswer ShowMessage(QWidget*, const QString& text, const QString& caption,
                           MessageButtons buttons) override {
        messages.push_back({text, caption, buttons, QThread::currentThread()});
        if (whileAsked) whileAsked(text);
        if (answers.empty()) return UserAnswer::Ok;
        const UserAnswer answer = answers.front();
        answers.pop_front();
        return answer;
    }
    bool ChooseFile(QWidget*, const QString& nameFilter, const QString& directory,
                    QString& chosenPath) override {
        filters.push_back(nameFilter);
        directories.push_back(directory);
        if (whileAsked) whileAsked(QString());
        if (files.empty()) return false;
        chosenPath = files.front();
        files.pop_front();
        return true;
    }

    // Runs while a box (its text) or the file dialog (an empty text) is up,
    // as the user's doing meanwhile.
    std::function<void(const QString&)> whileAsked;
    std::deque<UserAnswer> answers;
    std::deque<QString> files;
    std::vector<Asked> messages;
    std::vector<QString> filters;
    std::vector<QString> directories;
};

// Trace lines, as the hot-plug handling leaves them, to wait on.
class TraceCounter {
public:
    TraceCounter() {
        SetTraceSink([this](const TraceRecord& record) {
            std::lock_guard lock(m_Mutex);
            m_Lines.push_back(record.text);
        });
    }
    ~TraceCounter() { SetTraceSink(nullptr); }
    int Count(const std::string& text) const {
        std::lock_guard lock(m_Mutex);
        return static_cast<int>(std::count(m_Lines.begin(), m_Lines.end(), text));
    }

private:
    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
};

class WindowTest : public EmulatorDirTest {
protected:
    void SetUp() override {
        EmulatorDirTest::SetUp();
        ::setenv("LANGUAGE", "en_US", 1);
    }
    void TearDown() override {
        m_Dialog.reset();
        m_Pads.clear();
        ::unsetenv("LANGUAGE");
        EmulatorDirTest::TearDown();
    }

    pademu::PadEmulator& StartPad(pademu::PadOptions options) {
        m_Pads.push_back(std::make_unique<pademu::PadEmulator>(Dir(), std::move(options)));
        std::string error;
        EXPECT_TRUE(m_Pads.back()->Start(&error)) << error;
        return *m_Pads.back();
    }
    pademu::PadEmulator& StartPad(int row) { return StartPad(pademu::PadOptions::ForRow(row)); }

    // The dialog as InitInstance shows it, with scripted prompts; returns while
    // the start's version query may still run.
    CUpdateDlg& ShowWindow() {
        m_Dialog = std::make_unique<CUpdateDlg>();
        auto prompts = std::make_unique<ScriptedPrompts>();
        m_Prompts = prompts.get();
        m_Dialog->SetUserPrompts(std::move(prompts));
        m_Dialog->show();
        return *m_Dialog;
    }
    // The same, once the start's query has ended.
    CUpdateDlg& OpenWindow() {
        CUpdateDlg& dialog = ShowWindow();
        EXPECT_TRUE(WaitUntil([&] { return !dialog.Controller().QueryRunning(); }));
        return dialog;
    }

    // A package of one main-MCU image of `length` payload bytes.
    std::string WritePackage(std::uint32_t length) {
        FirmwareImageHeader header;
        header.version = 151;
        header.desAddress = kMainMcuAddress;
        header.desLen = length;
        const auto bytes = header.Encode();
        const std::string path = Dir() + "/firmware.dat";
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        for (std::uint32_t i = 0; i < length; ++i) file.put(static_cast<char>(i * 7));
        return path;
    }

    static bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = kWaitMs) {
        return QTest::qWaitFor(condition, timeoutMs);
    }

    std::vector<std::unique_ptr<pademu::PadEmulator>> m_Pads;
    std::unique_ptr<CUpdateDlg> m_Dialog;
    ScriptedPrompts* m_Prompts = nullptr;
};

// --- The window as it first appears -----------------------------------------

struct StartCase {
    const char* name;
    int row;      // -1: no pad
    bool silent;  // the pad never answers the start's query
    bool buttonEnabled;
    // After text 6; nullptr: the plain title.
    const char* titleSuffix;
    // The one message the start shows; nullptr: none.
    const char* message;
};

void PrintTo(const StartCase& start, std::ostream* out) {
    *out << start.name;
}

class WindowStartTest : public WindowTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(WindowStartTest, ShowsTheRowOfTheTable) {
    const StartCase& start = GetParam();
    pademu::PadEmulator* pad = nullptr;
    if (start.row >= 0) {
        pademu::PadOptions options = pademu::PadOptions::ForRow(start.row);
        if (start.silent) {
            options.answer_version_query = false;
            options.faults.drop_answers.all = true;
        }
        pad = &StartPad(options);
    }
    CUpdateDlg& dialog = ShowWindow();

    // The window is up while the query runs; the button waits for its end.
    const bool queryRunning = dialog.Controller().QueryRunning();
    if (queryRunning) {
        EXPECT_FALSE(OpenDialog()->UpdateButton()->isEnabled());
    }
    if (start.silent) {
        EXPECT_TRUE(queryRunning);
        // Before the end of the query's bound of ten reads, each followed by a poll.
        EXPECT_LT(pad->Counts().polls, 10u);
    }
    ASSERT_TRUE(WaitUntil([&] { return !dialog.Controller().QueryRunning(); }));

    const QString title = Text(TXT_TITLE) + (start.titleSuffix ? start.titleSuffix : "");
    EXPECT_EQ(dialog.windowTitle(), title);
    EXPECT_EQ(OpenDialog()->HintText()->text(), Text(TXT_INSTRUCTIONS));
    EXPECT_EQ(OpenDialog()->UpdateButton()->text(), Text(TXT_USB_UPDATE));
    EXPECT_EQ(OpenDialog()->UpdateButton()->isEnabled(), start.buttonEnabled);
    EXPECT_EQ(OpenDialog()->Progress()->value(), 0);
    EXPECT_EQ(OpenDialog()->Progress()->minimum(), 0);
    EXPECT_EQ(OpenDialog()->Progress()->maximum(), 100);
    EXPECT_TRUE(OpenDialog()->DoneText()->isHidden());
    EXPECT_EQ(OpenDialog()->DoneText()->text(), Text(TXT_UPGRADED));
    EXPECT_EQ(m_Dialog->Controller().RunState(), UpdateRun::Idle);
    if (start.message) {
        ASSERT_EQ(m_Prompts->messages.size(), 1u);
        EXPECT_EQ(m_Prompts->messages[0].text, start.message);
    } else {
        EXPECT_TRUE(m_Prompts->messages.empty());
    }
    if (pad == nullptr) return;
    if (start.row == 1) {  // DeviceType 2
        // The pad counts the request on its own thread, after the write returned.
        EXPECT_TRUE(pad->WaitFor([&] { return pad->Counts().mode_switch_requests >= 1; },
                                 std::chrono::seconds(5)));
    }
    const pademu::PadCounts counts = pad->Counts();
    if (start.row == 1) {
        EXPECT_EQ(counts.mode_switch_requests, 1u);
        EXPECT_EQ(counts.version_queries, 0u);
    } else if (start.row != 2) {
        // Queried, though the title stays plain.
        EXPECT_GE(counts.version_queries, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WindowStartTest,
    ::testing::Values(StartCase{"NoPad", -1, false, false, nullptr, nullptr},
                      StartCase{"AppModeType1", 0, false, true, nullptr, nullptr},
                      StartCase{"SilentAppModeType1", 0, true, true, nullptr, nullptr},
                      StartCase{"ModeSwitchType2", 1, false, true, nullptr, nullptr},
                      StartCase{"BootMode", 2, false, true, " (Fw v1.50 r1)", nullptr},
                      StartCase{"SilentBootMode", 2, true, false, nullptr, "Get device info error"},
                      StartCase{"AppModeType4", 3, false, true, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, TextsFitTheirControlsInBothLanguages) {
    std::optional<std::string> oldLocale;
    if (const char* value = std::getenv("LC_ALL")) oldLocale = value;
    for (const char* language : {"en_US", "zh_CN"}) {
        SCOPED_TRACE(language);
        ::setenv("LANGUAGE", language, 1);
        ::setenv("LC_ALL", (std::string(language) + ".UTF-8").c_str(), 1);
        CUpdateDlg& dialog = OpenWindow();
        EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
        const Qt::WindowFlags flags = dialog.windowFlags();
        EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
        EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                              Qt::WindowContextHelpButtonHint));
        EXPECT_FALSE(dialog.windowIcon().isNull());

        EXPECT_LE(OpenDialog()->HintText()->heightForWidth(OpenDialog()->HintText()->width()),
                  OpenDialog()->HintText()->height());
        for (QWidget* control : std::initializer_list<QWidget*>{OpenDialog()->DoneText(),
                                                                OpenDialog()->UpdateButton()})
            EXPECT_LE(control->sizeHint().width(), control->width());
        for (QWidget* control : dialog.findChildren<QWidget*>())
            EXPECT_TRUE(dialog.rect().contains(control->geometry()));
    }
    if (oldLocale)
        ::setenv("LC_ALL", oldLocale->c_str(), 1);
    else
        ::unsetenv("LC_ALL");
}

TEST_F(WindowTest, QtsOwnButtonsAndFileDialogSpeakTheLanguageOfTheTexts) {
    struct Case {
        const char* name;
        const char* language;  // LANGUAGE, which picks the pad's texts
        const char* ok;
        const char* cancel;
        const char* open;  // the file dialog's accept button
    };
    // LANG is Chinese throughout: English texts keep Qt's English all the same.
    const Case cases[] = {
        {"Chinese texts", "zh_CN", "确定", "取消", "打开(&O)"},
        {"English texts in a Chinese locale", "en_US", "OK", "Cancel", "&Open"},
    };
    const QByteArray oldLang = qgetenv("LANG");
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("LANGUAGE", c.language, 1);
        EXPECT_TRUE(ApplyQtTranslations(*qApp));

        QMessageBox box(QMessageBox::NoIcon, QString(), QString(),
                        QMessageBox::Ok | QMessageBox::Cancel);
        EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QString::fromUtf8(c.ok));
        EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QString::fromUtf8(c.cancel));

        QFileDialog dialog;
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        auto* buttons = dialog.findChild<QDialogButtonBox*>();
        ASSERT_NE(buttons, nullptr);
        EXPECT_EQ(buttons->button(QDialogButtonBox::Open)->text(), QString::fromUtf8(c.open));
    }
    ::setenv("LANGUAGE", "en_US", 1);
    ApplyQtTranslations(*qApp);
    if (oldLang.isNull())
        ::unsetenv("LANG");
    else
        ::setenv("LANG", oldLang.constData(), 1);
}

// --- Device changes through the hot-plug monitor ----------------------------

TEST_F(WindowTest, ArrivalAndRemovalFollowThePads) {
    TraceCounter trace;
    CUpdateDlg& dialog = OpenWindow();
    ASSERT_FALSE(OpenDialog()->UpdateButton()->isEnabled());

    pademu::PadOptions first = pademu::PadOptions::ForRow(2);
    first.name = "a";
    pademu::PadOptions second = first;
    second.name = "b";
    pademu::PadEmulator& padA = StartPad(first);
    EXPECT_TRUE(WaitUntil([] { return OpenDialog()->UpdateButton()->isEnabled(); }));
    int detected = trace.Count("My Device detected.\n");
    StartPad(second);
    EXPECT_TRUE(WaitUntil([&] { return trace.Count("My Device detected.\n") > detected; }));
    // The arrival's query, after which the title stays as the test sets it.
    EXPECT_TRUE(WaitUntil([&] { return !dialog.Controller().QueryRunning(); }));

    // One pad leaves while another stays: nothing changes.
    dialog.Link().SetTitle("unchanged");
    detected = trace.Count("My Device detected.\n");
    padA.Stop();
    EXPECT_TRUE(WaitUntil([&] { return trace.Count("My Device detected.\n") > detected; }));
    EXPECT_TRUE(OpenDialog()->UpdateButton()->isEnabled());
    EXPECT_EQ(dialog.windowTitle(), "unchanged");

    m_Pads.back()->Stop();
    EXPECT_TRUE(WaitUntil([] { return !OpenDialog()->UpdateButton()->isEnabled(); }));
    EXPECT_EQ(dialog.windowTitle(), Text(TXT_TITLE));
}

TEST_F(WindowTest, ArrivalOfAnAppModePadShowsItsVersion) {
    CUpdateDlg& dialog = OpenWindow();
    StartPad(0);
    // The title comes with the answer; the button once the query has ended.
    EXPECT_TRUE(WaitUntil([&] {
        return !dialog.Controller().QueryRunning() &&
               dialog.windowTitle() == Text(TXT_TITLE) + "(GamePad V1.50)";
    })) << dialog.windowTitle().toStdString();
    EXPECT_TRUE(OpenDialog()->UpdateButton()->isEnabled());
}

// The boot-mode pad's query holds the channel; an application pad that arrives
// meanwhile comes first in the table, so a detection now would switch the
// framing under the query. It is detected and queried once the query has ended.
TEST_F(WindowTest, ADeviceArrivalDuringTheStartQueryIsHandledAfterIt) {
    TraceCounter trace;
    pademu::PadOptions silentBoot = pademu::PadOptions::ForRow(2);
    silentBoot.faults.drop_answers.all = true;
    pademu::PadEmulator& boot = StartPad(silentBoot);
    CUpdateDlg& dialog = ShowWindow();
    ASSERT_TRUE(dialog.Controller().QueryRunning());

    pademu::PadEmulator& app = StartPad(0);
    ASSERT_TRUE(WaitUntil(
        [&] { return trace.Count("device change 0x8000 waits for the version query\n") >= 1; }));
    EXPECT_TRUE(dialog.Controller().QueryRunning());
    EXPECT_FALSE(OpenDialog()->UpdateButton()->isEnabled());
    EXPECT_EQ(app.Counts().reports_received, 0u);

    EXPECT_TRUE(WaitUntil([&] {
        return !dialog.Controller().QueryRunning() &&
               dialog.windowTitle() == Text(TXT_TITLE) + "(GamePad V1.50)";
    })) << dialog.windowTitle().toStdString();
    EXPECT_TRUE(OpenDialog()->UpdateButton()->isEnabled());
    EXPECT_EQ(app.Counts().version_queries, 1u);
    // Only information queries reached the boot pad, all in its own framing.
    EXPECT_EQ(boot.Counts().boot_commands.at(BOOT_CMD_GET_INFO), boot.Counts().reports_received);
    EXPECT_EQ(boot.Counts().protocol_faults, 0u);
    EXPECT_EQ(app.Counts().protocol_faults, 0u);
}

TEST_F(WindowTest, DeviceNodesChangedEnablesTheButtonWithoutAQuery) {
    pademu::PadEmulator& pad = StartPad(2);
    CUpdateDlg& dialog = OpenWindow();
    dialog.Link().EnableUpdateButton(false);
    dialog.Link().SetTitle("unchanged");
    const unsigned reports = pad.Counts().reports_received;

    // A change of attributes of the pad's node.
    ASSERT_EQ(::chmod(pad.SocketPath().c_str(), 0700), 0);
    EXPECT_TRUE(WaitUntil([] { return OpenDialog()->UpdateButton()->isEnabled(); }));
    EXPECT_EQ(dialog.windowTitle(), "unchanged");
    EXPECT_EQ(pad.Counts().reports_received, reports);
}

// --- The update button ------------------------------------------------------

TEST_F(WindowTest, AClickWhoseChannelCannotBeOpenedOnlyHidesTheDoneText) {
    pademu::PadEmulator& pad = StartPad(2);
    CUpdateDlg& dialog = OpenWindow();
    ASSERT_TRUE(OpenDialog()->UpdateButton()->isEnabled());
    dialog.Link().ShowDoneText(true);
    dialog.Link().SetProgress(37);

    // Gone before the window has heard of it.
    pad.Stop();
    QTest::mouseClick(OpenDialog()->UpdateButton(), Qt::LeftButton);

    EXPECT_TRUE(OpenDialog()->DoneText()->isHidden());
    EXPECT_TRUE(OpenDialog()->UpdateButton()->isEnabled());
    EXPECT_EQ(OpenDialog()->Progress()->value(), 37);
    EXPECT_EQ(m_Dialog->Controller().RunState(), UpdateRun::Idle);
    EXPECT_FALSE(dialog.Controller().WorkerRunning());
}

// Another program holds the pad, at the start's query or from a click on: the
// button stays disabled with the holder's words in place of the instructions,
// nothing is sent, and once the pad is free the window asks it again.
TEST_F(WindowTest, APadAnotherProgramHoldsIsAskedOnceItIsFree) {
    pademu::PadEmulator& pad = StartPad(2);
    // Another holder in this process stands for another program: a hold is a
    // hold whoever takes it.
    CHid other;
    ASSERT_TRUE(other.FindSupportedDevice());
    ASSERT_TRUE(other.OpenChannel());
    const QString words = QString("the pad is in use by another program (PID %1)").arg(::getpid());
    const auto heldShown = [&] {
        return !OpenDialog()->UpdateButton()->isEnabled() &&
               OpenDialog()->HintText()->text() == words;
    };
    const auto askedAgain = [&] {
        return OpenDialog()->UpdateButton()->isEnabled() &&
               OpenDialog()->HintText()->text() == Text(TXT_INSTRUCTIONS) &&
               m_Dialog->windowTitle() == Text(TXT_TITLE) + " (Fw v1.50 r1)";
    };

    TraceCounter trace;
    OpenWindow();
    EXPECT_TRUE(heldShown());
    // A change of the pad's node leaves the button as the hold has it.
    const int detected = trace.Count("My Device detected.\n");
    ASSERT_EQ(::chmod(pad.SocketPath().c_str(), 0700), 0);
    ASSERT_TRUE(WaitUntil([&] { return trace.Count("My Device detected.\n") > detected; }));
    EXPECT_TRUE(heldShown());
    EXPECT_EQ(pad.Counts().reports_received, 0u);
    other.EndExchange();
    EXPECT_TRUE(WaitUntil(askedAgain)) << OpenDialog()->HintText()->text().toStdString();
    EXPECT_EQ(pad.Counts().boot_commands[BOOT_CMD_GET_INFO], 1u);

    // Taken between the query and the click: the click starts nothing, asks nothing.
    ASSERT_TRUE(other.OpenChannel());
    const unsigned reports = pad.Counts().reports_received;
    QTest::mouseClick(OpenDialog()->UpdateButton(), Qt::LeftButton);
    EXPECT_TRUE(heldShown());
    EXPECT_FALSE(m_Dialog->Controller().WorkerRunning());
    EXPECT_TRUE(m_Prompts->messages.empty());
    EXPECT_TRUE(m_Prompts->filters.empty());
    EXPECT_EQ(pad.Counts().reports_received, reports);
    other.EndExchange();
    EXPECT_TRUE(WaitUntil(askedAgain)) << OpenDialog()->HintText()->text().toStdString();
}

// The window is shown and active while a slow pad's query keeps the button
// disabled; once it is enabled, after the start and again after a run, the
// keys a person without a mouse presses on the window start the update.
TEST_F(WindowTest, TheKeyboardReachesTheUpdateButtonWheneverItIsEnabled) {
    pademu::PadOptions slow = pademu::PadOptions::ForRow(2);
    slow.faults.answer_delay = 300ms;
    StartPad(slow);
    CUpdateDlg& dialog = ShowWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    ASSERT_TRUE(dialog.Controller().QueryRunning());
    ASSERT_FALSE(OpenDialog()->UpdateButton()->isEnabled());

    std::size_t runs = 0;
    const std::pair<const char*, Qt::Key> keys[] = {
        {"Space", Qt::Key_Space}, {"Return", Qt::Key_Return}, {"Enter", Qt::Key_Enter}};
    for (const auto& [name, key] : keys) {
        SCOPED_TRACE(name);
        // Each run asks for the package, is cancelled there and ends.
        ASSERT_TRUE(WaitUntil([&] {
            return OpenDialog()->UpdateButton()->isEnabled() &&
                   !dialog.Controller().QueryRunning() && !dialog.Controller().WorkerRunning();
        }));
        QPushButton* button = OpenDialog()->UpdateButton();
        EXPECT_EQ(QApplication::focusWidget(), button);
        EXPECT_TRUE(button->isDefault());

        // Through the window system, to whichever widget has the focus.
        QTest::keyClick(dialog.windowHandle(), key);
        EXPECT_TRUE(WaitUntil([&] { return m_Prompts->filters.size() == runs + 1; }));
        runs = m_Prompts->filters.size();
    }
}

TEST_F(WindowTest, ASuccessfulBootModeUpdateShowsTheDoneText) {
    pademu::PadEmulator& pad = StartPad(2);
    OpenWindow();
    m_Prompts->files.push_back(QString::fromStdString(WritePackage(200)));
    QTest::mouseClick(OpenDialog()->UpdateButton(), Qt::LeftButton);
    EXPECT_FALSE(OpenDialog()->UpdateButton()->isEnabled());

    ASSERT_TRUE(WaitUntil([&] { return !m_Dialog->Controller().WorkerRunning(); }, 20000));
    EXPECT_TRUE(pad.WaitUntilGone(5s));  // reset after the package
    ASSERT_EQ(m_Prompts->filters.size(), 1u);
    EXPECT_EQ(m_Prompts->filters[0], Text(TXT_FILE_TYPE) + "(*.dat)");
    ASSERT_EQ(m_Prompts->messages.size(), 2u);  // the confirmation, the success notice
    EXPECT_EQ(m_Prompts->messages[1].text, "\n " + Text(TXT_UPGRADED) + " \n");
    EXPECT_TRUE(OpenDialog()->DoneText()->isVisible());
    EXPECT_EQ(OpenDialog()->Progress()->value(), 0);
    EXPECT_EQ(m_Dialog->Controller().RunState(), UpdateRun::Idle);
    // The pad has left: the button follows.
    EXPECT_TRUE(WaitUntil([] { return !OpenDialog()->UpdateButton()->isEnabled(); }));
}

// --- Closing ----------------------------------------------------------------

TEST_F(WindowTest, CloseWithNoUpdateEndsTheProgramAtOnce) {
    bool closed = false;
    bool asked = true;
    QTimer::singleShot(0, [&] {
        auto scripted = std::make_unique<ScriptedPrompts>();
        const ScriptedPrompts* prompts = scripted.get();
        OpenDialog()->SetUserPrompts(std::move(scripted));
        OpenDialog()->close();
        closed = OpenDialog()->Ended();
        asked = !prompts->messages.empty();
    });
    const auto started = std::chrono::steady_clock::now();
    auto* app = static_cast<CUpdateApp*>(QCoreApplication::instance());
    EXPECT_FALSE(app->InitInstance());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(asked);
    EXPECT_EQ(OpenDialog(), nullptr);
}

// A silent application pad's query runs for ten reads of 200 ms; the window
// answers the close box and Escape meanwhile, and the query stops after the
// read under way instead of running out its bound.
TEST_F(WindowTest, CloseAndEscapeDuringTheStartQueryEndTheProgram) {
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape" : "close box");
        pademu::PadOptions options = pademu::PadOptions::ForRow(0);
        options.answer_version_query = false;
        pademu::PadEmulator& pad = StartPad(options);
        unsigned pollsAtClose = 0;
        bool queryRunning = false;
        bool ended = false;
        bool asked = true;
        QTimer::singleShot(0, [&] {
            auto scripted = std::make_unique<ScriptedPrompts>();
            const ScriptedPrompts* prompts = scripted.get();
            OpenDialog()->SetUserPrompts(std::move(scripted));
            queryRunning = QTest::qWaitFor([&] { return pad.Counts().polls >= 1; }, kWaitMs) &&
                           OpenDialog()->Controller().QueryRunning();
            if (escape)
                QTest::keyClick(OpenDialog(), Qt::Key_Escape);
            else
                OpenDialog()->close();
            ended = OpenDialog()->Ended();
            pollsAtClose = pad.Counts().polls;
            asked = !prompts->messages.empty();
        });
        auto* app = static_cast<CUpdateApp*>(QCoreApplication::instance());
        EXPECT_FALSE(app->InitInstance());
        EXPECT_TRUE(queryRunning);
        EXPECT_LT(pollsAtClose, 10u);
        EXPECT_TRUE(ended);
        EXPECT_FALSE(asked);
        // At most the poll of the read under way, and one the pad had not counted yet.
        EXPECT_LE(pad.Counts().polls, pollsAtClose + 2);
        EXPECT_EQ(OpenDialog(), nullptr);
        pad.Stop();
        m_Pads.clear();
    }
}

// A run that ended, however it ended, leaves the window idle: closing it asks
// nothing, and the button follows the pad.
TEST_F(WindowTest, AfterARunThatEndedWithoutSuccessClosingAsksNothing) {
    struct Case {
        const char* name;
        bool chooseFile;
        pademu::PadFaults faults;
    };
    pademu::PadFaults eraseUnanswered;
    // 1 is the information query at start, 2 to 12 the erase and its ten resends;
    // the query once the run has ended is answered.
    for (unsigned i = 2; i <= 12; ++i) eraseUnanswered.drop_answers.numbers.insert(i);
    const Case cases[] = {{"file dialog cancelled", false, {}},
                          {"erase never answered", true, eraseUnanswered}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Dialog.reset();
        m_Pads.clear();
        g_LogEnabled = false;
        pademu::PadOptions options = pademu::PadOptions::ForRow(2);
        options.faults = c.faults;
        StartPad(options);
        CUpdateDlg& dialog = OpenWindow();
        if (c.chooseFile) m_Prompts->files.push_back(QString::fromStdString(WritePackage(200)));
        QTest::mouseClick(OpenDialog()->UpdateButton(), Qt::LeftButton);
        ASSERT_TRUE(WaitUntil([&] { return !dialog.Controller().WorkerRunning(); }, 20000));
        EXPECT_EQ(m_Dialog->Controller().RunState(), UpdateRun::Idle);
        EXPECT_TRUE(WaitUntil([] { return OpenDialog()->UpdateButton()->isEnabled(); }));

        const std::size_t asked = m_Prompts->messages.size();
        QTest::keyClick(&dialog, Qt::Key_Escape);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_TRUE(dialog.Ended());
        EXPECT_EQ(m_Prompts->messages.size(), asked);
    }
}

// While an update runs, Esc and the close box both ask; Cancel keeps the window.
TEST_F(WindowTest, EscAndTheCloseBoxAskBeforeEndingAnUpdate) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(2);
    options.faults.answer_delay = 3ms;
    pademu::PadEmulator& pad = StartPad(options);
    CUpdateDlg& dialog = OpenWindow();
    m_Prompts->files.push_back(QString::fromStdString(WritePackage(64 * 1024)));
    m_Prompts->answers = {UserAnswer::Ok /* the version */, UserAnswer::Cancel, UserAnswer::Cancel,
                          UserAnswer::Ok};
    QTest::mouseClick(OpenDialog()->UpdateButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return pad.Counts().reports_received >= 20; }));

    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible());
    dialog.close();
    EXPECT_TRUE(dialog.isVisible());
    dialog.close();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_TRUE(dialog.Ended());
    EXPECT_EQ(m_Dialog->Controller().RunState(), UpdateRun::Idle);
    dialog.FinishWorker();

    ASSERT_EQ(m_Prompts->messages.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i) {
        const ScriptedPrompts::Asked& asked = m_Prompts->messages[i];
        EXPECT_EQ(asked.text, "\n   " + Text(TXT_STOP_QUESTION) + "   \n");
        EXPECT_EQ(asked.caption, Text(TXT_WARNING));
        EXPECT_EQ(asked.buttons, MessageButtons::OkCancel);
    }
}

// After "Firmware upgraded!" the window shows the pad as it now is: the
// device-found steps run once the worker has ended.
TEST_F(WindowTest, AfterAnApplicationModeUpdateTheTitleShowsTheNewVersion) {
    pademu::PadEmulator& pad = StartPad(0);
    CUpdateDlg& dialog = OpenWindow();
    ASSERT_EQ(dialog.windowTitle(), Text(TXT_TITLE));
    ASSERT_EQ(m_Dialog->Controller().Pad().devVersion.load(), 150u);
    m_Prompts->files.push_back(QString::fromStdString(WritePackage(200)));
    QTest::mouseClick(OpenDialog()->UpdateButton(), Qt::LeftButton);

    ASSERT_TRUE(WaitUntil([&] { return !dialog.Controller().WorkerRunning(); }, 20000));
    EXPECT_TRUE(pad.Transfer().ended);
    EXPECT_TRUE(WaitUntil([&] {
        return dialog.windowTitle() == Text(TXT_TITLE) + "(GamePad V1.51)";
    })) << dialog.windowTitle().toStdString();
    EXPECT_EQ(m_Dialog->Controller().Pad().devVersion.load(), 151u);
    EXPECT_TRUE(OpenDialog()->DoneText()->isVisible());
    // The query runs off the interface thread; the button waits for its end.
    EXPECT_TRUE(WaitUntil([] { return OpenDialog()->UpdateButton()->isEnabled(); }));
}

TEST_F(WindowTest, CloseDuringAnUpdateCancelKeepsItOkEndsItWithinASecond) {
    pademu::PadOptions options = pademu::PadOptions::ForRow(2);
    options.faults.answer_delay = 3ms;
    pademu::PadEmulator& pad = StartPad(options);
    CUpdateDlg& dialog = OpenWindow();
    m_Prompts->files.push_back(QString::fromStdString(WritePackage(64 * 1024)));
    m_Prompts->answers = {UserAnswer::Ok /* the version */, UserAnswer::Cancel, UserAnswer::Ok};
    QTest::mouseClick(OpenDialog()->UpdateButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return pad.Counts().reports_received >= 20; }));

    dialog.close();
    EXPECT_TRUE(dialog.isVisible());
    const unsigned reports = pad.Counts().reports_received;
    EXPECT_TRUE(WaitUntil([&] { return pad.Counts().reports_received >= reports + 20; }));
    EXPECT_TRUE(dialog.Controller().WorkerRunning());

    const auto started = std::chrono::steady_clock::now();
    dialog.close();
    EXPECT_FALSE(dialog.isVisible());
    dialog.FinishWorker();  // as the application does once the modal run has ended
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
    EXPECT_FALSE(dialog.Controller().WorkerRunning());
    EXPECT_EQ(m_Prompts->messages.size(), 3u);
}

// A close confirmed while the file dialog or the version question is up ends
// the run before anything erases: the answer still on its way starts nothing
// (in application mode the firmware description starts the pad's erase).
TEST_F(WindowTest, ACloseDuringTheFileChoiceOrTheConfirmationErasesNothing) {
    struct Case {
        const char* name;
        int row;
        bool duringConfirmation;
    };
    const Case cases[] = {{"boot mode, file dialog", 2, false},
                          {"boot mode, confirmation", 2, true},
                          {"application mode, file dialog", 0, false},
                          {"application mode, confirmation", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Dialog.reset();
        m_Pads.clear();
        g_LogEnabled = false;
        pademu::PadEmulator& pad = StartPad(c.row);
        CUpdateDlg& dialog = OpenWindow();
        m_Prompts->files.push_back(QString::fromStdString(WritePackage(200)));
        bool closed = false;
        m_Prompts->whileAsked = [&](const QString& text) {
            if (closed || text.startsWith(Text(TXT_FW)) != c.duringConfirmation) return;
            closed = true;
            dialog.close();  // the stop question, answered OK
        };
        QTest::mouseClick(OpenDialog()->UpdateButton(), Qt::LeftButton);
        ASSERT_TRUE(WaitUntil([&] { return closed && !dialog.Controller().WorkerRunning(); }));
        EXPECT_TRUE(dialog.Ended());
        dialog.FinishWorker();

        EXPECT_FALSE(pad.Counts().boot_commands.contains(BOOT_CMD_ERASE)) << pad.TranscriptText();
        EXPECT_FALSE(pad.Transfer().info.has_value()) << pad.TranscriptText();
        EXPECT_EQ(pad.Transfer().blocks, 0u);
    }
}

// --- Calls from the worker thread -------------------------------------------

TEST_F(WindowTest, WorkerCallsRunOnTheUiThreadAndReturnAtOnceAfterTheEnd) {
    CUpdateDlg& dialog = OpenWindow();
    m_Prompts->answers = {UserAnswer::Ok};
    m_Prompts->files = {"/pads/fw.dat"};

    auto asked = std::async(std::launch::async, [&] {
        std::string chosen;
        const std::optional<std::string> file =
            dialog.Link().Ask(FileRequest{"File type(*.dat)|*.dat||", "/pads"});
        const bool gotFile = file.has_value();
        chosen = file.value_or("");
        dialog.Link().SetProgress(40);
        return std::make_tuple(
            dialog.Link().ShowMessage("question", "", MessageKind::VersionQuestion), gotFile,
            chosen);
    });
    ASSERT_TRUE(WaitUntil([&] { return asked.wait_for(0s) == std::future_status::ready; }));
    const auto [answer, gotFile, chosen] = asked.get();
    EXPECT_EQ(answer, UserAnswer::Ok);
    EXPECT_TRUE(gotFile);
    EXPECT_EQ(chosen, "/pads/fw.dat");
    EXPECT_EQ(OpenDialog()->Progress()->value(), 40);
    ASSERT_EQ(m_Prompts->messages.size(), 1u);
    EXPECT_EQ(m_Prompts->messages[0].thread, QThread::currentThread());
    EXPECT_EQ(m_Prompts->messages[0].caption, QGuiApplication::applicationDisplayName());
    EXPECT_EQ(m_Prompts->filters, std::vector<QString>{"File type(*.dat)"});
    EXPECT_EQ(m_Prompts->directories, std::vector<QString>{"/pads"});

    dialog.close();
    ASSERT_TRUE(dialog.Ended());
    m_Prompts->files = {"/pads/fw.dat"};
    // The UI thread serves nothing while it waits here: a call that still went
    // through it would never return.
    auto late = std::async(std::launch::async, [&] {
        dialog.Link().SetProgress(90);
        dialog.Link().EnableUpdateButton(true);
        return std::make_tuple(
            dialog.Link().ShowMessage("question", "", MessageKind::VersionQuestion),
            dialog.Link().ShowMessage("notice", "", MessageKind::Notice),
            dialog.Link().Ask(FileRequest{"File type(*.dat)|*.dat||", "/pads"}).has_value());
    });
    const bool returned = late.wait_for(2s) == std::future_status::ready;
    EXPECT_TRUE(returned);
    if (!returned) WaitUntil([&] { return late.wait_for(0s) == std::future_status::ready; });
    const auto [question, notice, gotLateFile] = late.get();
    EXPECT_EQ(question, UserAnswer::Cancel);
    EXPECT_EQ(notice, UserAnswer::Ok);
    EXPECT_FALSE(gotLateFile);
    EXPECT_EQ(m_Prompts->messages.size(), 1u);
    EXPECT_EQ(OpenDialog()->Progress()->value(), 40);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__SANITIZE_THREAD__)
    // The offscreen platform paints through Qt's own thread pool, whose
    // hand-offs the sanitizer cannot see in an uninstrumented Qt; the minimal
    // platform paints nothing and leaves only our threads to check.
    qputenv("QT_QPA_PLATFORM", "minimal");
#else
    qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    ::testing::InitGoogleTest(&argc, argv);
    CUpdateApp app(argc, argv);
    return RUN_ALL_TESTS();
}

TEST(UserPromptsFilter, PackageFilterBecomesOneQtFilterWithItsPatternOnce) {
    struct Case {
        const char* windowsFilter;
        const char* qtFilter;
    };
    const Case cases[] = {
        {"File type(*.dat)|*.dat||", "File type(*.dat)"},
        {"文件类型中显示的内容(*.dat)|*.dat||", "文件类型中显示的内容(*.dat)"},
        {"Packages|*.dat;*.bin||", "Packages (*.dat *.bin)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToQtNameFilter(QString::fromUtf8(c.windowsFilter)), QString::fromUtf8(c.qtFilter))
            << c.windowsFilter;
}
