// After the update: which pad that is present is the one written, and whether
// it came back with the version it should have.

#include <algorithm>
#include <chrono>
#include <thread>

#include "PadCommands.h"
#include "support/LangStrings.h"
#include "support/Trace.h"
#include "support/VersionText.h"

namespace korvex::cli {

namespace {

// The deadline is tested just before this pause, so a wait can run over by about one pause and one
// look.
constexpr auto kBackPollInterval = std::chrono::milliseconds(100);

// What ended the flash after the run: the run's step and numbers stay, its
// kind and reason are the check's. A pad that is back as it should be leaves
// the run's outcome as it was: the flash did what it was for.
UpdateOutcome AfterTheRun(const std::optional<UpdateOutcome>& run, OutcomeKind kind,
                          const std::string& words) {
    // Without an outcome from the run, a default one takes the kind and words.
    UpdateOutcome ended = run.value_or(UpdateOutcome{});
    ended.kind = kind;
    if (kind == OutcomeKind::Upgraded) return ended;
    // The run's cause goes, or it would stand beside a detail it did not produce.
    ended.cause.reset();
    ended.detail = words;
    return ended;
}

}  // namespace

// Decides, from the interfaces listed before the flash, how to recognise our pad later: by its
// attachment where no foreign pad shares it, otherwise also by ruling out the paths that other
// pads held. If ourPath is not in the list, the attachment stays empty and every other listed path
// is ruled out.
ComeBackPlace::ComeBackPlace(const std::vector<SupportedInterface>& atStart,
                             const std::string& ourPath) {
    const auto ours =
        std::find_if(atStart.begin(), atStart.end(),
                     [&](const SupportedInterface& entry) { return entry.info.path == ourPath; });
    if (ours != atStart.end()) m_Attachment = ours->attachment;
    // A real pad's other interfaces share its place and its IDs: still ours.
    const auto oursToo = [&](const SupportedInterface& entry) {
        // The end() test must come first, since the later terms dereference ours.
        return ours != atStart.end() && !m_Attachment.empty() && entry.attachment == m_Attachment &&
               entry.info.vendorId == ours->info.vendorId &&
               entry.info.productId == ours->info.productId;
    };
    const bool placeTellsApart =
        !m_Attachment.empty() &&
        std::none_of(atStart.begin(), atStart.end(), [&](const SupportedInterface& entry) {
            return entry.attachment == m_Attachment && entry.info.path != ourPath &&
                   !oursToo(entry);
        });
    // No path is ruled out here: the attachment alone decides, so our pad is still accepted under
    // a path that another pad held at the start.
    if (placeTellsApart) return;
    for (const SupportedInterface& entry : atStart)
        if (entry.info.path != ourPath && !oursToo(entry)) m_OtherPadsPaths.insert(entry.info.path);
}

// With no attachment known, any path not held by another pad at the start qualifies, including a
// new one.
bool ComeBackPlace::MayBeOurs(const SupportedInterface& entry) const {
    return (m_Attachment.empty() || entry.attachment == m_Attachment) &&
           !m_OtherPadsPaths.contains(entry.info.path);
}

// The first pad to ask owns a path for good, and asking again succeeds, which repeated looks rely
// on. If pad 0 claims a path, pad 1 gets false for it, and pad 0 still gets true on its next look.
bool ClaimedPaths::Claim(const std::string& path, std::size_t pad) {
    std::lock_guard lock(m_Mutex);
    return m_Owners.try_emplace(path, pad).first->second == pad;
}

// Hands the status back unchanged, so that a caller can record, say and return in one statement.
// For Upgraded the words are only said; the result keeps the run's own detail.
int PadFlash::EndComeBack(ComeBack found, OutcomeKind kind, const std::string& words, int status) {
    m_Report.comeBack = found;
    m_Report.result = AfterTheRun(m_Report.result, kind, words);
    m_Say(words);
    return status;
}

// Looks again and again until a version settles the matter, a signal arrives or the time is up.
// After the deadline the most telling finding wins: a version that was read, then a reason for not
// opening, then plain absence.
int PadFlash::CheckComeBack() {
    const std::chrono::milliseconds waitBack = m_Plan.waitBack;
    m_Say(FormatText("waiting for the pad to come back (%.0f s at most)",
                     std::chrono::duration<double>(waitBack).count()));
    const auto deadline = Clock::now() + waitBack;
    // Turns true once a look finds no interface that may be ours. From then on the old version
    // counts as an answer, not as a restart still to come.
    bool left = false;
    // Why the pad at our place could not be opened, the last time it was
    // looked for: a pad that is back but cannot be asked has not failed to
    // come back.
    std::string unopened;
    for (;;) {
        if (m_Interrupt.Signal() != 0) {
            const char* words = "the update was done; the pad's version was not checked";
            m_Report.result = AfterTheRun(m_Report.result, OutcomeKind::Stopped, words);
            return InterruptedExit(m_Say, m_Interrupt.Signal(), words);
        }
        std::string candidate;
        bool present = false;
        unopened.clear();
        for (const SupportedInterface& entry : m_Controller.ListSupportedInterfaces()) {
            if (!m_Place.MayBeOurs(entry)) continue;
            present = true;
            if (!entry.openable && unopened.empty())
                unopened = entry.info.path + ": " + entry.openError;
            // Claim() stands last because it reserves the path: tested earlier, it would take
            // further paths that another pad's thread may need.
            if (entry.openable && candidate.empty() &&
                (m_Claims == nullptr || m_Claims->Claim(entry.info.path, m_Index)))
                candidate = entry.info.path;
        }
        left = left || !present;
        if (!candidate.empty()) {
            m_Controller.SetPathFilter(candidate);
            if (m_Controller.DetectPad()) {
                if (const UpdateOutcome query = m_Controller.QueryPad();
                    query.cause == REASON_NOT_OPENED)
                    unopened = candidate + ": " + query.detail;
                const std::uint32_t version = m_Controller.Pad().devVersion;
                // Kept even when the loop goes on, for the message after the deadline.
                if (version != kVersionUnknown) {
                    m_Report.versionAfter = version;
                    m_Report.pathAfter = candidate;
                }
                if (version == m_ExpectedVersion)
                    return EndComeBack(ComeBack::Back, OutcomeKind::Upgraded,
                                       "the pad is back at " + candidate + " with version " +
                                           VersionWithBeta(version),
                                       kExitOk);
                // The old version at the same path, from a pad never seen to leave, may just mean
                // that the restart is still ahead. With 1 before and 2 expected, reading 1 here
                // keeps waiting, reading 3 ends at once, and reading 1 after an absence ends as
                // OtherVersion.
                const bool notRestartedYet =
                    !left && candidate == m_PadPath && version == m_Report.versionBefore;
                if (version != kVersionUnknown && !notRestartedYet)
                    return EndComeBack(
                        ComeBack::OtherVersion, OutcomeKind::Failed,
                        FormatText("the pad came back at %s with %s (0x%08x), not %s %s (0x%08x)",
                                   candidate.c_str(), PadVersionText(version).c_str(), version,
                                   m_ExpectedWhose, VersionWithBeta(m_ExpectedVersion).c_str(),
                                   m_ExpectedVersion),
                        kExitNotBack);
            }
        }
        // Tested after the look, so a wait of 0 still looks once.
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(kBackPollInterval);
    }
    if (m_Report.versionAfter != kVersionUnknown)
        return EndComeBack(
            ComeBack::OtherVersion, OutcomeKind::Failed,
            FormatText("the pad at %s still reports %s (0x%08x) after %.0f s, not the "
                       "package's %s (0x%08x)",
                       m_Report.pathAfter.c_str(), PadVersionText(m_Report.versionAfter).c_str(),
                       m_Report.versionAfter, std::chrono::duration<double>(waitBack).count(),
                       VersionWithBeta(m_ExpectedVersion).c_str(), m_ExpectedVersion),
            kExitNotBack);
    // A reason tied to this pad takes precedence; the process-wide limit is named only when there
    // is none.
    if (const std::string exhausted = OpenFilesExhausted(); unopened.empty() && !exhausted.empty())
        unopened = "this process may open no more files (" + exhausted + "; ulimit -n)";
    // The exit status is the same as for a pad that is gone; only the report and the words tell
    // the two apart.
    if (!unopened.empty())
        return EndComeBack(
            ComeBack::NotChecked, OutcomeKind::Failed,
            "the update was written, but the pad's version could not be checked: " + unopened,
            kExitNotBack);
    return EndComeBack(ComeBack::NotBack, OutcomeKind::PadGone,
                       FormatText("the pad did not come back with its version within %.0f s",
                                  std::chrono::duration<double>(waitBack).count()),
                       kExitNotBack);
}

}  // namespace korvex::cli
