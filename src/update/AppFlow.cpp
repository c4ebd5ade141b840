// The application-mode update: the pad leads, asking for the firmware one block
// at a time; the tool answers each request from the package's first image.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>

#include "appmode/AppFrames.h"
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

bool PadGone(const CHid& hid, std::uint32_t readResult) {
    return readResult == READ_DEVICE_GONE || hid.ChannelDisconnected();
}

// The step an application-mode run is at, by what it has sent.
OutcomeStep AppStep(AppTransferPhase phase) {
    switch (phase) {
        case AppTransferPhase::Idle:
        case AppTransferPhase::Confirmed:
            return OutcomeStep::Start;
        case AppTransferPhase::Sending:
            return OutcomeStep::Transfer;
        case AppTransferPhase::AllSent:
            return OutcomeStep::End;
    }
    return OutcomeStep::Start;
}

}  // namespace

UpdateOutcome AppModeRun::TransferOutcome(OutcomeKind kind, std::optional<ReasonSlot> cause) const {
    UpdateOutcome outcome = MakeOutcome(kind, AppStep(m_Pad.AppTransferState.load()), cause);
    outcome.file = m_Flow.packagePath;
    outcome.numbers.bytesDone = std::min(m_Pad.UpdateState.bytesDone, m_Pad.UpdateState.desLen);
    outcome.numbers.bytesTotal = m_Pad.UpdateState.desLen;
    return outcome;
}

// One read and its reaction: a frame is dispatched, anything else is followed by
// a poll. Returns the read result.
std::uint32_t AppModeRun::RunReadCycle() {
    const std::uint32_t result = m_Pad.Hid.ReadReport(m_Pad.RecvBuffer.data(), 64);
    if (result == 0) {
        DebugOutput(" %d Bytes received from sender\n", m_Pad.RecvBuffer[0]);
        DispatchAppFrame();
        return result;
    }
    DebugOutput("recv() failed with error code 0x%x\n", result);
    // Nobody is left to hear a poll on a channel whose pad has gone.
    if (result != READ_DEVICE_GONE) SendAppCommand(m_Pad.Hid, APP_FRAME_POLL, 0);
    return result;
}

void AppModeRun::StopTransfer() {
    m_Pad.AppTransferState = AppTransferPhase::Idle;
    m_Flow.modeSwitchTimer.Stop();
    m_Pad.UpdateIdle = UpdateRun::Idle;
}

void AppModeRun::ReportTransferFailure(UpdateOutcome outcome) {
    StopTransfer();
    const std::string reason = OutcomeReason(outcome);
    TRACE_DLG("update failed: %s\n", reason.c_str());
    if (!m_End) m_End = std::move(outcome);
    m_Link.ShowMessage(LoadLangString(TXT_UPDATE_FAILED) + "\n" + reason + "\n",
                       LoadLangString(TXT_TITLE), MessageButtons::Ok);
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
        if (PadGone(m_Pad.Hid, RunReadCycle()))
            return MakeOutcome(OutcomeKind::PadGone, OutcomeStep::Query, REASON_NO_VERSION);
    }
    if (m_Pad.devVersion != kVersionUnknown)
        return MakeOutcome(OutcomeKind::Answered, OutcomeStep::Query);
    if (m_Flow.queryStop) return MakeOutcome(OutcomeKind::Stopped, OutcomeStep::Query);
    return MakeOutcome(OutcomeKind::Failed, OutcomeStep::Query, REASON_NO_VERSION);
}

