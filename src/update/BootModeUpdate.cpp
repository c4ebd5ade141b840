// The boot-mode update: choose and check a package, then erase, write and
// version every image in file order, and reset the pad.

#include <algorithm>
#include <optional>

#include "boot/BootCommands.h"
#include "boot/BootPacket.h"
#include "boot/DeviceInfo.h"
#include "support/LangStrings.h"
#include "support/Result.h"
#include "support/Trace.h"
#include "update/UpdateController.h"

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

}  // namespace

UpdateOutcome UpdateController::RunBootModeUpdate() {
    std::uint32_t packageTotal = 0;
    std::uint32_t imageNumber = 0;
    std::uint32_t imageOffset = 0;
    // The numbers of the step under way, for whichever way out is taken.
    const auto outcome = [&](OutcomeKind kind, OutcomeStep step,
                             std::optional<ReasonSlot> cause = std::nullopt) {
        UpdateOutcome result = MakeOutcome(kind, step, cause);
        result.file = m_PackagePath;
        result.numbers.bytesDone = m_Pad.UpdateState.bytesDone;
        result.numbers.bytesTotal = packageTotal;
        if (imageNumber != 0) {
            result.numbers.image = imageNumber;
            result.numbers.offset = imageOffset;
            result.numbers.length = m_Pad.UpdateState.desLen;
            result.numbers.address = m_Pad.UpdateState.desAddress;
        }
        return result;
    };
    // Every way out after the package was opened closes it; every way out
    // refreshes the button.
    const auto closeAndEnd = [this](UpdateOutcome result) {
        m_PackageFile.Close();
        RefreshUpdateButton();
        return result;
    };
    // A write, erase or version write that failed after the pad may already be
    // partly written: the user must hear of it, with the reason.
    const auto failAndEnd = [this, &closeAndEnd](UpdateOutcome result) {
        const std::string reason = OutcomeReason(result);
        TRACE_DLG("update failed: %s\n", reason.c_str());
        m_Ui.ShowMessage(LoadLangString(TXT_UPDATE_FAILED) + "\n" + reason + "\n",
                         LoadLangString(TXT_TITLE), MessageButtons::Ok);
        return closeAndEnd(std::move(result));
    };
    // The pad stays in its bootloader, so the user can start again.
    const auto stoppedAndEnd = [&](OutcomeStep step) {
        TRACE_DLG("update stopped by the user\n");
        return closeAndEnd(outcome(OutcomeKind::Stopped, step, REASON_STOPPED));
    };
    // A command that failed: the user's stop, a pad that has gone, or the
    // pad's own failure, the command's words after the step's.
    const auto commandFailed = [&](OutcomeStep step, ReasonSlot cause, const Result& command,
                                   std::optional<std::uint32_t> address = std::nullopt) {
        if (StopRequested()) return stoppedAndEnd(step);
        UpdateOutcome result = m_Pad.Hid.ChannelDisconnected()
                                   ? outcome(OutcomeKind::PadGone, step, REASON_PAD_GONE)
                                   : outcome(OutcomeKind::Failed, step, cause);
        result.detail = command.Reason();
        result.numbers.status = command.PadStatus();
        if (address) result.numbers.address = address;
        return failAndEnd(std::move(result));
    };
    const auto packageErrorAndEnd = [&](OutcomeStep step) {
        TRACE_DLG("read or seek error in %s at 0x%x\n", m_PackagePath.c_str(),
                  static_cast<std::uint32_t>(m_PackageFile.Position()));
        UpdateOutcome result = outcome(OutcomeKind::Failed, step, REASON_PACKAGE_UNREADABLE);
        result.numbers.fileOffset = static_cast<std::uint32_t>(m_PackageFile.Position());
        return closeAndEnd(std::move(result));
    };

    // The main MCU's version word goes where the pad's record says. A record
    // that was not read from this pad (none at all, another pad's, a failed
    // query's) could send it anywhere, address 0 included.
    if (!m_Pad.InfoFromThisPad) {
        if (UpdateOutcome query = ReadBootDeviceInfo(false); !query.Succeeded())
            return failAndEnd(std::move(query));
    }
    const std::uint32_t mainVersionAddress = m_Pad.Info.application_version_flash_address;
    if (!UsableVersionAddress(mainVersionAddress)) {
        UpdateOutcome refused =
            MakeOutcome(OutcomeKind::Refused, OutcomeStep::Query, REASON_VERSION_ADDRESS);
        refused.numbers.address = mainVersionAddress;
        return failAndEnd(std::move(refused));
    }

    if (UpdateOutcome choice = ChooseFirmwarePackage(); !choice.Succeeded()) {
        RefreshUpdateButton();
        return choice;
    }
    // Checked again: the file may have changed since the question.
    const PackageCheck check = CheckPackage(m_PackagePath);
    packageTotal = check.payloadTotal;
    if (check.verdict != PackageVerdict::Usable) {
        RefreshUpdateButton();
        return PackageCheckOutcome(check, m_PackagePath);
    }
    if (!m_PackageFile.Open(m_PackagePath)) {
        TRACE_DLG("open the %s file is error\r\n", m_PackagePath.c_str());
        return closeAndEnd(
            outcome(OutcomeKind::Failed, OutcomeStep::Check, REASON_PACKAGE_UNREADABLE));
    }
    const std::uint32_t fileLength = static_cast<std::uint32_t>(m_PackageFile.Length());
    std::optional<FirmwareImageHeader> header = ReadImageHeader(m_PackageFile);
    if (!header) {
        TRACE_DLG("read firmware header error\n");
        return packageErrorAndEnd(OutcomeStep::Check);
    }
    imageNumber = 1;
    const auto showProgress = [this, &packageTotal] {
        // 64-bit product: a 32-bit one would wrap for packages above 42 MB.
        const std::uint64_t percent =
            packageTotal != 0 ? std::uint64_t{m_Pad.UpdateState.bytesDone} * 100 / packageTotal
                              : 100;
        m_Ui.SetProgress(static_cast<int>(std::min<std::uint64_t>(percent, 100)));
    };
    const auto takeHeader = [this, &imageNumber, &imageOffset](const FirmwareImageHeader& next) {
        m_Pad.UpdateState.version = next.version;
        m_Pad.UpdateState.desAddress = next.desAddress;
        m_Pad.UpdateState.desLen = next.desLen;
        ++imageNumber;
        imageOffset = 0;
    };
    const auto position = [this] { return static_cast<std::uint32_t>(m_PackageFile.Position()); };
    // The package was checked to tile the file, so a header that comes up short
    // before the file's end means the file shrank: the images after it were never
    // written and the run must not end as if the package had.
    const auto shrankAt = [&](std::uint64_t at) {
        UpdateOutcome result =
            outcome(OutcomeKind::Failed, OutcomeStep::Write, REASON_PACKAGE_SHRANK);
        result.numbers.fileOffset = static_cast<std::uint32_t>(at);
        result.numbers.fileLength = fileLength;
        return failAndEnd(std::move(result));
    };
    const auto finish = [&] {
        TRACE_DLG("Reset gamepad\n");
        UpdateOutcome done = outcome(OutcomeKind::Upgraded, OutcomeStep::Reset);
        // The images and version words are written: a reset that went unanswered
        // leaves the pad to restart by itself, and the run stands.
        if (const Result reset = BootResetGamepad(m_Pad.Hid, m_Pad.RecvBuffer); !reset) {
            LogLine("%s\n", reset.Reason().c_str());
            done.detail = reset.Reason();
            done.numbers.status = reset.PadStatus();
        }
        m_Pad.UpdateIdle = UpdateRun::Idle;
        m_Ui.ShowMessage("\n " + LoadLangString(TXT_UPGRADED) + " \n", LoadLangString(TXT_TITLE),
                         MessageButtons::Ok);
        m_Ui.ShowDoneText(true);
        m_Ui.SetProgress(0);
        return closeAndEnd(std::move(done));
    };
    showProgress();

    for (;;) {
        ImageTarget target = TargetOf(*header);
        while (target == ImageTarget::Other) {
            m_Pad.McuAddressBit = 0;
            packageTotal -= m_Pad.UpdateState.desLen;
            if (!m_PackageFile.SeekForward(m_Pad.UpdateState.desLen))
                return packageErrorAndEnd(OutcomeStep::Write);
            const std::uint64_t headerAt = m_PackageFile.Position();
            header = ReadImageHeader(m_PackageFile);
            if (m_PackageFile.Failed()) return packageErrorAndEnd(OutcomeStep::Write);
            if (!header && headerAt < fileLength) return shrankAt(headerAt);
            if (!header || header->version == 0) return finish();
            takeHeader(*header);
            target = TargetOf(*header);
        }

        std::uint32_t versionAddress = 0;
        if (target == ImageTarget::ATmcu) {
            m_Pad.UpdateState.desAddress |= kAtMcuAddressBit;
            m_Pad.McuAddressBit = kAtMcuAddressBit;
            versionAddress = kAtMcuVersionAddress;
            TRACE_DLG("Will update ATmcu\n");
        } else {
            m_Pad.McuAddressBit = 0;
            versionAddress = mainVersionAddress;
            TRACE_DLG("Will update main mcu\n");
        }

        if (StopRequested()) return stoppedAndEnd(OutcomeStep::Erase);
        if (const Result erase =
                BootEraseFlash(m_Pad.Hid, m_Pad.RecvBuffer, m_Pad.UpdateIdle,
                               m_Pad.UpdateState.desAddress, m_Pad.UpdateState.desLen);
            !erase) {
            if (!StopRequested()) {
                TRACE_DLG("BootEraseFlash 0x%x len 0x%x error\r\n", m_Pad.UpdateState.desAddress,
                          m_Pad.UpdateState.desLen);
                LogLine("[Erase error]desAddress:0x%x desLen:0x%x\n", m_Pad.UpdateState.desAddress,
                        m_Pad.UpdateState.desLen);
            }
            return commandFailed(OutcomeStep::Erase, REASON_ERASE, erase);
        }
        LogLine("[Erase OK]desAddress:0x%x desLen:0x%x\n", m_Pad.UpdateState.desAddress,
                m_Pad.UpdateState.desLen);
        LogLine("Updating...\n");
        LogLine("file_offset:0x%x\n", position());

        for (;;) {
            const std::uint32_t n = std::min(m_Pad.UpdateState.desLen - imageOffset, kBootMaxData);
            const std::uint64_t readAt = m_PackageFile.Position();
            const std::uint32_t k =
                static_cast<std::uint32_t>(m_PackageFile.Read(m_Pad.UpdateState.chunk.data(), n));
            if (m_PackageFile.Failed()) return packageErrorAndEnd(OutcomeStep::Write);
            // Fewer bytes than the image still holds: the file was cut or replaced
            // meanwhile. An image not written whole gets no version word.
            if (k < n) {
                UpdateOutcome result =
                    outcome(OutcomeKind::Failed, OutcomeStep::Write, REASON_PACKAGE_SHORT);
                result.numbers.readGot = k;
                result.numbers.readWanted = n;
                result.numbers.fileOffset = static_cast<std::uint32_t>(readAt);
                return failAndEnd(std::move(result));
            }
            if (k == 0) {
                LogLine("Read file for none of data\n");
                break;
            }
            for (unsigned attemptsLeft = kWriteAttempts;;) {
                if (StopRequested()) return stoppedAndEnd(OutcomeStep::Write);
                const Result write = BootWriteFlash(
                    m_Pad.Hid, m_Pad.RecvBuffer, m_Pad.McuAddressBit,
                    m_Pad.UpdateState.chunk.data(), m_Pad.UpdateState.desAddress + imageOffset, k,
                    m_Pad.UpdateState.desLen, true);
                if (write) break;
                if (--attemptsLeft == 0) {
                    LogLine("Write flash timeout, abort!\n");
                    return commandFailed(OutcomeStep::Write, REASON_WRITE, write);
                }
                LogLine("Write error, try again!\n");
            }
            imageOffset += k;
            m_Pad.UpdateState.bytesDone += k;
            showProgress();
            if (imageOffset >= m_Pad.UpdateState.desLen) break;
        }

        LogLine("Updating firmware end\n");
        LogLine("[Set version]address:0x%x\n", versionAddress);
        if (StopRequested()) return stoppedAndEnd(OutcomeStep::Version);
        if (const Result version = BootSetVersion(m_Pad.Hid, m_Pad.RecvBuffer, m_Pad.McuAddressBit,
                                                  versionAddress, m_Pad.UpdateState.version);
            !version) {
            TRACE_DLG("Set Ostrel version error\r\n");
            LogLine("Set version error\n");
            // The address the word went to, not the image's.
            return commandFailed(OutcomeStep::Version, REASON_VERSION_WORD, version,
                                 versionAddress);
        }
        LogLine("Set version OK\n");

        TRACE_DLG("Position=0x%x\n", position());
        LogLine("Now Position=0x%x\n", position());
        LogLine("Try to read next fw header\n");
        const std::uint64_t headerAt = m_PackageFile.Position();
        header = ReadImageHeader(m_PackageFile);
        if (m_PackageFile.Failed()) return packageErrorAndEnd(OutcomeStep::Write);
        if (!header && headerAt < fileLength) return shrankAt(headerAt);
        if (!header) return finish();
        const std::uint32_t headerEnd = position();
        TRACE_DLG("Position=0x%x\n", headerEnd);
        TRACE_DLG("version=0x%x\n", header->version);
        TRACE_DLG("pid=0x%x\n", header->pid);
        TRACE_DLG("desAddress=0x%x\n", header->desAddress);
        TRACE_DLG("desLen=0x%x\n", header->desLen);
        TRACE_DLG("FileLength=0x%x\n", fileLength);
        LogLine("Position=0x%x\n", headerEnd);
        LogLine("version=0x%x\n", header->version);
        LogLine("pid=0x%x\n", header->pid);
        LogLine("desAddress=0x%x\n", header->desAddress);
        LogLine("desLen=0x%x\n", header->desLen);
        LogLine("FileLength=0x%x\n", fileLength);
        if (header->version == 0) return finish();
        takeHeader(*header);
        TRACE_DLG("Prepare next update\n");
    }
}
