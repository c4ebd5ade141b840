// The application-mode update: the pad leads, asking for the firmware one block
// at a time; the tool answers each request from the package's first image.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>

#include "appmode/AppFrames.h"
#include "appmode/AppSession.h"
#include "boot/BootPacket.h"
#include "support/ByteOrder.h"
#include "support/Clock.h"
#include "support/LangStrings.h"
#include "support/Trace.h"
#include "support/VersionText.h"
#include "update/Flows.h"

namespace {

// At 200 ms a read, about two seconds: a pad that stays silent must not keep the
// window from appearing.
constexpr int kVersionQueryCycles = 10;
constexpr std::uint32_t kVersionNeedsInstructions = 0xFFFFFFFF;
constexpr auto kModeSwitchPeriod = std::chrono::milliseconds(100);
// The pad leads the transfer and the tool polls for as long as it waits: a pad
// that lost one answer or request would hold the run for ever. Time the user
// spends in the file dialog or the confirmation does not count.
constexpr std::uint32_t kPadSilenceLimitMs = 10000;

// Reads that fail (errors, not time-outs) this many times in a row end the
// run: a channel that fails every read would otherwise keep the poll loop
// spinning, and the pad would be blamed for a silence that is the tool's.
constexpr unsigned kFailedReadsInARow = 5;
constexpr std::uint32_t kFailedReadPauseMs = 20;

// A pad that cannot take the image answers the end command with its failure
// frame, at once; one that took it restarts, or stays silent. The reads after
// the end that look for that answer: at the run's 10 ms a read, about 200 ms.
// Counted in reads, which are not scaled, so that a test's faster pauses do
// not cut the pad's time to answer.
constexpr unsigned kEndAnswerReads = 20;

// The step an application-mode run is at, by the furthest it came.
OutcomeStep AppStep(AppPhase phase) {
    switch (phase) {
        case AppPhase::Idle:
        case AppPhase::AwaitingStart:
        case AppPhase::Choosing:
        case AppPhase::Announced:
            return OutcomeStep::Start;
        case AppPhase::Sending:
            return OutcomeStep::Transfer;
        case AppPhase::AllSent:
        case AppPhase::Ended:
        case AppPhase::Over:
            return OutcomeStep::End;
    }
    return OutcomeStep::Start;
}

}  // namespace

UpdateOutcome AppModeRun::TransferOutcome(OutcomeKind kind, std::optional<ReasonSlot> cause) const {
    UpdateOutcome outcome = MakeOutcome(kind, AppStep(m_Session.Reached()), cause);
    outcome.file = m_Flow.packagePath;
    outcome.numbers.bytesDone = m_Session.BytesSent();
    // Before this run's choice the image to send is not known; the pad's
    // desLen is then 0 or an earlier run's.
    if (m_Session.Reached() >= AppPhase::Announced)
        outcome.numbers.bytesTotal = m_Session.ImageLength();
    else if (m_Chosen)
        outcome.numbers.bytesTotal = m_Pad.UpdateState.desLen;
    return outcome;
}

// A frame the run could not write: it is not counted as sent, and the run ends
// with what the pad was sent.
void AppModeRun::ReportNotWritten(const Result& written) {
    TRACE_DLG("%s\n", written.Reason().c_str());
    UpdateOutcome failed = TransferOutcome(
        written.Kind() == ResultKind::PadGone ? OutcomeKind::PadGone : OutcomeKind::Failed,
        REASON_FRAME_NOT_WRITTEN);
    failed.detail = written.Reason();
    ReportTransferFailure(std::move(failed));
}

// One read and its reaction: a frame is dispatched, anything else is followed by
// a poll. Returns how the read went.
Result AppModeRun::RunReadCycle() {
    const Result read = ReadAppFrame(m_Pad.Hid, m_Pad.RecvBuffer);
    if (read) {
        DebugOutput(" %d Bytes received from sender\n", m_Pad.RecvBuffer[0]);
        DispatchAppFrame();
        return read;
    }
    DebugOutput("%s\n", read.Reason().c_str());
    // Nobody is left to hear a poll on a channel whose pad has gone.
    if (read.Kind() != ResultKind::PadGone) SendAppCommand(m_Pad.Hid, APP_FRAME_POLL, 0);
    return read;
}