UpdateOutcome AppModeRun::Run() {
    // Whatever an earlier run left behind, this one has sent nothing yet.
    m_Pad.AppTransferState = AppTransferPhase::Idle;
    m_End.reset();
    if (m_Flow.StopRequested()) return TransferOutcome(OutcomeKind::Stopped, REASON_STOPPED);
    const int sent = SendAppCommand(m_Pad.Hid, APP_FRAME_START_REQUEST, 0);
    if (!sent) {
        DebugOutput("send() failed with error code %d\n", errno);
        UpdateOutcome failed = TransferOutcome(
            m_Pad.Hid.ChannelDisconnected() ? OutcomeKind::PadGone : OutcomeKind::Failed,
            REASON_NOT_WRITTEN);
        failed.detail = "the start request";
        return failed;
    }
    DebugOutput("send() is OK!\n");
    DebugOutput("Bytes Sent: %d\n", sent);
    PauseDeadline silence(kPadSilenceLimitMs);
    do {
        const std::uint32_t result = RunReadCycle();
        if (PadGone(m_Pad.Hid, result)) {
            // A stop asked for meanwhile needs no failure message.
            if (m_Pad.UpdateIdle == UpdateRun::Running)
                ReportTransferFailure(TransferOutcome(OutcomeKind::PadGone, REASON_PAD_GONE));
            break;
        }
        // Restarted after the frame's dispatch, which may have waited on the user.
        if (result == 0 && m_Pad.RecvBuffer[1] == 0x00) {
            silence.Restart();
        } else if (silence.Passed() && m_Pad.UpdateIdle == UpdateRun::Running) {
            TRACE_DLG("no frame from the pad for %u ms\n", kPadSilenceLimitMs);
            UpdateOutcome silent = TransferOutcome(OutcomeKind::Failed, REASON_PAD_SILENT);
            silent.numbers.milliseconds = kPadSilenceLimitMs;
            ReportTransferFailure(std::move(silent));
            break;
        }
    } while (m_Pad.UpdateIdle == UpdateRun::Running);
    DebugOutput("Exit Usb_UpdateThread\n");
    // No frame decided the run: the user's stop, or the front end's, ended it.
    return m_End.value_or(TransferOutcome(OutcomeKind::Stopped, REASON_STOPPED));
}

void AppModeRun::DispatchAppFrame() {
    if (m_Pad.RecvBuffer[1] != 0x00) return;
    switch (m_Pad.RecvBuffer[2]) {
        case APP_FRAME_START_ANSWER: {
            if (m_Pad.Hid.FramedDevice().TakesApplicationUpdate()) {
                if (UpdateOutcome choice = ChooseFirmwarePackage(m_Flow); !choice.Succeeded()) {
                    m_End = std::move(choice);
                    StopTransfer();
                }
                return;
            }
            m_End = TransferOutcome(OutcomeKind::Refused, REASON_NEED_BOOT_MODE);
            StopTransfer();
            const std::string text = FormatText("%s\n", LoadLangString(TXT_NEED_BOOT_MODE).c_str());
            DebugOutput("%s", text.c_str());
            m_Link.ShowMessage(text, LoadLangString(TXT_TITLE), MessageButtons::Ok);
            return;
        }
        case APP_FRAME_FIRMWARE:
            HandleFirmwareFrame();
            return;
        default:
            return;
    }
}

// The pad's request for the next block of the image, from the package the
// user confirmed: the file is not read again.
void AppModeRun::SendFirmwareBlock() {
    // No block goes to a pad after a stop, whichever thread read the request.
    if (m_Flow.StopRequested()) return;
    const bool first = m_Pad.AppTransferState == AppTransferPhase::Confirmed;
    if (first) m_Pad.AppTransferState = AppTransferPhase::Sending;
    // Whole blocks up to the image's end and not a byte past it: what
    // follows in the file is the next image, not this pad's firmware.
    const PackageImage& firstImage = m_Flow.package->Images().front();
    const std::span<const std::uint8_t> image = m_Flow.package->Payload(firstImage);
    const std::uint32_t done = std::min(m_Pad.UpdateState.bytesDone, m_Pad.UpdateState.desLen);
    const std::uint32_t wanted =
        std::min<std::uint32_t>(m_Pad.UpdateState.desLen - done, kAppDataBlock);
    const std::size_t count =
        std::min<std::size_t>(wanted, image.size() - std::min<std::size_t>(done, image.size()));
    if (count < wanted) {
        // The check before the question found the image whole, so only a
        // package other than the confirmed one gets here: the pad must not be
        // sent a short image as if it were the whole one.
        UpdateOutcome cut = TransferOutcome(OutcomeKind::Failed, REASON_PACKAGE_SHORT);
        cut.numbers.image = 1;
        cut.numbers.offset = done;
        cut.numbers.length = m_Pad.UpdateState.desLen;
        cut.numbers.readGot = static_cast<std::uint32_t>(count);
        cut.numbers.readWanted = wanted;
        cut.numbers.fileOffset =
            static_cast<std::uint32_t>(firstImage.offset + FirmwareImageHeader::kSize + done);
        ReportTransferFailure(std::move(cut));
        return;
    }
    std::copy_n(image.begin() + done, count, m_Pad.UpdateState.chunk.begin());
    SendFirmwarePacket(m_Pad.Hid, APP_CMD_FIRMWARE_DATA, m_Pad.UpdateState.chunk.data(),
                       static_cast<int>(count));
    m_Pad.UpdateState.bytesDone += static_cast<std::uint32_t>(count);
    if (first) {
        DebugOutput("update file is 0x%x\n", m_Pad.UpdateState.desLen);
        StartModeSwitchTimer();
    } else {
        DebugOutput("\nSET_FIRMWARE_DATA read_pos %d offset 0x%x\n\n", static_cast<int>(count),
                    m_Pad.UpdateState.bytesDone);
    }
    const bool finished = m_Pad.UpdateState.bytesDone >= m_Pad.UpdateState.desLen;
    // 64-bit product: a 32-bit one wraps for images above 42 MB.
    const std::uint64_t percent =
        m_Pad.UpdateState.desLen == 0
            ? 100
            : std::min<std::uint64_t>(
                  std::uint64_t{m_Pad.UpdateState.bytesDone} * 100 / m_Pad.UpdateState.desLen, 100);
    // The first block moves no bar unless it ends the image.
    if (!first || finished) m_Link.SetProgress(static_cast<int>(percent));
    if (finished) {
        DebugOutput("update successful\n");
        m_Pad.AppTransferState = AppTransferPhase::AllSent;
        m_Link.EnableUpdateButton(true);
    }
}

