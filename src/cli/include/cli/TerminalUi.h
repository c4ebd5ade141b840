#pragma once

// The core's front end on a terminal. There is no event loop (Wake() is false):
// the link carries the core's calls out at once, from whichever thread makes
// them, one at a time. Device changes are not taken; flash polls for the pad
// itself when it waits for it to come back.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "cli/CliIo.h"
#include "update/FrontEnd.h"

namespace korvex::cli {

// One progress line: bar (terminal only), percent, bytes, rate and time left.
struct ProgressSample {
    int percent = 0;
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;
    double seconds = 0;  // since the transfer started
};
std::string FormatProgressBar(const ProgressSample& sample);
std::string FormatProgressLine(const ProgressSample& sample);

// A text of the core without the line ends and spaces it is framed with.
std::string TrimText(const std::string& text);
class SharedTerminal;

class TerminalUi : public FrontEnd {
public:
    TerminalUi(const CliIo& io, bool assumeYes);

    // The bytes the progress shows.
    void SetPayloadBytes(std::uint64_t payloadBytes);
    // Read on the thread that calls SetProgress, the one that writes it.
    void SetBytesSource(std::function<std::uint32_t()> bytesDone);
    // One of several pads updated at once: progress, messages and the
    // confirmation go through `shared`, where this pad owns line `line`.
    void ShareTerminal(SharedTerminal& shared, std::size_t line);
    // The confirmation is asked only while the update runs; before and after
    // it (the version query, the check of a pad that came back) a box is left
    // to the command, which reports the controller's outcome in its own words.
    void SetUpdateRunning(bool running);

    // FrontEnd: each part of the state is shown when it changes.
    void Render(const ViewState& state) override;
    // The version confirmation is asked; a notice the command reads from the
    // controller's outcome instead and says in its own words.
    UserAnswer Answer(const MessageRequest& request) override;
    // None: the command hands the package it read to the controller, and no
    // run asks for a file.
    std::optional<std::string> Answer(const FileRequest& request) override;
    bool Wake() override { return false; }

    // The last title that carried the pad's version, else the plain title.
    std::string LastTitle() const;
    std::optional<bool> ButtonEnabled() const;
    // Prints a message on the error stream as one line (LineText), ending a
    // progress bar first.
    void Say(const std::string& text);
    // The user interrupted the program: a pending or later confirmation is
    // answered Cancel. Safe from any thread, not from a signal handler.
    void Interrupt();

private:
    void SetProgress(int percent);
    void SetTitle(const std::string& title);
    void EnableUpdateButton(bool enable);
    void EndBarLocked();
    void SayLocked(const std::string& text);

    const CliIo m_Io;
    const bool m_AssumeYes;
    mutable std::mutex m_Mutex;
    std::uint64_t m_PayloadBytes = 0;
    std::function<std::uint32_t()> m_BytesDone;
    bool m_UpdateRunning = false;
    // The run's last box has come, or its question was declined: the bar is done.
    bool m_RunEnded = false;
    std::string m_Title;
    std::optional<bool> m_ButtonEnabled;
    // What was rendered last; touched by the rendering thread only.
    std::optional<ViewState> m_Rendered;
    std::atomic<bool> m_Interrupted{false};
    SharedTerminal* m_Shared = nullptr;
    std::size_t m_SharedLine = 0;
    // Progress drawing.
    std::optional<std::chrono::steady_clock::time_point> m_TransferStart;
    int m_LastPercent = -1;
    std::chrono::steady_clock::time_point m_LastDraw;
    bool m_BarOpen = false;
};

}  // namespace korvex::cli