void AppModeRun::StopTransfer() {
    if (m_Session.Phase() != AppPhase::Ended) m_Session.End();
    m_Flow.modeSwitchTimer.Stop();
    m_Pad.UpdateIdle = UpdateRun::Idle;
}

void AppModeRun::ReportTransferFailure(UpdateOutcome outcome) {
    StopTransfer();
    const std::string reason = OutcomeReason(outcome);
    TRACE_DLG("update failed: %s\n", reason.c_str());
    if (!m_End) m_End = std::move(outcome);
    m_Link.ShowMessage(LoadLangString(TXT_UPDATE_FAILED) + "\n" + reason + "\n",
                       LoadLangString(TXT_TITLE), MessageKind::Notice);
    if (m_Pad.Hid.m_bDetected) m_Link.EnableUpdateButton(true);
}

// A pad that only takes the mode switch is sent it again every period until
// it has taken it; any other pad is left alone.
void AppModeRun::StartModeSwitchTimer() {
    m_Flow.modeSwitchTimer.Start(
        kModeSwitchPeriod, [&link = m_Link, &hid = m_Pad.Hid, &timer = m_Flow.modeSwitchTimer] {
            link.Post([&hid, &timer] {
                TRACE_DLG("nIDEvent=%d\n", 1);
                if (timer.Running() && SendModeSwitch(hid)) timer.Stop();
            });
        });
}

UpdateOutcome AppModeRun::QueryVersion() {
    SendFirmwarePacket(m_Pad.Hid, APP_CMD_VERSION, nullptr, 0);
    for (int cycle = 0;
         cycle < kVersionQueryCycles && m_Pad.devVersion == kVersionUnknown && !m_Flow.queryStop;
         ++cycle) {
        if (RunReadCycle().Kind() == ResultKind::PadGone)
            return MakeOutcome(OutcomeKind::PadGone, OutcomeStep::Query, REASON_NO_VERSION);
    }
    if (m_Pad.devVersion != kVersionUnknown)
        return MakeOutcome(OutcomeKind::Answered, OutcomeStep::Query);
    if (m_Flow.queryStop) return MakeOutcome(OutcomeKind::Stopped, OutcomeStep::Query);
    return MakeOutcome(OutcomeKind::Failed, OutcomeStep::Query, REASON_NO_VERSION);
}

UpdateOutcome AppModeRun::Run() {
    m_End.reset();
    m_EndSent = false;
    if (m_Flow.StopRequested()) return TransferOutcome(OutcomeKind::Stopped, REASON_STOPPED);
    if (const Result started = m_Session.Start(); !started) {
        DebugOutput("send() failed with error code %d\n", errno);
        UpdateOutcome failed = TransferOutcome(
            started.Kind() == ResultKind::PadGone ? OutcomeKind::PadGone : OutcomeKind::Failed,
            REASON_NOT_WRITTEN);
        failed.detail = "the start request";
        return failed;
    }
    DebugOutput("send() is OK!\n");
    DebugOutput("Bytes Sent: %d\n", 1);
    // Restarted only by progress: a frame the run sent. A pad that keeps
    // sending frames that ask for nothing the run can send does not hold it.
    PauseDeadline stalled(kPadSilenceLimitMs);
    unsigned progressSeen = m_Progress;
    bool framesSinceProgress = false;
    unsigned failedReads = 0;
    do {
        const Result read = RunReadCycle();
        if (read.Kind() == ResultKind::PadGone) {
            // A stop asked for meanwhile needs no failure message.
            if (m_Pad.UpdateIdle == UpdateRun::Running)
                ReportTransferFailure(TransferOutcome(OutcomeKind::PadGone, REASON_PAD_GONE));
            break;
        }
        if (m_Progress != progressSeen) {
            // After the frame's dispatch, which may have waited on the user.
            progressSeen = m_Progress;
            framesSinceProgress = false;
            stalled.Restart();
        } else if (read) {
            framesSinceProgress = true;
        }
        failedReads = read.Kind() == ResultKind::ReadFailed ? failedReads + 1 : 0;
        if (m_Pad.UpdateIdle != UpdateRun::Running) break;
        if (failedReads >= kFailedReadsInARow) {
            TRACE_DLG("%u reads in a row failed\n", failedReads);
            ReportTransferFailure(TransferOutcome(OutcomeKind::Failed, REASON_READ_FAILED));
            break;
        }
        if (stalled.Passed()) {
            TRACE_DLG("no progress for %u ms\n", kPadSilenceLimitMs);
            UpdateOutcome silent = TransferOutcome(
                OutcomeKind::Failed, framesSinceProgress ? REASON_NO_PROGRESS : REASON_PAD_SILENT);
            silent.numbers.milliseconds = kPadSilenceLimitMs;
            ReportTransferFailure(std::move(silent));
            break;
        }
        // A failed read returns at once; the next one waits a moment.
        if (failedReads > 0) PauseMs(kFailedReadPauseMs);
    } while (m_Pad.UpdateIdle == UpdateRun::Running && !m_EndSent);
    if (m_EndSent && !m_End) AfterTheEnd();
    DebugOutput("Exit Usb_UpdateThread\n");
    // No frame decided the run: the user's stop, or the front end's, ended it.
    return m_End.value_or(TransferOutcome(OutcomeKind::Stopped, REASON_STOPPED));
}

