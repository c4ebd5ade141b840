// The application-mode update: the pad leads, asking for the firmware one block
// at a time; the tool answers each request from the package's first image.

#include <algorithm>
#include <cerrno>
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
#include "update/UpdateController.h"

namespace {

// At 200 ms a read, about two seconds: a pad that stays silent must not keep the
// window from appearing.
constexpr int kVersionQueryCycles = 10;
constexpr std::uint32_t kVersionNeedsInstructions = 0xFFFFFFFF;
constexpr std::uint64_t kFirstPayloadOffset = FirmwareImageHeader::kSize;
constexpr unsigned kTransferTimerPeriodMs = 100;
// The pad leads the transfer and the tool polls for as long as it waits: a pad
// that lost one answer or request would hold the run for ever. Time the user
// spends in the file dialog or the confirmation does not count.
constexpr std::uint32_t kPadSilenceLimitMs = 10000;

// One read and its reaction: a frame is dispatched, anything else is followed by
// a poll. Returns the read result.
std::uint32_t RunReadCycle(UpdateController& controller) {
    const std::uint32_t result =
        controller.m_Pad.Hid.ReadReport(controller.m_Pad.RecvBuffer.data(), 64);
    if (result == 0) {
        DebugOutput(" %d Bytes received from sender\n", controller.m_Pad.RecvBuffer[0]);
        controller.DispatchAppFrame();
        return result;
    }
    DebugOutput("recv() failed with error code 0x%x\n", result);
    // Nobody is left to hear a poll on a channel whose pad has gone.
    if (result != READ_DEVICE_GONE) SendAppCommand(controller.m_Pad.Hid, APP_FRAME_POLL, 0);
    return result;
}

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

UpdateOutcome UpdateController::AppTransferOutcome(OutcomeKind kind,
                                                   std::optional<ReasonSlot> cause) const {
    UpdateOutcome outcome = MakeOutcome(kind, AppStep(m_Pad.AppTransferState.load()), cause);
    outcome.file = m_PackagePath;
    outcome.numbers.bytesDone = std::min(m_Pad.UpdateState.bytesDone, m_Pad.UpdateState.desLen);
    outcome.numbers.bytesTotal = m_Pad.UpdateState.desLen;
    return outcome;
}

UpdateOutcome UpdateController::QueryAppVersion() {
    SendFirmwarePacket(m_Pad.Hid, APP_CMD_VERSION, nullptr, 0);
    for (int cycle = 0;
         cycle < kVersionQueryCycles && m_Pad.devVersion == kVersionUnknown && !m_QueryStop;
         ++cycle) {
        if (PadGone(m_Pad.Hid, RunReadCycle(*this)))
            return MakeOutcome(OutcomeKind::PadGone, OutcomeStep::Query, REASON_NO_VERSION);
    }
    if (m_Pad.devVersion != kVersionUnknown)
        return MakeOutcome(OutcomeKind::Answered, OutcomeStep::Query);
    if (m_QueryStop) return MakeOutcome(OutcomeKind::Stopped, OutcomeStep::Query);
    return MakeOutcome(OutcomeKind::Failed, OutcomeStep::Query, REASON_NO_VERSION);
}

UpdateOutcome UpdateController::Usb_UpdateThread() {
    // Whatever an earlier run left behind, this one has sent nothing yet.
    m_Pad.AppTransferState = AppTransferPhase::Idle;
    m_AppRunOutcome.reset();
    if (StopRequested()) {
        RefreshUpdateButton();
        return AppTransferOutcome(OutcomeKind::Stopped, REASON_STOPPED);
    }
    const int sent = SendAppCommand(m_Pad.Hid, APP_FRAME_START_REQUEST, 0);
    if (!sent) {
        DebugOutput("send() failed with error code %d\n", errno);
        // The button was disabled by the click: it follows the pad again.
        RefreshUpdateButton();
        UpdateOutcome failed = AppTransferOutcome(
            m_Pad.Hid.ChannelDisconnected() ? OutcomeKind::PadGone : OutcomeKind::Failed,
            REASON_NOT_WRITTEN);
        failed.detail = "the start request";
        return failed;
    }
    DebugOutput("send() is OK!\n");
    DebugOutput("Bytes Sent: %d\n", sent);
    PauseDeadline silence(kPadSilenceLimitMs);
    do {
        const std::uint32_t result = RunReadCycle(*this);
        if (PadGone(m_Pad.Hid, result)) {
            // A stop asked for meanwhile needs no failure message.
            if (m_Pad.UpdateIdle == UpdateRun::Running)
                ReportTransferFailure(AppTransferOutcome(OutcomeKind::PadGone, REASON_PAD_GONE));
            break;
        }
        // Restarted after the frame's dispatch, which may have waited on the user.
        if (result == 0 && m_Pad.RecvBuffer[1] == 0x00) {
            silence.Restart();
        } else if (silence.Passed() && m_Pad.UpdateIdle == UpdateRun::Running) {
            TRACE_DLG("no frame from the pad for %u ms\n", kPadSilenceLimitMs);
            UpdateOutcome silent = AppTransferOutcome(OutcomeKind::Failed, REASON_PAD_SILENT);
            silent.numbers.milliseconds = kPadSilenceLimitMs;
            ReportTransferFailure(std::move(silent));
            break;
        }
    } while (m_Pad.UpdateIdle == UpdateRun::Running);
    RefreshUpdateButton();
    DebugOutput("Exit Usb_UpdateThread\n");
    // No frame decided the run: the user's stop, or the front end's, ended it.
    return m_AppRunOutcome.value_or(AppTransferOutcome(OutcomeKind::Stopped, REASON_STOPPED));
}

void UpdateController::DispatchAppFrame() {
    if (m_Pad.RecvBuffer[1] != 0x00) return;
    switch (m_Pad.RecvBuffer[2]) {
        case APP_FRAME_START_ANSWER: {
            if (m_Pad.Hid.FramedDevice().TakesApplicationUpdate()) {
                if (UpdateOutcome choice = ChooseFirmwarePackage(); !choice.Succeeded()) {
                    m_AppRunOutcome = std::move(choice);
                    StopTransfer();
                }
                return;
            }
            m_AppRunOutcome = AppTransferOutcome(OutcomeKind::Refused, REASON_NEED_BOOT_MODE);
            StopTransfer();
            const std::string text = FormatText("%s\n", LoadLangString(TXT_NEED_BOOT_MODE).c_str());
            DebugOutput("%s", text.c_str());
            m_Ui.ShowMessage(text, LoadLangString(TXT_TITLE), MessageButtons::Ok);
            return;
        }
        case APP_FRAME_FIRMWARE:
            HandleFirmwareFrame();
            return;
        default:
            return;
    }
}

// The pad's request for the next block of the image, the first of them
// opening the package.
void UpdateController::SendFirmwareBlock() {
    // No block goes to a pad after a stop, whichever thread read the request.
    if (StopRequested()) return;
    const bool first = m_Pad.AppTransferState == AppTransferPhase::Confirmed;
    if (first) {
        if (!m_PackageFile.Open(m_PackagePath)) return;
        m_Pad.AppTransferState = AppTransferPhase::Sending;
        m_PackageFile.SeekTo(kFirstPayloadOffset);
    }
    // Whole blocks up to the image's end and not a byte past it: what
    // follows in the file is the next image, not this pad's firmware.
    const std::uint32_t left =
        m_Pad.UpdateState.desLen - std::min(m_Pad.UpdateState.bytesDone, m_Pad.UpdateState.desLen);
    const std::uint32_t wanted = std::min<std::uint32_t>(left, kAppDataBlock);
    const std::uint64_t readAt = m_PackageFile.Position();
    const std::size_t count = m_PackageFile.Read(m_Pad.UpdateState.chunk.data(), wanted);
    if (count < wanted) {
        // The file was cut or replaced since it was checked: the pad
        // must not be sent a short image as if it were the whole one.
        UpdateOutcome cut = AppTransferOutcome(OutcomeKind::Failed, REASON_PACKAGE_SHORT);
        cut.numbers.image = 1;
        cut.numbers.offset = m_Pad.UpdateState.bytesDone;
        cut.numbers.length = m_Pad.UpdateState.desLen;
        cut.numbers.readGot = static_cast<std::uint32_t>(count);
        cut.numbers.readWanted = wanted;
        cut.numbers.fileOffset = static_cast<std::uint32_t>(readAt);
        ReportTransferFailure(std::move(cut));
        return;
    }
    SendFirmwarePacket(m_Pad.Hid, APP_CMD_FIRMWARE_DATA, m_Pad.UpdateState.chunk.data(),
                       static_cast<int>(count));
    m_Pad.UpdateState.bytesDone += static_cast<std::uint32_t>(count);
    if (first) {
        DebugOutput("update file is 0x%x\n", m_Pad.UpdateState.desLen);
        m_Ui.SetTimer(kAppTransferTimer, kTransferTimerPeriodMs);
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
    if (!first || finished) m_Ui.SetProgress(static_cast<int>(percent));
    if (finished) {
        m_PackageFile.Close();
        DebugOutput("update successful\n");
        m_Pad.AppTransferState = AppTransferPhase::AllSent;
        m_Ui.EnableUpdateButton(true);
    }
}

void UpdateController::HandleFirmwareFrame() {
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
                        UpdateOutcome failed = AppTransferOutcome(m_Pad.Hid.ChannelDisconnected()
                                                                      ? OutcomeKind::PadGone
                                                                      : OutcomeKind::Failed,
                                                                  REASON_NOT_WRITTEN);
                        failed.detail = "the end command";
                        ReportTransferFailure(std::move(failed));
                        return;
                    }
                    m_AppRunOutcome = AppTransferOutcome(OutcomeKind::Upgraded);
                    // Earned once: a later request belongs to no run of ours.
                    m_Pad.AppTransferState = AppTransferPhase::Idle;
                    m_Ui.KillTimer(kAppTransferTimer);
                    m_Pad.UpdateIdle = UpdateRun::Idle;
                    m_Ui.ShowMessage(FormatText("\n %s \n", LoadLangString(TXT_UPGRADED).c_str()),
                                     LoadLangString(TXT_TITLE), MessageButtons::Ok);
                    m_Ui.ShowDoneText(true);
                    m_Ui.SetProgress(0);
                    return;
                case AppTransferPhase::Idle:
                    // Outside a run (the version query) nobody asked; inside one the
                    // pad asks for data of a transfer this run never began, most
                    // likely one interrupted earlier. The end command would have it
                    // take a partial image as whole, and a retried start request has
                    // no answer that ends the transfer the pad is in: the run fails
                    // and the pad is told nothing.
                    if (m_Pad.UpdateIdle != UpdateRun::Running) return;
                    ReportTransferFailure(
                        AppTransferOutcome(OutcomeKind::Failed, REASON_EARLY_DATA));
                    return;
            }
            return;
        case APP_CMD_UPDATE_FAILED:
        case APP_CMD_UPDATE_FAILED_ALT:
            ReportTransferFailure(AppTransferOutcome(OutcomeKind::Failed, REASON_PAD_FAILED));
            return;
        case APP_CMD_VERSION: {
            const std::uint32_t version = korvex::ReadU32Le(m_Pad.RecvBuffer, 8);
            m_Pad.devVersion = version;
            DebugOutput("cur_devVersion 0x%x\n", version);
            TRACE_DLG("cur_devVersion 0x%x\n", version);
            if (version == kVersionNeedsInstructions) {
                m_Ui.ShowMessage(FormatText("%s", LoadLangString(TXT_INSTRUCTIONS).c_str()),
                                 LoadLangString(TXT_TITLE), MessageButtons::Ok);
                return;
            }
            const std::string title = LoadLangString(TXT_TITLE);
            m_Ui.SetTitle(
                FormatText("%s(GamePad V%s)", title.c_str(), FormatVersionWord(version).c_str()));
            // m_VersionShown stays as it is: at dialog start the plain title
            // replaces this one; after a device arrival it stays.
            return;
        }
        default:
            return;
    }
}
