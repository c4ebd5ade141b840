// The boot-mode update: choose and check a package, then erase, write and
// version every image in file order, and reset the pad.

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "boot/BootCommands.h"
#include "boot/BootPacket.h"
#include "boot/DeviceInfo.h"
#include "support/LangStrings.h"
#include "support/Result.h"
#include "support/Trace.h"
#include "update/Flows.h"

namespace {

// No place for the ATmcu's version word is known, so it stays 0 and the request goes to 0x80000000.
constexpr std::uint32_t kAtMcuVersionAddress = 0;
constexpr unsigned kWriteAttempts = 3;

// Where a pad may keep its version word: 0 is the start of its flash, all ones
// is erased flash rather than an address, and bit 31 would move the word into
// the ATmcu.
bool UsableVersionAddress(std::uint32_t address) {
    return address != 0 && address != 0xFFFFFFFF && (address & kAtMcuAddressBit) == 0;
}

// One boot-mode run over the pad and package it is handed, in the order the
// pad takes it: the version address, the package, then for each image the
// erase, the payload and the version word, and last the reset.
class BootModeRun {
public:
    explicit BootModeRun(FlowContext& flow)
        : m_Flow(flow),
          m_Pad(flow.pad),
          m_Link(flow.link),
          m_PackageFile(flow.packageFile),
          m_PackagePath(flow.packagePath) {}

    UpdateOutcome Run();

private:
    // Each step returns the run's outcome when the run ends in it, nothing when
    // the next step follows.
    std::optional<UpdateOutcome> CheckVersionAddress();
    std::optional<UpdateOutcome> OpenPackage();
    // The package's walk calls it for each image; false ends the walk, with
    // m_End set when the run ends in it.
    bool VisitImage(const FirmwareImageHeader& header);
    bool TakeNextHeader(const FirmwareImageHeader& header);
    std::optional<UpdateOutcome> WriteImage(const FirmwareImageHeader& header);
    std::uint32_t SelectMcu(const FirmwareImageHeader& header);
    std::optional<UpdateOutcome> EraseImage();
    std::optional<UpdateOutcome> WritePayload();
    std::optional<UpdateOutcome> WriteChunk(std::uint32_t count);
    std::optional<UpdateOutcome> WriteVersionWord(std::uint32_t versionAddress);
    // How the run ends once the walk has ended without an end of its own.
    UpdateOutcome EndOfWalk(const PackageWalk& walk);

    void ShowProgress();
    void TakeHeader(const FirmwareImageHeader& next);
    std::uint32_t Position() const { return static_cast<std::uint32_t>(m_PackageFile.Position()); }

    // The ways out, each with the numbers of the step under way.
    UpdateOutcome Outcome(OutcomeKind kind, OutcomeStep step,
                          std::optional<ReasonSlot> cause = std::nullopt) const;
    UpdateOutcome CloseAndEnd(UpdateOutcome result);
    UpdateOutcome FailAndEnd(UpdateOutcome result);
    UpdateOutcome StoppedAndEnd(OutcomeStep step);
    UpdateOutcome CommandFailed(OutcomeStep step, ReasonSlot cause, const Result& command,
                                std::optional<std::uint32_t> address = std::nullopt);
    UpdateOutcome PackageErrorAndEnd(OutcomeStep step);
    UpdateOutcome ShrankAt(std::uint64_t at);
    UpdateOutcome Finish();

    FlowContext& m_Flow;
    PadContext& m_Pad;
    FrontEndLink& m_Link;
    PackageFile& m_PackageFile;
    const std::string& m_PackagePath;

