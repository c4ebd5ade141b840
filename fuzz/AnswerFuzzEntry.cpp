#include "AnswerFuzzEntry.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "boot/BootPacket.h"
#include "boot/DeviceInfo.h"
#include "package/Package.h"
#include "support/ByteOrder.h"
#include "support/LangStrings.h"
#include "support/Trace.h"
#include "update/Flows.h"
#include "update/FrontEndLink.h"
#include "update/PadContext.h"

namespace {

using Report = std::array<std::uint8_t, 65>;

// The input's first 64 bytes, zero-filled, as a read leaves them in the receive buffer.
std::array<std::uint8_t, 64> BufferOf(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, 64> bytes{};
    std::copy_n(data, std::min(size, bytes.size()), bytes.begin());
    return bytes;
}

BootAnswer ExpectedAnswer(const std::array<std::uint8_t, 64>& bytes, std::uint16_t cmd) {
    if (bytes[0] != 0x00 || bytes[1] != BOOT_PACKET_MARK) return BootAnswer::NotBootResponse;
    const std::uint16_t status = korvex::ReadU16Le(bytes, 2);
    if (korvex::ReadU16Le(bytes, 4) != cmd) return BootAnswer::Mismatch;
    if (status == BOOT_STATUS_DONE) return BootAnswer::Answered;
    if (status == BOOT_STATUS_BUSY) return BootAnswer::Busy;
    return BootAnswer::Mismatch;
}

// A pad context whose channel is open on an in-memory boot-mode pad.
struct BootRig {
    std::shared_ptr<Report> report = std::make_shared<Report>();
    SilentUi ui;
    FrontEndLink link{ui};
    PadContext pad{std::make_unique<ReplayBackend>(true, report)};
    FlowContext flow{pad, link};

    BootRig() {
        SetTraceToStderr(false);
        pad.Hid.FindSupportedDevice();
        pad.Hid.OpenChannel();
    }
};

// A pad context without a pad (every write fails) and a small package in memory.
struct AppRig {
    SilentUi ui;
    FrontEndLink link{ui};
    PadContext pad{std::make_unique<ReplayBackend>(false, nullptr)};
    FlowContext flow{pad, link};

    AppRig() {
        SetTraceToStderr(false);
        FirmwareImageHeader header;
        header.version = 0x000200C8;
        header.desAddress = kMainMcuAddress;
        header.desLen = 100;
        const auto encoded = header.Encode();
        std::vector<std::uint8_t> file(encoded.begin(), encoded.end());
        for (int i = 0; i < 100; ++i) file.push_back(static_cast<std::uint8_t>(i));
        flow.packagePath = "package.dat";
        flow.package = std::make_shared<const Package>(flow.packagePath, std::move(file));
    }
};

template <typename Rig>
Rig& Instance() {
    static Rig rig;
    return rig;
}

}  // namespace

