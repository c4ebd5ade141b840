// The boot-mode update: choose and check a package, then erase, write and
// version every image in file order, and reset the pad.

#include <algorithm>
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
        : m_Flow(flow), m_Pad(flow.pad), m_Link(flow.link), m_PackagePath(flow.packagePath) {}

    UpdateOutcome Run();

private:
    // Each step returns the run's outcome when the run ends in it, nothing when
    // the next step follows.
    std::optional<UpdateOutcome> CheckVersionAddress();
    std::optional<UpdateOutcome> ChoosePackage();
    // Called for each image in file order; false ends the run, with m_End set.
    bool VisitImage(const PackageImage& image);
    bool TakeNextHeader(const FirmwareImageHeader& header);
    std::optional<UpdateOutcome> WriteImage(const PackageImage& image);
    std::uint32_t SelectMcu(const FirmwareImageHeader& header);
    std::optional<UpdateOutcome> EraseImage();
    std::optional<UpdateOutcome> WritePayload(std::span<const std::uint8_t> payload);
    std::optional<UpdateOutcome> WriteChunk(std::uint32_t count);
    std::optional<UpdateOutcome> WriteVersionWord(std::uint32_t versionAddress);

    void ShowProgress();
    void TakeHeader(const FirmwareImageHeader& next);
    // Where a sequential reader of the file would stand, as the log shows it.
    std::uint32_t Position() const { return static_cast<std::uint32_t>(m_Position); }

    // The ways out, each with the numbers of the step under way.
    UpdateOutcome Outcome(OutcomeKind kind, OutcomeStep step,
                          std::optional<ReasonSlot> cause = std::nullopt) const;
    UpdateOutcome FailAndEnd(UpdateOutcome result);
    UpdateOutcome StoppedAndEnd(OutcomeStep step);
    UpdateOutcome CommandFailed(OutcomeStep step, ReasonSlot cause, const Result& command,
                                std::optional<std::uint32_t> address = std::nullopt);
    UpdateOutcome Finish();

    FlowContext& m_Flow;
    PadContext& m_Pad;
    FrontEndLink& m_Link;
    const std::string& m_PackagePath;
    // The package the user confirmed, held for the whole run.
    PackagePtr m_Package;
    std::uint64_t m_Position = 0;

    std::uint32_t m_PackageTotal = 0;
    std::uint32_t m_ImageNumber = 0;
    std::uint32_t m_ImageOffset = 0;
    std::uint32_t m_MainVersionAddress = 0;
    std::uint32_t m_FileLength = 0;
    // The image before was written, not passed over: the next header is logged.
    bool m_LastWritten = false;
    // The bytes of the last chunk the pad answered done.
    std::uint32_t m_LastChunk = 0;
    std::optional<UpdateOutcome> m_End;
};

UpdateOutcome BootModeRun::Outcome(OutcomeKind kind, OutcomeStep step,
                                   std::optional<ReasonSlot> cause) const {
    UpdateOutcome result = MakeOutcome(kind, step, cause);
    result.file = m_PackagePath;
    // An answer names only its command: the last chunk taken for done may have
    // been answered by a stray copy of an earlier answer, and its own answer be
    // the one that never came. A run that ended before the reset counts as
    // written only what the answers after that chunk's vouch for; once an
    // answer that nobody owed has shown that the pad sends strays, every answer
    // since the first write may have been one place off, and a refusal hidden
    // anywhere among them: the count is not known.
    const bool beforeReset = kind != OutcomeKind::Upgraded && step != OutcomeStep::Reset;
    if (!beforeReset)
        result.numbers.bytesDone = m_Pad.UpdateState.bytesDone;
    else if (!m_Pad.Boot.Broken())
        result.numbers.bytesDone = m_Pad.UpdateState.bytesDone - m_LastChunk;
    result.numbers.bytesTotal = m_PackageTotal;
    if (m_ImageNumber != 0) {
        result.numbers.image = m_ImageNumber;
        result.numbers.offset = m_ImageOffset;
        result.numbers.length = m_Pad.UpdateState.desLen;
        result.numbers.address = m_Pad.UpdateState.desAddress;
    }
    return result;
}

// A write, erase or version write that failed after the pad may already be
// partly written: the user must hear of it, with the reason.
UpdateOutcome BootModeRun::FailAndEnd(UpdateOutcome result) {
    const std::string reason = OutcomeReason(result);
    TRACE_DLG("update failed: %s\n", reason.c_str());
    m_Link.ShowMessage(LoadLangString(TXT_UPDATE_FAILED) + "\n" + reason + "\n",
                       LoadLangString(TXT_TITLE), MessageKind::Notice);
    return result;
}

// The pad stays in its bootloader, so the user can start again.
UpdateOutcome BootModeRun::StoppedAndEnd(OutcomeStep step) {
    TRACE_DLG("update stopped by the user\n");
    return Outcome(OutcomeKind::Stopped, step, REASON_STOPPED);
}

// A command that failed: the user's stop, a pad that has gone, or the pad's
// own failure, the command's words after the step's.
UpdateOutcome BootModeRun::CommandFailed(OutcomeStep step, ReasonSlot cause, const Result& command,
                                         std::optional<std::uint32_t> address) {
    if (m_Flow.StopRequested()) return StoppedAndEnd(step);
    UpdateOutcome result = command.Kind() == ResultKind::PadGone
                               ? Outcome(OutcomeKind::PadGone, step, REASON_PAD_GONE)
                               : Outcome(OutcomeKind::Failed, step, cause);
    result.detail = command.Reason();
    result.numbers.status = command.PadStatus();
    if (address) result.numbers.address = address;
    return FailAndEnd(std::move(result));
}

