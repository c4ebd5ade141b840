// The boot-mode update: choose and check a package, then erase, write and
// version every image in file order, and reset the pad.

#include <algorithm>
#include <optional>

#include "boot/BootCommands.h"
#include "boot/BootPacket.h"
#include "boot/DeviceInfo.h"
#include "support/LangStrings.h"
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

void UpdateController::RunBootModeUpdate() {
    // Every way out after the package was opened closes it; every way out
    // refreshes the button.
    const auto closeAndEnd = [this] {
        m_PackageFile.Close();
        RefreshUpdateButton();
    };
    // A write, erase or version write that failed after the pad may already be
    // partly written: the user must hear of it, with the reason when there is one.
    const auto failAndEnd = [this, &closeAndEnd](const std::string& reason = {}) {
        if (!reason.empty()) {
            TRACE_DLG("update failed: %s\n", reason.c_str());
            LogLine("Update failed: %s\n", reason.c_str());
        }
        m_Ui.MessageBox(
            LoadLangString(TXT_UPDATE_FAILED) + "\n" + (reason.empty() ? "" : reason + "\n"),
            LoadLangString(TXT_TITLE), MessageButtons::Ok);
        closeAndEnd();
    };
    // The pad stays in its bootloader, so the user can start again.
    const auto stoppedAndEnd = [&closeAndEnd] {
        TRACE_DLG("update stopped by the user\n");
        closeAndEnd();
    };
    const auto packageErrorAndEnd = [this, &closeAndEnd] {
        TRACE_DLG("read or seek error in %s at 0x%x\n", m_PackagePath.c_str(),
                  static_cast<std::uint32_t>(m_PackageFile.Position()));
        closeAndEnd();
    };

    // The main MCU's version word goes where the pad's record says. A record
    // that was not read from this pad (none at all, another pad's, a failed
    // query's) could send it anywhere, address 0 included.
    if (!m_Pad.InfoFromThisPad && !ReadBootDeviceInfo(false)) {
        return failAndEnd("the pad did not answer the request for its information record");
    }
    const std::uint32_t mainVersionAddress = m_Pad.Info.application_version_flash_address;
    if (!UsableVersionAddress(mainVersionAddress)) {
        return failAndEnd(FormatText("the pad reports 0x%08x as the address of its version word",
                                     mainVersionAddress));
    }

    if (!ChooseFirmwarePackage()) {
        RefreshUpdateButton();
        return;
    }
    std::uint32_t packageTotal = GetPackagePayloadTotal(m_PackagePath);
    if (packageTotal == 0) {
        RefreshUpdateButton();
        return;
    }
    if (!m_PackageFile.Open(m_PackagePath)) {
        TRACE_DLG("open the %s file is error\r\n", m_PackagePath.c_str());
        RefreshUpdateButton();
        return;
    }
    const std::uint32_t fileLength = static_cast<std::uint32_t>(m_PackageFile.Length());
    std::optional<FirmwareImageHeader> header = ReadImageHeader(m_PackageFile);
    if (!header) {
        TRACE_DLG("read firmware header error\n");
        closeAndEnd();
        return;
    }
    const auto showProgress = [this, &packageTotal] {
        // 64-bit product: a 32-bit one would wrap for packages above 42 MB.
        const std::uint64_t percent =
            packageTotal != 0 ? std::uint64_t{m_Pad.UpdateState.bytesDone} * 100 / packageTotal
                              : 100;
        m_Ui.SetProgress(static_cast<int>(std::min<std::uint64_t>(percent, 100)));
    };
    const auto takeHeader = [this](const FirmwareImageHeader& next) {
        m_Pad.UpdateState.version = next.version;
        m_Pad.UpdateState.desAddress = next.desAddress;
        m_Pad.UpdateState.desLen = next.desLen;
    };
    const auto position = [this] { return static_cast<std::uint32_t>(m_PackageFile.Position()); };
    // The package was checked to tile the file, so a header that comes up short
    // before the file's end means the file shrank: the images after it were never
    // written and the run must not end as if the package had.
    const auto shrankAt = [this, fileLength](std::uint64_t at) {
        return FormatText("%s: no image header at 0x%llx, the file held 0x%x bytes when opened",
                          m_PackagePath.c_str(), static_cast<unsigned long long>(at), fileLength);
    };
    const auto finish = [this, &closeAndEnd] {
        TRACE_DLG("Reset gamepad\n");
        BootResetGamepad(m_Pad.Hid, m_Pad.RecvBuffer);
        m_Pad.UpdateIdle = 1;
        m_Ui.MessageBox("\n " + LoadLangString(TXT_UPGRADED) + " \n", LoadLangString(TXT_TITLE),
                        MessageButtons::Ok);
        m_Ui.ShowDoneText(true);
        m_Ui.SetProgress(0);
        closeAndEnd();
    };
    showProgress();

    for (;;) {
        ImageTarget target = TargetOf(*header);
        while (target == ImageTarget::Other) {
            m_Pad.McuAddressBit = 0;
            packageTotal -= m_Pad.UpdateState.desLen;
            if (!m_PackageFile.SeekForward(m_Pad.UpdateState.desLen)) return packageErrorAndEnd();
            const std::uint64_t headerAt = m_PackageFile.Position();
            header = ReadImageHeader(m_PackageFile);
            if (m_PackageFile.Failed()) return packageErrorAndEnd();
            if (!header && headerAt < fileLength) return failAndEnd(shrankAt(headerAt));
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
        std::uint32_t imageOffset = 0;

        if (StopRequested()) return stoppedAndEnd();
        if (!BootEraseFlash(m_Pad.Hid, m_Pad.RecvBuffer, m_Pad.UpdateIdle,
                            m_Pad.UpdateState.desAddress, m_Pad.UpdateState.desLen)) {
            if (StopRequested()) return stoppedAndEnd();
            TRACE_DLG("BootEraseFlash 0x%x len 0x%x error\r\n", m_Pad.UpdateState.desAddress,
                      m_Pad.UpdateState.desLen);
            LogLine("[Erase error]desAddress:0x%x desLen:0x%x\n", m_Pad.UpdateState.desAddress,
                    m_Pad.UpdateState.desLen);
            return failAndEnd();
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
            if (m_PackageFile.Failed()) return packageErrorAndEnd();
            // Fewer bytes than the image still holds: the file was cut or replaced
            // meanwhile. An image not written whole gets no version word.
            if (k < n)
                return failAndEnd(FormatText(
                    "%s: read %u of %u bytes at 0x%llx, 0x%x of the image's 0x%x bytes written",
                    m_PackagePath.c_str(), k, n, static_cast<unsigned long long>(readAt),
                    imageOffset, m_Pad.UpdateState.desLen));
            if (k == 0) {
                LogLine("Read file for none of data\n");
                break;
            }
            for (unsigned attemptsLeft = kWriteAttempts;;) {
                if (StopRequested()) return stoppedAndEnd();
                if (BootWriteFlash(m_Pad.Hid, m_Pad.RecvBuffer, m_Pad.McuAddressBit,
                                   m_Pad.UpdateState.chunk.data(),
                                   m_Pad.UpdateState.desAddress + imageOffset, k,
                                   m_Pad.UpdateState.desLen, true))
                    break;
                if (--attemptsLeft == 0) {
                    LogLine("Write flash timeout, abort!\n");
                    return failAndEnd();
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
        if (StopRequested()) return stoppedAndEnd();
        if (!BootSetVersion(m_Pad.Hid, m_Pad.RecvBuffer, m_Pad.McuAddressBit, versionAddress,
                            m_Pad.UpdateState.version)) {
            TRACE_DLG("Set Ostrel version error\r\n");
            LogLine("Set version error\n");
            return failAndEnd();
        }
        LogLine("Set version OK\n");

        TRACE_DLG("Position=0x%x\n", position());
        LogLine("Now Position=0x%x\n", position());
        LogLine("Try to read next fw header\n");
        const std::uint64_t headerAt = m_PackageFile.Position();
        header = ReadImageHeader(m_PackageFile);
        if (m_PackageFile.Failed()) return packageErrorAndEnd();
        if (!header && headerAt < fileLength) return failAndEnd(shrankAt(headerAt));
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