void AppModeRun::HandleFirmwareFrame() {
    switch (m_Pad.RecvBuffer[5]) {
        case SET_FIRMWARE_DATA:
            switch (m_Pad.AppTransferState.load()) {
                case AppTransferPhase::Confirmed:
                case AppTransferPhase::Sending:
                    SendFirmwareBlock();
                    return;
                case AppTransferPhase::AllSent:
                    // The pad has taken everything only once it has the end command.
                    if (!SendFirmwarePacket(m_Pad.Hid, APP_CMD_FIRMWARE_END, nullptr, 0)) {
                        TRACE_DLG("the end command could not be written\n");
                        UpdateOutcome failed =
                            TransferOutcome(m_Pad.Hid.ChannelDisconnected() ? OutcomeKind::PadGone
                                                                            : OutcomeKind::Failed,
                                            REASON_NOT_WRITTEN);
                        failed.detail = "the end command";
                        ReportTransferFailure(std::move(failed));
                        return;
                    }
                    m_End = TransferOutcome(OutcomeKind::Upgraded);
                    // Earned once: a later request belongs to no run of ours.
                    m_Pad.AppTransferState = AppTransferPhase::Idle;
                    m_Flow.modeSwitchTimer.Stop();
                    m_Pad.UpdateIdle = UpdateRun::Idle;
                    m_Link.ShowMessage(FormatText("\n %s \n", LoadLangString(TXT_UPGRADED).c_str()),
                                       LoadLangString(TXT_TITLE), MessageButtons::Ok);
                    m_Link.ShowDoneText(true);
                    m_Link.SetProgress(0);
                    return;
                case AppTransferPhase::Idle:
                    // Outside a run (the version query) nobody asked; inside one the
                    // pad asks for data of a transfer this run never began, most
                    // likely one interrupted earlier. The end command would have it
                    // take a partial image as whole, and a retried start request has
                    // no answer that ends the transfer the pad is in: the run fails
                    // and the pad is told nothing.
                    if (m_Pad.UpdateIdle != UpdateRun::Running) return;
                    ReportTransferFailure(TransferOutcome(OutcomeKind::Failed, REASON_EARLY_DATA));
                    return;
            }
            return;
        case APP_CMD_UPDATE_FAILED:
        case APP_CMD_UPDATE_FAILED_ALT:
            ReportTransferFailure(TransferOutcome(OutcomeKind::Failed, REASON_PAD_FAILED));
            return;
        case APP_CMD_VERSION: {
            const std::uint32_t version = korvex::ReadU32Le(m_Pad.RecvBuffer, 8);
            m_Pad.devVersion = version;
            DebugOutput("cur_devVersion 0x%x\n", version);
            TRACE_DLG("cur_devVersion 0x%x\n", version);
            if (version == kVersionNeedsInstructions) {
                m_Link.ShowMessage(FormatText("%s", LoadLangString(TXT_INSTRUCTIONS).c_str()),
                                   LoadLangString(TXT_TITLE), MessageButtons::Ok);
                return;
            }
            const std::string title = LoadLangString(TXT_TITLE);
            m_Link.SetTitle(
                FormatText("%s(GamePad V%s)", title.c_str(), FormatVersionWord(version).c_str()));
            // versionShown stays as it is: at dialog start the plain title
            // replaces this one; after a device arrival it stays.
            return;
        }
        default:
            return;
    }
}
