#include "cli/TerminalUi.h"

#if !defined(_WIN32)
#include <poll.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "cli/Commands.h"
#include "cli/SharedTerminal.h"
#include "support/LangStrings.h"
#include "support/Trace.h"

namespace korvex::cli {

namespace {

constexpr int kBarWidth = 30;
// A terminal bar is redrawn at least this often, so that rate and time left move.
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);
// Percent steps between two plain progress lines.
constexpr int kLineStep = 10;
constexpr int kInterruptCheckMs = 100;

std::string HumanBytes(double bytes) {
    if (bytes < 1024) return FormatText("%.0f B", bytes);
    if (bytes < 1024 * 1024) return FormatText("%.1f KiB", bytes / 1024);
    return FormatText("%.1f MiB", bytes / (1024 * 1024));
}

// Rate and time left, or nothing while too little has been sent to tell.
std::string RateAndTimeLeft(const ProgressSample& sample) {
    if (sample.seconds <= 0 || sample.bytesDone == 0) return {};
    const double rate = static_cast<double>(sample.bytesDone) / sample.seconds;
    const double left =
        static_cast<double>(sample.bytesTotal - std::min(sample.bytesDone, sample.bytesTotal)) /
        rate;
    const auto secondsLeft = static_cast<unsigned long>(left + 0.5);
    return FormatText("  %s/s  %lu:%02lu left", HumanBytes(rate).c_str(), secondsLeft / 60,
                      secondsLeft % 60);
}

}  // namespace

