#include "boot/DeviceInfo.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/Clock.h"
#include "app/LangStrings.h"
#include "app/Trace.h"
#include "app/UpdateController.h"
#include "boot/BootPacket.h"
#include "device/ByteOrder.h"
#include "device/Hid.h"

using korvex::ReadU16Le;
using korvex::ReadU32Le;
using korvex::WriteU16Le;
using korvex::WriteU32Le;

namespace {

constexpr unsigned kInfoReads = 5;
constexpr std::uint32_t kResendPauseMs = 300;
// The record is the data area of the answer.
constexpr std::size_t kInfoOffset = 18;
static_assert(kInfoOffset + GAMEAPD_INFO_T::kSize == 64);

const char* SubPidLetter(std::uint8_t subPid) {
    switch (subPid) {
        case 1:
            return "A";
        case 2:
            return "B";
        default:
            return "Unknown";
    }
}

// The pad's version number in hundredths, as the title and the log print it: in
// single precision, so 105 logs as 1.0 with one decimal.
double Hundredths(std::uint32_t number) {
    return static_cast<double>(static_cast<float>(number) / 100.0f);
}

}  // namespace

GAMEAPD_INFO_T GAMEAPD_INFO_T::Decode(std::span<const std::uint8_t> bytes) {
    GAMEAPD_INFO_T info;
    info.pid = ReadU16Le(bytes, 0);
    info.sub_pid = bytes.size() > 2 ? bytes[2] : 0;
    info.version = ReadU32Le(bytes, 4);
    for (std::size_t i = 0; i < 3; ++i) {
        info.uid[i] = ReadU32Le(bytes, 8 + 4 * i);
        info.boot_id[i] = ReadU32Le(bytes, 20 + 4 * i);
    }
    info.boot_id_flash_address = ReadU32Le(bytes, 32);
    info.application_id_flash_address = ReadU32Le(bytes, 36);
    info.application_version_flash_address = ReadU32Le(bytes, 40);
    info.revision = ReadU16Le(bytes, 44);
    return info;
}

std::array<std::uint8_t, GAMEAPD_INFO_T::kSize> GAMEAPD_INFO_T::Encode() const {
    std::array<std::uint8_t, kSize> bytes{};
    WriteU16Le(bytes, 0, pid);
    bytes[2] = sub_pid;
    WriteU32Le(bytes, 4, version);
    for (std::size_t i = 0; i < 3; ++i) {
        WriteU32Le(bytes, 8 + 4 * i, uid[i]);
        WriteU32Le(bytes, 20 + 4 * i, boot_id[i]);
    }
    WriteU32Le(bytes, 32, boot_id_flash_address);
    WriteU32Le(bytes, 36, application_id_flash_address);
    WriteU32Le(bytes, 40, application_version_flash_address);
    WriteU16Le(bytes, 44, revision);
    return bytes;
}

bool BootGetGamepadInfo(CHid& hid, ReportBuffer& recv, std::uint32_t mcuAddressBit,
                        std::uint8_t* destination, std::uint32_t len,
                        const std::atomic<bool>* stop) {
    const auto stopped = [stop] { return stop != nullptr && stop->load(); };
    TRACE_DLG("BootGetGamepadInfo: len 0x%x\r\n", len);
    TRACE_DLG("sizeof(GAMEAPD_INFO_T)=%d\n", static_cast<int>(GAMEAPD_INFO_T::kSize));
    len = std::min<std::uint32_t>(len, GAMEAPD_INFO_T::kSize);
    hid.DropPendingReports();
    SendBootPacket(hid, nullptr, GAMEAPD_INFO_T::kSize, mcuAddressBit, GAMEAPD_INFO_T::kSize,
                   BOOT_CMD_GET_INFO, 0);
    for (unsigned cycle = 0; cycle < kInfoReads && !stopped(); ++cycle) {
        const std::uint32_t result =
            hid.ReadReport(recv.data(), static_cast<std::uint32_t>(recv.size()));
        if (result != 0) {
            TRACE_DLG("recv() failed with error code 0x%x\n", result);
            PauseMs(kResendPauseMs);
            if (stopped()) break;
            SendBootPacket(hid, nullptr, 0, 0, 0, BOOT_CMD_GET_INFO, 0);
            continue;
        }
        TRACE_DUMP_DLG("info=", recv.data(), static_cast<std::uint16_t>(recv.size()));
        if (ClassifyBootResponse(recv, BOOT_CMD_GET_INFO) == BootAnswer::Answered) {
            std::copy_n(recv.begin() + kInfoOffset, len, destination);
            return true;
        }
    }
    return false;
}

