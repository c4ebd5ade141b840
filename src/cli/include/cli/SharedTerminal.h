#pragma once

// The terminal that the pads of `flash --all` share: one progress line per pad,
// messages above them, and the version confirmation asked once per text for
// every pad it applies to. Each pad's TerminalUi hands its output here; every
// call may come from any pad's thread.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cli/CliIo.h"

namespace korvex::cli {

// "y" or "yes" in any case, spaces around it ignored.
bool IsYesAnswer(std::string answer);

class SharedTerminal {
public:
    SharedTerminal(const CliIo& io, bool assumeYes, std::vector<std::string> padPaths);

    // Pad `pad`'s progress: on a terminal its line of the block, redrawn in
    // place once the block is shown; otherwise a line of its own, prefixed with
    // the pad's path.
    void Progress(std::size_t pad, const std::string& text);
    const std::string& PadPath(std::size_t pad) const { return m_Paths.at(pad); }
    // "korvex-update-cli: text", above the block while it is shown. Paths and
    // texts are printed as LineText makes them, each on its line.
    void Say(const std::string& text);
    // The block of progress lines appears with Begin and stays, no longer
    // redrawn, after End.
    void Begin();
    void End();

    // The version confirmation `shown` for the pads named in `forPads`: asked
    // once per distinct text; every later call with that text gets the same
    // answer without a question. --yes answers it, and without a terminal to
    // ask on it is cancelled, each said once. `interrupted` ends a wait for the
    // user's answer as a Cancel.
    bool Confirm(const std::string& shown, const std::string& forPads,
                 const std::function<bool()>& interrupted);

private:
    void DrawLocked();
    void PrintAboveLocked(const std::string& line);

    const CliIo m_Io;
    const bool m_AssumeYes;
    const std::vector<std::string> m_Paths;
    std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
    bool m_Drawing = false;
    // Lines of the block on the screen, which the cursor stands below.
    std::size_t m_Drawn = 0;
    // Answers by question text; one question on the terminal at a time.
    std::map<std::string, bool> m_Answers;
    bool m_Asking = false;
    std::condition_variable m_Answered;
};

}  // namespace korvex::cli