// The end command went out: the run is over unless the pad answers it with its
// failure frame. A pad that leaves, a read that fails, a stop or the reads'
// bound all say the pad took it, as it restarts into the image. Nothing is
// sent after the end, a poll included: the pad's answer needs none.
void AppModeRun::AfterTheEnd() {
    for (unsigned reads = 0;
         reads < kEndAnswerReads && m_Pad.UpdateIdle == UpdateRun::Running && !m_End; ++reads) {
        const Result read = ReadAppFrame(m_Pad.Hid, m_Pad.RecvBuffer);
        if (read)
            DispatchAppFrame();
        else if (read.Kind() != ResultKind::TimedOut)
            break;
    }
    if (m_End) return;
    m_End = TransferOutcome(OutcomeKind::Upgraded);
    m_Flow.modeSwitchTimer.Stop();
    m_Pad.UpdateIdle = UpdateRun::Idle;
    m_Link.ShowMessage(FormatText("\n %s \n", LoadLangString(TXT_UPGRADED).c_str()),
                       LoadLangString(TXT_TITLE), MessageKind::Notice);
    m_Link.ShowDoneText(true);
    m_Link.SetProgress(0);
}

void AppModeRun::DispatchAppFrame() {
    const AppDecision decision = m_Session.Take(m_Pad.RecvBuffer);
    switch (decision.call) {
        case AppCall::None:
            if (!decision.ignored.empty()) TRACE_DLG("%s\n", decision.ignored.c_str());
            return;
        case AppCall::Choose:
            ChooseAndAnnounce();
            return;
        case AppCall::NeedBootMode: {
            m_End = TransferOutcome(OutcomeKind::Refused, REASON_NEED_BOOT_MODE);
            StopTransfer();
            const std::string text = FormatText("%s\n", LoadLangString(TXT_NEED_BOOT_MODE).c_str());
            DebugOutput("%s", text.c_str());
            m_Link.ShowMessage(text, LoadLangString(TXT_TITLE), MessageKind::Notice);
            return;
        }
        case AppCall::SendBlock:
            SendFirmwareBlock(decision.offset, decision.length);
            return;
        case AppCall::SendEnd:
            SendEnd();
            return;
        case AppCall::EarlyData:
            // The pad asks for data of a transfer this run never began, most
            // likely one interrupted earlier. The end command would have it take
            // a partial image as whole, and a retried start request has no
            // answer that ends the transfer the pad is in: the run fails and the
            // pad is told nothing.
            ReportTransferFailure(TransferOutcome(OutcomeKind::Failed, REASON_EARLY_DATA));
            return;
        case AppCall::PadFailed: {
            UpdateOutcome failed = TransferOutcome(OutcomeKind::Failed, REASON_PAD_FAILED);
            if (m_EndSent) failed.detail = "it answered the end command with its failure frame";
            ReportTransferFailure(std::move(failed));
            return;
        }
        case AppCall::Version:
            TakeVersion(decision.version);
            return;
    }
}

// The run's one choice, on this run's start answer, and the description of
// the confirmed image to the pad.
void AppModeRun::ChooseAndAnnounce() {
    if (UpdateOutcome choice = ChooseFirmwarePackage(m_Flow); !choice.Succeeded()) {
        m_End = std::move(choice);
        StopTransfer();
        return;
    }
    m_Chosen = true;
    const UpdateStateRecord& image = m_Pad.UpdateState;
    if (const Result announced = m_Session.Announce(image.version, image.desAddress, image.desLen);
        !announced) {
        ReportNotWritten(announced);
        return;
    }
    ++m_Progress;
    DebugOutput("desVersion is %d\n", static_cast<int>(image.version));
}