std::string TrimText(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string FormatProgressBar(const ProgressSample& sample) {
    const int percent = std::clamp(sample.percent, 0, 100);
    const int filled = percent * kBarWidth / 100;
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on a
    // chain of string additions here.
    std::string bar = "[";
    bar.append(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
    bar += ']';
    bar += FormatText(" %3d%%  %s of %s", percent,
                      HumanBytes(static_cast<double>(sample.bytesDone)).c_str(),
                      HumanBytes(static_cast<double>(sample.bytesTotal)).c_str());
    bar += RateAndTimeLeft(sample);
    return bar;
}

std::string FormatProgressLine(const ProgressSample& sample) {
    return FormatText("progress %d%% %llu/%llu bytes", std::clamp(sample.percent, 0, 100),
                      static_cast<unsigned long long>(sample.bytesDone),
                      static_cast<unsigned long long>(sample.bytesTotal)) +
           RateAndTimeLeft(sample);
}

TerminalUi::TerminalUi(const CliIo& io, bool assumeYes) : m_Io(io), m_AssumeYes(assumeYes) {}

void TerminalUi::SetPayloadBytes(std::uint64_t payloadBytes) {
    std::lock_guard lock(m_Mutex);
    m_PayloadBytes = payloadBytes;
}

void TerminalUi::SetBytesSource(std::function<std::uint32_t()> bytesDone) {
    std::lock_guard lock(m_Mutex);
    m_BytesDone = std::move(bytesDone);
}

void TerminalUi::ShareTerminal(SharedTerminal& shared, std::size_t line) {
    std::lock_guard lock(m_Mutex);
    m_Shared = &shared;
    m_SharedLine = line;
}

void TerminalUi::SetUpdateRunning(bool running) {
    std::lock_guard lock(m_Mutex);
    m_UpdateRunning = running;
    m_RunEnded = false;
    if (!running) EndBarLocked();
}

void TerminalUi::SetProgress(int percent) {
    std::lock_guard lock(m_Mutex);
    // Before the confirmation the bar is only reset; after the result it is
    // reset again, which a terminal need not show.
    if (!m_UpdateRunning || !m_TransferStart || m_RunEnded) return;
    const auto now = std::chrono::steady_clock::now();
    if (m_Io.errIsTerminal) {
        if (percent == m_LastPercent && now - m_LastDraw < kRedrawInterval) return;
    } else if (m_LastPercent >= 0 && percent / kLineStep == m_LastPercent / kLineStep) {
        // A log gets a line per step, not one per write.
        return;
    }
    ProgressSample sample;
    sample.percent = percent;
    sample.bytesTotal = m_PayloadBytes;
    // Whole blocks may run past the image's end; the count shown stops at it.
    sample.bytesDone = std::min<std::uint64_t>(m_BytesDone ? m_BytesDone() : 0, m_PayloadBytes);
    sample.seconds = std::chrono::duration<double>(now - *m_TransferStart).count();
    m_LastPercent = percent;
    m_LastDraw = now;
    if (m_Shared != nullptr) {
        m_Shared->Progress(m_SharedLine, m_Io.errIsTerminal ? FormatProgressBar(sample)
                                                            : FormatProgressLine(sample));
        return;
    }
    if (m_Io.errIsTerminal) {
        std::fprintf(m_Io.err, "\r%s\x1b[K", FormatProgressBar(sample).c_str());
        m_BarOpen = true;
    } else {
        std::fprintf(m_Io.err, "%s\n", FormatProgressLine(sample).c_str());
    }
    std::fflush(m_Io.err);
}

void TerminalUi::SetTitle(const std::string& title) {
    std::lock_guard lock(m_Mutex);
    // The window puts the plain title back at the end of its start, over an
    // application-mode pad's version; the version is what a terminal user asked for.
    if (title.empty()) return;
    if (title != LoadLangString(TXT_TITLE) || m_Title.empty()) m_Title = title;
}

void TerminalUi::EnableUpdateButton(bool enable) {
    std::lock_guard lock(m_Mutex);
    m_ButtonEnabled = enable;
}

void TerminalUi::Render(const ViewState& state) {
    // The link renders one call at a time, so m_Rendered needs no lock.
    const std::optional<ViewState> last = std::exchange(m_Rendered, state);
    if (!last || state.title != last->title) SetTitle(state.title);
    if (!last || state.buttonEnabled != last->buttonEnabled)
        EnableUpdateButton(state.buttonEnabled);
    if (!last || state.progress != last->progress) SetProgress(state.progress);
}

UserAnswer TerminalUi::Answer(const MessageRequest& request) {
    const std::string shown = TrimText(request.text);
    if (request.kind == MessageKind::Notice) {
        // What the box says, the command reads from the controller's outcome
        // and says in its own words; a box while the update runs ends its bar.
        std::lock_guard lock(m_Mutex);
        if (m_UpdateRunning) m_RunEnded = true;
        return UserAnswer::Ok;
    }

    // Nothing here ends the program in the middle of an update but a signal,
    // which stops the run without a question.
    if (request.kind != MessageKind::VersionQuestion) return UserAnswer::Cancel;

    // The version confirmation. Its text is the core's, of one or two lines.
    const std::string printed = LinesText(shown);
    SharedTerminal* shared = nullptr;
    std::size_t sharedLine = 0;
    {
        std::lock_guard lock(m_Mutex);
        if (!m_UpdateRunning) {
            SayLocked(printed);
            return UserAnswer::Cancel;
        }
        if (m_Interrupted) {
            SayLocked(printed);
            m_RunEnded = true;
            return UserAnswer::Cancel;
        }
        shared = m_Shared;
        sharedLine = m_SharedLine;
        if (shared == nullptr && m_AssumeYes) {
            SayLocked(printed + " (--yes)");
            m_TransferStart = std::chrono::steady_clock::now();
            return UserAnswer::Ok;
        }
        if (shared == nullptr && !m_Io.inIsTerminal) {
            SayLocked(printed);
            SayLocked(
                "korvex-update-cli: no terminal to confirm on: cancelled (confirm with --yes)");
            m_RunEnded = true;
            return UserAnswer::Cancel;
        }
        if (shared == nullptr) {
            EndBarLocked();
            std::fprintf(m_Io.err, "%s [y/N] ", printed.c_str());
            std::fflush(m_Io.err);
        }
    }
    if (shared != nullptr) {
        // Several pads: the answer given once for this text, or asked now for
        // this pad; not under the lock, since the question may wait for the user.
        const bool yes = shared->Confirm(shown, shared->PadPath(sharedLine),
                                         [this] { return m_Interrupted.load(); });
        std::lock_guard lock(m_Mutex);
        if (yes) {
            m_TransferStart = std::chrono::steady_clock::now();
            return UserAnswer::Ok;
        }
        m_RunEnded = true;
        return UserAnswer::Cancel;
    }
    // Not under the lock: nobody else draws while the worker waits here. The
    // wait looks up now and then, so that an interrupt ends it. (A Windows
    // console ends the whole program on Ctrl-C while it waits for a line.)
#if !defined(_WIN32)
    pollfd input{::fileno(m_Io.in), POLLIN, 0};
    while (!m_Interrupted && ::poll(&input, 1, kInterruptCheckMs) == 0) {
    }
#endif
    char line[256] = {};
    const bool answered = !m_Interrupted && std::fgets(line, sizeof line, m_Io.in) != nullptr;
    std::lock_guard lock(m_Mutex);
    if (answered && IsYesAnswer(line)) {
        m_TransferStart = std::chrono::steady_clock::now();
        return UserAnswer::Ok;
    }
    if (!answered) std::fputc('\n', m_Io.err);
    m_RunEnded = true;
    return UserAnswer::Cancel;
}

std::optional<std::string> TerminalUi::Answer(const FileRequest&) {
    return std::nullopt;
}

std::string TerminalUi::LastTitle() const {
    std::lock_guard lock(m_Mutex);
    return m_Title;
}

std::optional<bool> TerminalUi::ButtonEnabled() const {
    std::lock_guard lock(m_Mutex);
    return m_ButtonEnabled;
}

void TerminalUi::Say(const std::string& text) {
    std::lock_guard lock(m_Mutex);
    SayLocked(LineText(text));
}

void TerminalUi::Interrupt() {
    m_Interrupted = true;
}

void TerminalUi::EndBarLocked() {
    if (!m_BarOpen) return;
    std::fputc('\n', m_Io.err);
    m_BarOpen = false;
}

void TerminalUi::SayLocked(const std::string& text) {
    EndBarLocked();
    std::fprintf(m_Io.err, "%s\n", text.c_str());
    std::fflush(m_Io.err);
}

}  // namespace korvex::cli
