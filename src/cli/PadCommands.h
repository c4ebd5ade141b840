#pragma once

// What the files of the pad commands (list, info, flash) share. Kept beside
// their sources rather than in include/cli/: nothing outside them uses it.

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "boot/DeviceInfo.h"
#include "cli/CliIo.h"
#include "cli/Commands.h"
#include "cli/TerminalUi.h"
#include "update/UpdateController.h"

namespace korvex::cli {

using Clock = std::chrono::steady_clock;

// What the hidapi backend adds to a permission error.
inline constexpr const char* kUdevHintMarker = "install the udev rules";
inline constexpr const char* kUdevFix =
    "to open the pad without root, install the udev rules: sudo install -m 0644 "
    "packaging/70-korvex-update.rules /usr/lib/udev/rules.d/ && sudo udevadm control "
    "--reload-rules && sudo udevadm trigger --subsystem-match=hidraw (see README)";

// Ctrl-C and SIGTERM noted, not fatal, while a flash runs: the run is stopped
// as the window's stop does, so that no worker is left writing to the pad. No
// SA_RESTART, so that a blocking read of the answer returns.
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // The signal that interrupted flash, 0 while none has.
    int Signal() const;

private:
#if defined(_WIN32)
    void (*m_OldInt)(int) = SIG_DFL;
    void (*m_OldTerm)(int) = SIG_DFL;
#else
    struct sigaction m_OldInt {};
    struct sigaction m_OldTerm {};
#endif
};

// Where one pad's flash says what happens: the program's complaint line, with
// the pad's path in front when several pads are updated at once.
using Say = std::function<void(const std::string&)>;

// The shell's convention: 128 + the signal's number.
int InterruptedExit(const Say& say, int signal, const std::string& what);

// Why this process may open no more files (the limit on open files, ulimit
// -n), or empty when it may: a listing at that limit finds nothing.
std::string OpenFilesExhausted();

// "version 2.00 beta3", "no version", "version unknown".
std::string PadVersionText(std::uint32_t versionWord);

// "boot" or "application", as a row of SUPPORTED_DEVICES says.
const char* ModeOf(int row);

// Why no pad was found: the supported interfaces that could not be opened.
// Returns kExitNoPad; `outcome`, when given, gets what was said as the outcome
// of a flash that found no pad.
int ReportNoPad(const std::vector<SupportedInterface>& interfaces, const std::string& pathFilter,
                const CliIo& io, std::optional<UpdateOutcome>* outcome = nullptr);

// An outcome the command line found itself, before or after the core's run:
// `words` is what the terminal says of it, in the command line's own words.
UpdateOutcome CommandOutcome(OutcomeKind kind, OutcomeStep step, const std::string& words);

// Finds the pad (restricted to --path) and queries its version, as the window
// does when it opens. False when no pad was found.
bool StartController(UpdateController& controller, const std::string& pathFilter);

// Another program held the pad found when the start asked it (its query, or
// the mode switch of a pad that takes only that): the refusal, which sent
// nothing; none when the pad was ours to ask.
std::optional<UpdateOutcome> HeldElsewhere(const UpdateController& controller);

// The pad found as JSON members, the same four keys as info's first lines.
std::string PadJsonMembers(UpdateController& controller);

// A version word with its text, or null while the pad has not told it.
std::string VersionJson(std::uint32_t versionWord);

// The information record as a JSON object.
std::string RecordJson(const GAMEAPD_INFO_T& info);

// What the check of the pad that comes back after the update found.
enum class ComeBack { NotChecked, Back, OtherVersion, NotBack };

// What flash did, for --json; filled in as the steps get that far. The
// document says what the terminal said, from these and never from the exit
// status.
struct FlashReport {
    std::string pad = "null";
    std::string packageFile;
    std::uint32_t packageVersion = kVersionUnknown;
    std::uint32_t versionBefore = kVersionUnknown;
    std::uint32_t versionAfter = kVersionUnknown;
    std::string pathAfter;
    // No supported pad was found (at the path asked for).
    bool noPad = false;
    // The run was done: the pad took every image and was told the update is over.
    bool updateDone = false;
    ComeBack comeBack = ComeBack::NotChecked;
    // Why the pad's interface could not be opened; empty when it was.
    std::string openError;
    // What ended the flash: the run's outcome, or that of the step before or
    // after it (the query, the package check, the stop, the come-back check).
    std::optional<UpdateOutcome> result;
    // The finished JSON object, for flash --all's array.
    std::string document;

    // "upgraded", "written", "no-pad", ...: the documented outcome.
    const char* Outcome() const;
    std::string Json(int status, double seconds) const;
};