// The pad's request for the block at `offset` of the image, from the package
// the user confirmed: the file is not read again.
void AppModeRun::SendFirmwareBlock(std::uint32_t offset, std::uint32_t wanted) {
    // No block goes to a pad after a stop, whichever thread read the request.
    if (m_Flow.StopRequested()) return;
    const bool first = offset == 0;
    const PackageImage& firstImage = m_Flow.package->Images().front();
    const std::span<const std::uint8_t> image = m_Flow.package->Payload(firstImage);
    const std::size_t count =
        std::min<std::size_t>(wanted, image.size() - std::min<std::size_t>(offset, image.size()));
    if (count < wanted) {
        // The check before the question found the image whole, so only a
        // package other than the confirmed one gets here: the pad must not be
        // sent a short image as if it were the whole one.
        UpdateOutcome cut = TransferOutcome(OutcomeKind::Failed, REASON_PACKAGE_SHORT);
        cut.numbers.image = 1;
        cut.numbers.offset = offset;
        cut.numbers.length = m_Pad.UpdateState.desLen;
        cut.numbers.readGot = static_cast<std::uint32_t>(count);
        cut.numbers.readWanted = wanted;
        cut.numbers.fileOffset =
            static_cast<std::uint32_t>(firstImage.offset + FirmwareImageHeader::kSize + offset);
        ReportTransferFailure(std::move(cut));
        return;
    }
    std::copy_n(image.begin() + offset, count, m_Pad.UpdateState.chunk.begin());
    if (const Result sent = m_Session.SendBlock(std::span(m_Pad.UpdateState.chunk.data(), count));
        !sent) {
        ReportNotWritten(sent);
        return;
    }
    ++m_Progress;
    m_Pad.UpdateState.bytesDone = m_Session.BytesSent();
    if (first) {
        DebugOutput("update file is 0x%x\n", m_Pad.UpdateState.desLen);
        StartModeSwitchTimer();
    } else {
        DebugOutput("\nSET_FIRMWARE_DATA read_pos %d offset 0x%x\n\n", static_cast<int>(count),
                    m_Session.BytesSent());
    }
    const std::uint32_t sentBytes = m_Session.BytesSent();
    const std::uint32_t total = m_Session.ImageLength();
    const bool finished = m_Session.Phase() == AppPhase::AllSent;
    // 64-bit product: a 32-bit one wraps for images above 42 MB.
    const std::uint64_t percent =
        total == 0 ? 100 : std::min<std::uint64_t>(std::uint64_t{sentBytes} * 100 / total, 100);
    // The first block moves no bar unless it ends the image.
    if (!first || finished) m_Link.SetProgress(static_cast<int>(percent));
    if (finished) {
        DebugOutput("update successful\n");
        m_Link.EnableUpdateButton(true);
    }
}

// The request after the last block: the pad has taken everything only once
// it has the end command, and has not refused it (AfterTheEnd).
void AppModeRun::SendEnd() {
    if (const Result ended = m_Session.SendEnd(); !ended) {
        ReportNotWritten(ended);
        return;
    }
    ++m_Progress;
    m_Flow.modeSwitchTimer.Stop();
    m_EndSent = true;
}

void AppModeRun::TakeVersion(std::uint32_t version) {
    m_Pad.devVersion = version;
    DebugOutput("cur_devVersion 0x%x\n", version);
    TRACE_DLG("cur_devVersion 0x%x\n", version);
    if (version == kVersionNeedsInstructions) {
        m_Link.ShowMessage(FormatText("%s", LoadLangString(TXT_INSTRUCTIONS).c_str()),
                           LoadLangString(TXT_TITLE), MessageKind::Notice);
        return;
    }
    const std::string title = LoadLangString(TXT_TITLE);
    m_Link.SetTitle(
        FormatText("%s(GamePad V%s)", title.c_str(), FormatVersionWord(version).c_str()), version);
    // versionShown stays as it is: at dialog start the plain title replaces
    // this one; after a device arrival it stays.
}