    std::uint32_t m_PackageTotal = 0;
    std::uint32_t m_ImageNumber = 0;
    std::uint32_t m_ImageOffset = 0;
    std::uint32_t m_MainVersionAddress = 0;
    std::uint32_t m_FileLength = 0;
    // The image before was written, not passed over: the next header is logged.
    bool m_LastWritten = false;
    std::optional<UpdateOutcome> m_End;
};

UpdateOutcome BootModeRun::Outcome(OutcomeKind kind, OutcomeStep step,
                                   std::optional<ReasonSlot> cause) const {
    UpdateOutcome result = MakeOutcome(kind, step, cause);
    result.file = m_PackagePath;
    result.numbers.bytesDone = m_Pad.UpdateState.bytesDone;
    result.numbers.bytesTotal = m_PackageTotal;
    if (m_ImageNumber != 0) {
        result.numbers.image = m_ImageNumber;
        result.numbers.offset = m_ImageOffset;
        result.numbers.length = m_Pad.UpdateState.desLen;
        result.numbers.address = m_Pad.UpdateState.desAddress;
    }
    return result;
}

// Every way out after the package was opened closes it.
UpdateOutcome BootModeRun::CloseAndEnd(UpdateOutcome result) {
    m_PackageFile.Close();
    return result;
}

// A write, erase or version write that failed after the pad may already be
// partly written: the user must hear of it, with the reason.
UpdateOutcome BootModeRun::FailAndEnd(UpdateOutcome result) {
    const std::string reason = OutcomeReason(result);
    TRACE_DLG("update failed: %s\n", reason.c_str());
    m_Link.ShowMessage(LoadLangString(TXT_UPDATE_FAILED) + "\n" + reason + "\n",
                       LoadLangString(TXT_TITLE), MessageButtons::Ok);
    return CloseAndEnd(std::move(result));
}

// The pad stays in its bootloader, so the user can start again.
UpdateOutcome BootModeRun::StoppedAndEnd(OutcomeStep step) {
    TRACE_DLG("update stopped by the user\n");
    return CloseAndEnd(Outcome(OutcomeKind::Stopped, step, REASON_STOPPED));
}

// A command that failed: the user's stop, a pad that has gone, or the pad's
// own failure, the command's words after the step's.
UpdateOutcome BootModeRun::CommandFailed(OutcomeStep step, ReasonSlot cause, const Result& command,
                                         std::optional<std::uint32_t> address) {
    if (m_Flow.StopRequested()) return StoppedAndEnd(step);
    UpdateOutcome result = m_Pad.Hid.ChannelDisconnected()
                               ? Outcome(OutcomeKind::PadGone, step, REASON_PAD_GONE)
                               : Outcome(OutcomeKind::Failed, step, cause);
    result.detail = command.Reason();
    result.numbers.status = command.PadStatus();
    if (address) result.numbers.address = address;
    return FailAndEnd(std::move(result));
}

UpdateOutcome BootModeRun::PackageErrorAndEnd(OutcomeStep step) {
    TRACE_DLG("read or seek error in %s at 0x%x\n", m_PackagePath.c_str(), Position());
    UpdateOutcome result = Outcome(OutcomeKind::Failed, step, REASON_PACKAGE_UNREADABLE);
    result.numbers.fileOffset = Position();
    return CloseAndEnd(std::move(result));
}

// The package was checked to tile the file, so a header that comes up short
// before the file's end means the file shrank: the images after it were never
// written and the run must not end as if the package had.
UpdateOutcome BootModeRun::ShrankAt(std::uint64_t at) {
    UpdateOutcome result = Outcome(OutcomeKind::Failed, OutcomeStep::Write, REASON_PACKAGE_SHRANK);
    result.numbers.fileOffset = static_cast<std::uint32_t>(at);
    result.numbers.fileLength = m_FileLength;
    return FailAndEnd(std::move(result));
}

UpdateOutcome BootModeRun::Finish() {
    TRACE_DLG("Reset gamepad\n");
    UpdateOutcome done = Outcome(OutcomeKind::Upgraded, OutcomeStep::Reset);
    // The images and version words are written: a reset that went unanswered
    // leaves the pad to restart by itself, and the run stands.
    if (const Result reset = BootResetGamepad(m_Pad.Boot); !reset) {
        // The pad answered more often than it was asked: a write taken for
        // done may have been answered by another's answer.
        if (m_Pad.Boot.Broken()) return CommandFailed(OutcomeStep::Reset, REASON_WRITE, reset);
        LogLine("%s\n", reset.Reason().c_str());
        done.detail = reset.Reason();
        done.numbers.status = reset.PadStatus();
    }
    m_Pad.UpdateIdle = UpdateRun::Idle;
    m_Link.ShowMessage("\n " + LoadLangString(TXT_UPGRADED) + " \n", LoadLangString(TXT_TITLE),
                       MessageButtons::Ok);
    m_Link.ShowDoneText(true);
    m_Link.SetProgress(0);
    return CloseAndEnd(std::move(done));
}

void BootModeRun::ShowProgress() {
    // 64-bit product: a 32-bit one would wrap for packages above 42 MB.
    const std::uint64_t percent =
        m_PackageTotal != 0 ? std::uint64_t{m_Pad.UpdateState.bytesDone} * 100 / m_PackageTotal
                            : 100;
    m_Link.SetProgress(static_cast<int>(std::min<std::uint64_t>(percent, 100)));
}

void BootModeRun::TakeHeader(const FirmwareImageHeader& next) {
    m_Pad.UpdateState.version = next.version;
    m_Pad.UpdateState.desAddress = next.desAddress;
    m_Pad.UpdateState.desLen = next.desLen;
    ++m_ImageNumber;
    m_ImageOffset = 0;
}

// The main MCU's version word goes where the pad's record says. A record that
// was not read from this pad (none at all, another pad's, a failed query's)
// could send it anywhere, address 0 included.
std::optional<UpdateOutcome> BootModeRun::CheckVersionAddress() {
    if (!m_Pad.InfoFromThisPad) {
        if (UpdateOutcome query = PadQuery(m_Flow).ReadBootDeviceInfo(false); !query.Succeeded())
            return FailAndEnd(std::move(query));
    }
    m_MainVersionAddress = m_Pad.Info.application_version_flash_address;
    if (!UsableVersionAddress(m_MainVersionAddress)) {
        UpdateOutcome refused =
            MakeOutcome(OutcomeKind::Refused, OutcomeStep::Query, REASON_VERSION_ADDRESS);
        refused.numbers.address = m_MainVersionAddress;
        return FailAndEnd(std::move(refused));
    }
    return std::nullopt;
}

// The user's package, checked again (the file may have changed since the
// question), and opened.
std::optional<UpdateOutcome> BootModeRun::OpenPackage() {
    if (UpdateOutcome choice = ChooseFirmwarePackage(m_Flow); !choice.Succeeded()) return choice;
    const PackageCheck check = CheckPackage(m_PackagePath);
    m_PackageTotal = check.payloadTotal;
    if (check.verdict != PackageVerdict::Usable) return PackageCheckOutcome(check, m_PackagePath);
    if (!m_PackageFile.Open(m_PackagePath)) {
        TRACE_DLG("open the %s file is error\r\n", m_PackagePath.c_str());
        return CloseAndEnd(
            Outcome(OutcomeKind::Failed, OutcomeStep::Check, REASON_PACKAGE_UNREADABLE));
    }
    m_FileLength = static_cast<std::uint32_t>(m_PackageFile.Length());
    return std::nullopt;
}

// The first image's numbers came with the user's choice; each later one's come
// from its header, which a version 0 turns into the end of the package.
bool BootModeRun::TakeNextHeader(const FirmwareImageHeader& header) {
    if (m_ImageNumber == 0) {
        m_ImageNumber = 1;
        ShowProgress();
        return true;
    }
    if (m_LastWritten) {
        const std::uint32_t headerEnd = Position();
        TRACE_DLG("Position=0x%x\n", headerEnd);
        TRACE_DLG("version=0x%x\n", header.version);
        TRACE_DLG("pid=0x%x\n", header.pid);
        TRACE_DLG("desAddress=0x%x\n", header.desAddress);
        TRACE_DLG("desLen=0x%x\n", header.desLen);
        TRACE_DLG("FileLength=0x%x\n", m_FileLength);
        LogLine("Position=0x%x\n", headerEnd);
        LogLine("version=0x%x\n", header.version);
        LogLine("pid=0x%x\n", header.pid);
        LogLine("desAddress=0x%x\n", header.desAddress);
        LogLine("desLen=0x%x\n", header.desLen);
        LogLine("FileLength=0x%x\n", m_FileLength);
    }
    if (header.version == 0) {
        m_End = Finish();
        return false;
    }
    TakeHeader(header);
    if (m_LastWritten) TRACE_DLG("Prepare next update\n");
    return true;
}

bool BootModeRun::VisitImage(const FirmwareImageHeader& header) {
    if (!TakeNextHeader(header)) return false;
    // Images for neither MCU are passed over unwritten, their bytes out of the total.
    if (TargetOf(header) == ImageTarget::Other) {
        m_Pad.McuAddressBit = 0;
        m_PackageTotal -= m_Pad.UpdateState.desLen;
        m_LastWritten = false;
        return true;
    }
    m_End = WriteImage(header);
    m_LastWritten = true;
    return !m_End;
}

std::optional<UpdateOutcome> BootModeRun::WriteImage(const FirmwareImageHeader& header) {
    const std::uint32_t versionAddress = SelectMcu(header);
    if (std::optional<UpdateOutcome> end = EraseImage()) return end;
    if (std::optional<UpdateOutcome> end = WritePayload()) return end;
    if (std::optional<UpdateOutcome> end = WriteVersionWord(versionAddress)) return end;
    TRACE_DLG("Position=0x%x\n", Position());
    LogLine("Now Position=0x%x\n", Position());
    LogLine("Try to read next fw header\n");
    return std::nullopt;
}

// The image's MCU, and where its version word goes.
std::uint32_t BootModeRun::SelectMcu(const FirmwareImageHeader& header) {
    if (TargetOf(header) == ImageTarget::ATmcu) {
        m_Pad.UpdateState.desAddress |= kAtMcuAddressBit;
        m_Pad.McuAddressBit = kAtMcuAddressBit;
        TRACE_DLG("Will update ATmcu\n");
        return kAtMcuVersionAddress;
    }
    m_Pad.McuAddressBit = 0;
    TRACE_DLG("Will update main mcu\n");
    return m_MainVersionAddress;
}

std::optional<UpdateOutcome> BootModeRun::EraseImage() {
    if (m_Flow.StopRequested()) return StoppedAndEnd(OutcomeStep::Erase);
    if (const Result erase = BootEraseFlash(m_Pad.Boot, m_Pad.UpdateIdle,
                                            m_Pad.UpdateState.desAddress, m_Pad.UpdateState.desLen);
        !erase) {
        if (!m_Flow.StopRequested()) {
            TRACE_DLG("BootEraseFlash 0x%x len 0x%x error\r\n", m_Pad.UpdateState.desAddress,
                      m_Pad.UpdateState.desLen);
            LogLine("[Erase error]desAddress:0x%x desLen:0x%x\n", m_Pad.UpdateState.desAddress,
                    m_Pad.UpdateState.desLen);
        }
        return CommandFailed(OutcomeStep::Erase, REASON_ERASE, erase);
    }
    LogLine("[Erase OK]desAddress:0x%x desLen:0x%x\n", m_Pad.UpdateState.desAddress,
            m_Pad.UpdateState.desLen);
    return std::nullopt;
}

std::optional<UpdateOutcome> BootModeRun::WritePayload() {
    LogLine("Updating...\n");
    LogLine("file_offset:0x%x\n", Position());
    for (;;) {
        const std::uint32_t n = std::min(m_Pad.UpdateState.desLen - m_ImageOffset, kBootMaxData);
        const std::uint64_t readAt = m_PackageFile.Position();
        const std::uint32_t k =
            static_cast<std::uint32_t>(m_PackageFile.Read(m_Pad.UpdateState.chunk.data(), n));
        if (m_PackageFile.Failed()) return PackageErrorAndEnd(OutcomeStep::Write);
        // Fewer bytes than the image still holds: the file was cut or replaced
        // meanwhile. An image not written whole gets no version word.
        if (k < n) {
            UpdateOutcome result =
                Outcome(OutcomeKind::Failed, OutcomeStep::Write, REASON_PACKAGE_SHORT);
            result.numbers.readGot = k;
            result.numbers.readWanted = n;
            result.numbers.fileOffset = static_cast<std::uint32_t>(readAt);
            return FailAndEnd(std::move(result));
        }
        if (k == 0) {
            LogLine("Read file for none of data\n");
            return std::nullopt;
        }
        if (std::optional<UpdateOutcome> end = WriteChunk(k)) return end;
        m_ImageOffset += k;
        m_Pad.UpdateState.bytesDone += k;
        ShowProgress();
        if (m_ImageOffset >= m_Pad.UpdateState.desLen) return std::nullopt;
    }
}

std::optional<UpdateOutcome> BootModeRun::WriteChunk(std::uint32_t count) {
    for (unsigned attemptsLeft = kWriteAttempts;;) {
        if (m_Flow.StopRequested()) return StoppedAndEnd(OutcomeStep::Write);
        const Result write = BootWriteFlash(
            m_Pad.Boot, m_Pad.McuAddressBit, m_Pad.UpdateState.chunk.data(),
            m_Pad.UpdateState.desAddress + m_ImageOffset, count, m_Pad.UpdateState.desLen, true);
        if (write) return std::nullopt;
        if (--attemptsLeft == 0) {
            LogLine("Write flash timeout, abort!\n");
            return CommandFailed(OutcomeStep::Write, REASON_WRITE, write);
        }
        LogLine("Write error, try again!\n");
    }
}

std::optional<UpdateOutcome> BootModeRun::WriteVersionWord(std::uint32_t versionAddress) {
    LogLine("Updating firmware end\n");
    LogLine("[Set version]address:0x%x\n", versionAddress);
    if (m_Flow.StopRequested()) return StoppedAndEnd(OutcomeStep::Version);
    if (const Result version = BootSetVersion(m_Pad.Boot, m_Pad.McuAddressBit, versionAddress,
                                              m_Pad.UpdateState.version);
        !version) {
        TRACE_DLG("Set Ostrel version error\r\n");
        LogLine("Set version error\n");
        // The address the word went to, not the image's.
        return CommandFailed(OutcomeStep::Version, REASON_VERSION_WORD, version, versionAddress);
    }
    LogLine("Set version OK\n");
    return std::nullopt;
}

UpdateOutcome BootModeRun::EndOfWalk(const PackageWalk& walk) {
    if (m_ImageNumber == 0) {
        TRACE_DLG("read firmware header error\n");
        return PackageErrorAndEnd(OutcomeStep::Check);
    }
    switch (walk.end) {
        case WalkEnd::SeekFailed:
            return PackageErrorAndEnd(OutcomeStep::Write);
        case WalkEnd::ShortHeader:
            if (m_PackageFile.Failed()) return PackageErrorAndEnd(OutcomeStep::Write);
            if (walk.position < m_FileLength) return ShrankAt(walk.position);
            break;
        case WalkEnd::Limit:
        case WalkEnd::Stopped:
            break;
    }
    return Finish();
}

UpdateOutcome BootModeRun::Run() {
    if (std::optional<UpdateOutcome> end = CheckVersionAddress()) return *end;
    if (std::optional<UpdateOutcome> end = OpenPackage()) return *end;
    // No limit but the file's end as the reads meet it: a header that comes up
    // short before the length the file had at the start means it shrank.
    const PackageWalk walk = WalkImages(
        m_PackageFile, std::numeric_limits<std::uint64_t>::max(),
        [this](std::uint64_t, const FirmwareImageHeader& header) { return VisitImage(header); });
    if (m_End) return *m_End;
    return EndOfWalk(walk);
}

}  // namespace

UpdateOutcome RunBootModeUpdate(FlowContext& flow) {
    return BootModeRun(flow).Run();
}