bool CheckBootResponseInput(const std::uint8_t* data, std::size_t size, std::string& why) {
    BootRig& rig = Instance<BootRig>();
    PadContext& pad = rig.pad;
    g_LogEnabled = false;
    const std::array<std::uint8_t, 64> bytes = BufferOf(data, size);
    std::copy(bytes.begin(), bytes.end(), pad.RecvBuffer.begin());

    const std::uint16_t codes[] = {BOOT_CMD_WRITE_BLOCK, BOOT_CMD_WRITE_IMAGE,
                                   BOOT_CMD_ERASE,       BOOT_CMD_RESET,
                                   BOOT_CMD_GET_INFO,    korvex::ReadU16Le(bytes, 4)};
    for (std::uint16_t cmd : codes) {
        if (ClassifyBootResponse(pad.RecvBuffer, cmd) != ExpectedAnswer(bytes, cmd)) {
            why = "answer rule broken for command " + std::to_string(cmd);
            return false;
        }
    }

    const auto headerBytes = std::span(bytes).subspan(2, BootPacketHeader::kSize);
    std::array<std::uint8_t, BootPacketHeader::kSize> again{};
    BootPacketHeader::Decode(headerBytes).Encode(again);
    if (!std::equal(again.begin(), again.end(), headerBytes.begin())) {
        why = "header does not survive decode and encode";
        return false;
    }
    const auto recordBytes = std::span(bytes).subspan(18, GAMEAPD_INFO_T::kSize);
    const GAMEAPD_INFO_T info = GAMEAPD_INFO_T::Decode(recordBytes);
    const auto record = info.Encode();
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (i != 3 && record[i] != recordBytes[i]) {  // byte 3 is not part of any field
            why = "information record does not survive decode and encode";
            return false;
        }
    }

    // The same report as every answer to the information query.
    (*rig.report)[0] = 0x00;
    std::copy(bytes.begin(), bytes.end(), rig.report->begin() + 1);
    rig.ui.Clear(rig.link);
    pad.devVersion = kVersionUnknown;
    rig.flow.versionShown = false;
    PadQuery(rig.flow).ReadBootDeviceInfo();
    if (ExpectedAnswer(bytes, BOOT_CMD_GET_INFO) == BootAnswer::Answered) {
        const std::uint32_t shown = info.version == 0xFFFFFFFF ? 0 : info.version;
        if (pad.devVersion != shown || !rig.flow.versionShown ||
            rig.ui.m_Title.rfind(LoadLangString(TXT_TITLE) + " (Fw v", 0) != 0) {
            why = "an answered query left version " + std::to_string(pad.devVersion.load()) +
                  " and title \"" + rig.ui.m_Title + "\"";
            return false;
        }
    } else if (pad.devVersion != kVersionUnknown || rig.ui.m_ButtonEnabled) {
        why = "a query without an answer set a version or kept the button";
        return false;
    }
    return true;
}

bool CheckAppFrameInput(const std::uint8_t* data, std::size_t size, std::string& why) {
    AppRig& rig = Instance<AppRig>();
    PadContext& pad = rig.pad;
    AppModeRun run(rig.flow);
    g_LogEnabled = false;
    // Bytes 0-9: transfer state, device row, desLen, bytesDone; then 64-byte frames.
    std::vector<std::uint8_t> input(data, data + size);
    if (input.size() < 10 + 64) input.resize(10 + 64, 0);

    rig.flow.modeSwitchTimer.Stop();
    pad.AppTransferState = static_cast<AppTransferPhase>(input[0] % 4);
    const std::size_t row = input[1] % (SUPPORTED_DEVICES.size() + 1);
    pad.Hid.CurrentDevice.Store(row < SUPPORTED_DEVICES.size() ? SUPPORTED_DEVICES[row]
                                                               : SupportedDevice{});
    pad.Hid.DeviceType = pad.Hid.CurrentDevice.Load().DeviceType;
    pad.UpdateState.desLen = korvex::ReadU32Le(input, 2);
    pad.UpdateState.bytesDone = korvex::ReadU32Le(input, 6);
    pad.UpdateIdle = UpdateRun::Running;
    rig.ui.Clear(rig.link);

    for (std::size_t offset = 10; offset < input.size(); offset += 64) {
        pad.RecvBuffer.fill(0);
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(offset),
                    std::min<std::size_t>(64, input.size() - offset), pad.RecvBuffer.begin());
        using Phase = AppTransferPhase;
        const Phase before = pad.AppTransferState;
        const bool idleBefore = pad.UpdateIdle != UpdateRun::Running;
        run.DispatchAppFrame();
        const Phase after = pad.AppTransferState;
        // Forward only, a first block that is the whole image straight to AllSent;
        // back to Idle only by the end command or a stop.
        const bool forward = (before == Phase::Confirmed && after == Phase::Sending) ||
                             (before == Phase::Sending && after == Phase::AllSent) ||
                             (before == Phase::Confirmed && after == Phase::AllSent);
        if (after != before && !forward && after != Phase::Idle) {
            why = "transfer state went from " + std::to_string(static_cast<int>(before)) + " to " +
                  std::to_string(static_cast<int>(after));
            return false;
        }
        // A request in a run that sent nothing is never taken for the end.
        if (before == Phase::Idle && !idleBefore && rig.ui.m_DoneShown) {
            why = "a data request with no transfer under way ended the run as a success";
            return false;
        }
        if (rig.ui.m_LowestProgress < 0 || rig.ui.m_HighestProgress > 100) {
            why = "progress outside 0..100";
            return false;
        }
    }
    rig.flow.modeSwitchTimer.Stop();
    return true;
}