UpdateOutcome BootModeRun::Finish() {
    TRACE_DLG("Reset gamepad\n");
    UpdateOutcome done = Outcome(OutcomeKind::Upgraded, OutcomeStep::Reset);
    // The images and version words are written: a reset that went unanswered
    // leaves the pad to restart by itself, and the run stands.
    if (const Result reset = BootResetGamepad(m_Pad.Boot); !reset) {
        // The pad answered more often than it was asked: a write taken for
        // done may have been answered by another's answer, and its own may
        // have been a refusal. An extra answer that says done, read after the
        // reset went out, is no such refusal: every write was answered done,
        // and the pad restarts with what it confirmed.
        const BootExchange& boot = m_Pad.Boot;
        const bool extraDoneAfterReset = boot.Broken() && boot.InFlight() == BOOT_CMD_RESET &&
                                         boot.UnowedAnswer()->cmd == BOOT_STATUS_DONE;
        if (boot.Broken() && !extraDoneAfterReset)
            return CommandFailed(OutcomeStep::Reset, REASON_WRITE, reset);
        // A pad that answers the reset with a refusal has said that it will not
        // start what it was given: no update, whatever is checked after it.
        if (reset.Kind() == ResultKind::Refused)
            return CommandFailed(OutcomeStep::Reset, REASON_PAD_FAILED, reset);
        LogLine("%s\n", reset.Reason().c_str());
        done.detail = reset.Reason();
        done.numbers.status = reset.PadStatus();
    }
    m_Pad.UpdateIdle = UpdateRun::Idle;
    m_Link.ShowMessage("\n " + LoadLangString(TXT_UPGRADED) + " \n", LoadLangString(TXT_TITLE),
                       MessageKind::Notice);
    m_Link.ShowDoneText(true);
    m_Link.SetProgress(0);
    return done;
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

// The user's package, read and checked whole by the choice: the run writes
// that copy, whatever happens to the file meanwhile.
std::optional<UpdateOutcome> BootModeRun::ChoosePackage() {
    if (UpdateOutcome choice = ChooseFirmwarePackage(m_Flow); !choice.Succeeded()) return choice;
    m_Package = m_Flow.package;
    const PackageCheck check = CheckPackage(*m_Package);
    m_PackageTotal = check.payloadTotal;
    if (check.verdict != PackageVerdict::Usable) return PackageCheckOutcome(check, m_PackagePath);
    m_FileLength = static_cast<std::uint32_t>(m_Package->Length());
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

bool BootModeRun::VisitImage(const PackageImage& image) {
    const FirmwareImageHeader& header = image.header;
    m_Position = image.offset + FirmwareImageHeader::kSize;
    if (!TakeNextHeader(header)) return false;
    // Images for neither MCU are passed over unwritten, their bytes out of the total.
    if (TargetOf(header) == ImageTarget::Other) {
        m_Pad.McuAddressBit = 0;
        m_PackageTotal -= m_Pad.UpdateState.desLen;
        m_LastWritten = false;
        return true;
    }
    m_End = WriteImage(image);
    m_LastWritten = true;
    return !m_End;
}

std::optional<UpdateOutcome> BootModeRun::WriteImage(const PackageImage& image) {
    const std::uint32_t versionAddress = SelectMcu(image.header);
    if (std::optional<UpdateOutcome> end = EraseImage()) return end;
    if (std::optional<UpdateOutcome> end = WritePayload(m_Package->Payload(image))) return end;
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

std::optional<UpdateOutcome> BootModeRun::WritePayload(std::span<const std::uint8_t> payload) {
    LogLine("Updating...\n");
    LogLine("file_offset:0x%x\n", Position());
    const std::uint32_t length = m_Pad.UpdateState.desLen;
    // The check before the question found every payload whole, so only a
    // package other than the confirmed one gets here: an image not written
    // whole gets no version word.
    if (payload.size() < length) {
        UpdateOutcome result =
            Outcome(OutcomeKind::Failed, OutcomeStep::Write, REASON_PACKAGE_SHORT);
        result.numbers.readGot = static_cast<std::uint32_t>(payload.size());
        result.numbers.readWanted = length;
        result.numbers.fileOffset = Position();
        return FailAndEnd(std::move(result));
    }
    if (length == 0) {
        LogLine("Read file for none of data\n");
        return std::nullopt;
    }
    while (m_ImageOffset < length) {
        const std::uint32_t k = std::min(length - m_ImageOffset, kBootMaxData);
        std::copy_n(payload.begin() + m_ImageOffset, k, m_Pad.UpdateState.chunk.begin());
        if (std::optional<UpdateOutcome> end = WriteChunk(k)) return end;
        m_ImageOffset += k;
        m_Position += k;
        m_Pad.UpdateState.bytesDone += k;
        m_LastChunk = k;
        ShowProgress();
    }
    return std::nullopt;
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

UpdateOutcome BootModeRun::Run() {
    if (std::optional<UpdateOutcome> end = CheckVersionAddress()) return *end;
    if (std::optional<UpdateOutcome> end = ChoosePackage()) return *end;
    for (const PackageImage& image : m_Package->Images())
        if (!VisitImage(image)) break;
    if (m_End) return *m_End;
    return Finish();
}

}  // namespace

UpdateOutcome RunBootModeUpdate(FlowContext& flow) {
    return BootModeRun(flow).Run();
}
