/*
 * Lets the workers of several pads share one terminal: a block with one line per pad is redrawn in
 * place, messages are printed above it, and a confirmation text is asked once for all pads that
 * show it. One mutex guards the lines, the answers and the drawing state, and the methods ending
 * in Locked expect it to be held. Begin turns drawing on and End leaves the last block standing.
 * Between draws the cursor rests just below the block, and m_Drawn tells how many lines to go up.
 */
#include "cli/SharedTerminal.h"

#if !defined(_WIN32)
#include <poll.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "cli/Commands.h"

namespace korvex::cli {

namespace {
constexpr int kInterruptCheckMs = 100;

// For " yes\n" first is 1 and the last kept character is at 3, so three characters are taken.
std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}
}  // namespace

// The line from fgets still carries its newline, hence the trim. Just pressing Enter gives an
// empty text, which is a no.
bool IsYesAnswer(std::string answer) {
    answer = Trimmed(answer);
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return answer == "y" || answer == "yes";
}

SharedTerminal::SharedTerminal(const CliIo& io, bool assumeYes, std::vector<std::string> padPaths)
    : m_Io(io), m_AssumeYes(assumeYes), m_Paths(std::move(padPaths)) {
    // m_Lines runs parallel to m_Paths, so one pad index serves both.
    for (const std::string& path : m_Paths) m_Lines.push_back(LineText(path) + "  waiting");
}

void SharedTerminal::Progress(std::size_t pad, const std::string& text) {
    std::lock_guard lock(m_Mutex);
    if (pad >= m_Lines.size()) return;
    if (!m_Io.errIsTerminal) {
        std::fprintf(m_Io.err, "%s: %s\n", LineText(m_Paths[pad]).c_str(), LineText(text).c_str());
        std::fflush(m_Io.err);
        return;
    }
    // Stored even while nothing is drawn, so the next draw shows the latest state.
    m_Lines[pad] = LineText(m_Paths[pad]) + "  " + LineText(text);
    if (m_Drawing) DrawLocked();
}

void SharedTerminal::Say(const std::string& text) {
    std::lock_guard lock(m_Mutex);
    PrintAboveLocked(std::string(kProgram) + ": " + LineText(text));
}

void SharedTerminal::Begin() {
    std::lock_guard lock(m_Mutex);
    if (!m_Io.errIsTerminal) return;
    m_Drawing = true;
    DrawLocked();
}

void SharedTerminal::End() {
    std::lock_guard lock(m_Mutex);
    if (m_Drawing) DrawLocked();
    m_Drawing = false;
    // Later messages then go below the finished block instead of over it.
    m_Drawn = 0;
}

bool SharedTerminal::Confirm(const std::string& shown, const std::string& forPads,
                             const std::function<bool()>& interrupted) {
    std::unique_lock lock(m_Mutex);
    // Waits while another question is open, unless this text has its answer already. If three pads
    // show the same text, the first asks and the other two return its answer.
    m_Answered.wait(lock, [&] { return m_Answers.contains(shown) || !m_Asking; });
    if (const auto known = m_Answers.find(shown); known != m_Answers.end()) return known->second;

    // The pads' paths as one line; the text is the core's, of one or two lines.
    const std::string question = LineText(forPads) + ": " + LinesText(shown);
    if (m_AssumeYes || !m_Io.inIsTerminal) {
        PrintAboveLocked(question + (m_AssumeYes ? " (--yes)" : ""));
        if (!m_AssumeYes)
            PrintAboveLocked(std::string(kProgram) +
                             ": no terminal to confirm on: cancelled (confirm with --yes)");
        m_Answers[shown] = m_AssumeYes;
        m_Answered.notify_all();
        return m_AssumeYes;
    }

    // The question is the last line on the screen while it waits: the block
    // is not redrawn under it, and is drawn afresh below the answer.
    m_Asking = true;
    const bool drawing = m_Drawing;
    m_Drawing = false;
    // At 0, a message during the question is printed without moving the cursor up.
    m_Drawn = 0;
    std::fprintf(m_Io.err, "%s [y/N] ", question.c_str());
    std::fflush(m_Io.err);
    // Other workers can report progress while the user thinks; m_Asking keeps them from asking a
    // second question.
    lock.unlock();
#if !defined(_WIN32)
    pollfd input{::fileno(m_Io.in), POLLIN, 0};
    // Only a timeout, which returns 0, keeps the loop going; input, end of input or an error
    // leaves it.
    while (!interrupted() && ::poll(&input, 1, kInterruptCheckMs) == 0) {
    }
#endif
    char line[256] = {};
    // Checked again because fgets would block after an interrupt. End of input counts as
    // unanswered, thus as no.
    const bool answered = !interrupted() && std::fgets(line, sizeof line, m_Io.in) != nullptr;
    lock.lock();
    if (!answered) std::fputc('\n', m_Io.err);
    const bool yes = answered && IsYesAnswer(line);
    m_Answers[shown] = yes;
    m_Asking = false;
    m_Drawing = drawing;
    if (m_Drawing) DrawLocked();
    m_Answered.notify_all();
    return yes;
}

// With three lines drawn it moves up three, and \x1b[K wipes what a longer old line left behind.
void SharedTerminal::DrawLocked() {
    // Up to the block's first line, then every line over what stood there.
    if (m_Drawn > 0) std::fprintf(m_Io.err, "\x1b[%zuA", m_Drawn);
    for (const std::string& line : m_Lines) std::fprintf(m_Io.err, "\r%s\x1b[K\n", line.c_str());
    m_Drawn = m_Lines.size();
    std::fflush(m_Io.err);
}

void SharedTerminal::PrintAboveLocked(const std::string& line) {
    if (m_Drawn == 0) {
        std::fprintf(m_Io.err, "%s\n", line.c_str());
        std::fflush(m_Io.err);
        return;
    }
    // Over the block's first line; the block follows one line lower.
    std::fprintf(m_Io.err, "\x1b[%zuA\r%s\x1b[K\n", m_Drawn, line.c_str());
    // The cursor is now on the block's second line; at 0 the redraw starts there instead of going
    // up over the message.
    m_Drawn = 0;
    DrawLocked();
}

}  // namespace korvex::cli