bool UpdateController::ReadBootDeviceInfo(bool showFailure) {
    LogLine("\n\n--------------------------------------------------------------------------\n");
    LogTimestamp();
    m_Pad.McuAddressBit = 0;

    std::array<std::uint8_t, GAMEAPD_INFO_T::kSize> raw{};
    if (!BootGetGamepadInfo(m_Pad.Hid, m_Pad.RecvBuffer, m_Pad.McuAddressBit, raw.data(),
                            static_cast<std::uint32_t>(raw.size()), &m_QueryStop)) {
        // A query stopped because the window closes has nobody left to tell.
        m_Pad.InfoFromThisPad = false;
        if (m_QueryStop) return false;
        m_Ui.EnableUpdateButton(false);
        if (showFailure) m_Ui.MessageBox("Get device info error", "", MessageButtons::Ok);
        LogLine("Get device info error");
        return false;
    }
    m_Pad.Info = GAMEAPD_INFO_T::Decode(raw);
    m_Pad.InfoFromThisPad = true;
    const GAMEAPD_INFO_T& info = m_Pad.Info;

    TRACE_DUMP_DLG("g_Info=", raw.data(), static_cast<std::uint16_t>(raw.size()));
    TRACE_DLG("boot_id_flash_address=0x%x\r\n", info.boot_id_flash_address);
    TRACE_DLG("application_id_flash_address=0x%x\r\n", info.application_id_flash_address);
    TRACE_DLG("application_version_flash_address=0x%x\r\n", info.application_version_flash_address);

    // The log shows the raw record; only bits 16-23 of the beta number fit its line.
    LogLine("Get gamepad info ok!\n");
    LogLine("pid=0x%04x\n", info.pid);
    LogLine("sub_pid=%d (%s)\n", info.sub_pid, SubPidLetter(info.sub_pid));
    LogLine("version=0x%x (v%.1f beta%d)\n", info.version, Hundredths(info.version & 0xFFFF),
            static_cast<int>((info.version >> 16) & 0xFF));
    LogLine("revision=%d\n", info.revision);
    LogLine("uid=%08x %08x %08x\n", info.uid[0], info.uid[1], info.uid[2]);
    LogLine("boot_id=%08x %08x %08x\n", info.boot_id[0], info.boot_id[1], info.boot_id[2]);
    LogLine("bootIDAddr=0x%x\n", info.boot_id_flash_address);
    LogLine("appIDAddr=0x%x\n", info.application_id_flash_address);
    LogLine("VerAddr=0x%x\n", info.application_version_flash_address);

    // A pad without a firmware version or revision reports all ones.
    const std::uint32_t version = info.version == 0xFFFFFFFF ? 0 : info.version;
    const unsigned revision = info.revision == 0xFFFF ? 0 : info.revision;
    TRACE_DLG("version 0x%x\r\n", version);
    m_Pad.devVersion = version;
    TRACE_DLG("cur_devVersion 0x%x\n", version);

    const std::string title = LoadLangString(TXT_TITLE);
    const unsigned beta = version >> 16;
    const std::string shown =
        beta != 0 ? FormatText("%s (Fw v%0.2f beta%d r%d)", title.c_str(),
                               Hundredths(version & 0xFFFF), beta, revision)
                  : FormatText("%s (Fw v%0.2f r%d)", title.c_str(), Hundredths(version), revision);
    m_VersionShown = true;
    TRACE_DLG("msg_version=%s\n", shown.c_str());
    m_Ui.SetTitle(shown);
    return true;
}