// What every pad of one flash shares: the package, checked once, and how the
// run ends.
struct FlashPlan {
    std::string packagePath;  // absolute
    std::string packageName;  // as the user gave it
    // Read once, before any pad is touched: every pad is checked against,
    // written from and compared with this copy.
    PackagePtr package;
    bool assumeYes = false;
    bool noVerify = false;
    std::chrono::milliseconds waitBack{10000};
    Clock::time_point started;
};

// Which interfaces present after an update may be the pad it wrote, by one rule
// for every backend: those attached where ours was and, where the attachment
// cannot tell two pads apart (a backend that tells none, emulated pads without
// a NAME), not at a path that another pad held when the update began.
class ComeBackPlace {
public:
    ComeBackPlace() = default;
    // `atStart`: the interfaces present when the update began.
    ComeBackPlace(const std::vector<SupportedInterface>& atStart, const std::string& ourPath);

    bool MayBeOurs(const SupportedInterface& entry) const;

private:
    std::string m_Attachment;
    std::set<std::string> m_OtherPadsPaths;
};

// Paths that pads have taken for their own on the way back, so that where a
// backend cannot tell attachments two pads never take the same one.
class ClaimedPaths {
public:
    // True when `path` is free or already `pad`'s; it is `pad`'s from then on.
    bool Claim(const std::string& path, std::size_t pad);

private:
    std::mutex m_Mutex;
    std::map<std::string, std::size_t> m_Owners;
};

// One pad's flash after the package check: find the pad and ask for its
// version, check the package against its mode, run the update and wait for the
// pad to come back. `flash` drives one; `flash --all` one per pad, each on a
// thread of its own.
class PadFlash {
public:
    PadFlash(const FlashPlan& plan, const CliIo& io, const InterruptWatch& interrupt, Say say,
             FlashReport& report);

    TerminalUi& Ui() { return m_Ui; }
    UpdateController& Controller() { return m_Controller; }
    const std::string& PadPath() const { return m_PadPath; }

    // Finds the pad, restricted to `pathFilter`, and queries its version, as
    // the window does when it opens. False when no pad was found.
    bool Find(const std::string& pathFilter);

    // What the pad's protocol would send from the package, before anything is
    // asked; a status when the flash ends here.
    std::optional<int> Check();

    // The version confirmation that the update will show for this pad; empty
    // for a pad that only takes the switch to boot mode, whose update asks nothing.
    std::string Confirmation();

    // How the pad found is recognised when it comes back: by ComeBackPlace
    // from the interfaces present as the update begins and, with `claims`, at
    // a path no other pad has taken.
    void SetComeBack(const std::vector<SupportedInterface>& atStart, ClaimedPaths* claims = nullptr,
                     std::size_t index = 0);

    // The byte count the progress shows, the version to come back with, and
    // the line that says what is updated with what.
    void Announce();

    // The update on the controller's worker, then the check of the pad that
    // comes back.
    int Update();

private:
    // The pad restarts into its new firmware, possibly under other IDs and
    // another path, at the place ComeBackPlace tells. An application-mode pad
    // may stay, and a pad may be back at its path before the tool saw it gone:
    // its answer decides, and while it still answers the version it had, it is
    // asked again until the wait's bound.
    int CheckComeBack();
    // The come-back check ended the flash: `found` as --json reports it, the
    // flash's outcome of `kind` in the words the terminal says.
    int EndComeBack(ComeBack found, OutcomeKind kind, const std::string& words, int status);
    // A stop before the update started, at `step`: said, reported, and the
    // exit status of the signal.
    int StoppedBeforeTheUpdate(OutcomeStep step);

    const FlashPlan& m_Plan;
    const InterruptWatch& m_Interrupt;
    const Say m_Say;
    FlashReport& m_Report;
    TerminalUi m_Ui;
    FrontEndLink m_Link{m_Ui};
    UpdateController m_Controller;
    std::string m_PadPath;
    // The protocol of the pad found.
    const PadProtocolOps* m_Protocol = &ProtocolOps(PadProtocol::NoPad);
    std::string m_Confirmation;
    PackageCheck m_Fit;
    std::uint32_t m_ExpectedVersion = kVersionUnknown;
    const char* m_ExpectedWhose = "the package's";
    ComeBackPlace m_Place;
    ClaimedPaths* m_Claims = nullptr;
    std::size_t m_Index = 0;
};

// `flash` on one pad, restricted to `pathFilter`.
int FlashOne(const FlashPlan& plan, const std::string& pathFilter, const CliIo& io,
             FlashReport& report);
// `flash --all`: every pad at once; `reports` gets one report per pad.
int FlashAll(const FlashPlan& plan, const CliIo& io, std::vector<FlashReport>& reports);

}  // namespace korvex::cli
