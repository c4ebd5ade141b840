/*
 * Feeds arbitrary input bytes to the boot answer handling and to the application session, and
 * checks the outcome against rules restated here; the first one broken is reported through `why`.
 * The boot check classifies the bytes in the receive buffer, sends them through the decoders and
 * back, then replays them as the report a whole query reads. The application check lets the input
 * choose a starting state, then judges the session's decision on each 64-byte frame before
 * carrying it out. The rigs outlive a single input, so each check first resets the state it relies
 * on.
 */
#include "AnswerFuzzEntry.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "appmode/AppFrames.h"
#include "appmode/AppSession.h"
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

// The order decides: the first two bytes, then the echoed command, then the status. A done status
// for another command is therefore a Mismatch, and so is an unknown status for the right one. Both
// fields are little-endian, so bytes 4 and 5 holding 0x34 0x12 match command 0x1234.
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
    // Shared with the backend and its connection, so bytes written here are what the next read
    // returns. It is declared before `pad`, whose initializer uses it.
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

// A channel open on an in-memory application-mode pad whose writes go through
// while `refuseWrites` is clear.
struct AppRig {
    std::shared_ptr<bool> refuseWrites = std::make_shared<bool>(false);
    // The backend takes the product ID before the vendor ID. The connection shares the
    // `refuseWrites` flag, so flipping it takes effect at the next write on the channel already
    // open.
    CHid hid{std::make_unique<ReplayBackend>(true, std::make_shared<Report>(), 0x1A30, 0x4F7D,
                                             refuseWrites)};
    std::array<SupportedDevice, 2> rows{};

    AppRig() {
        SetTraceToStderr(false);
        hid.FindSupportedDevice();
        hid.OpenChannel();
        // Taken here because the check later stores either row in CurrentDevice.
        rows[0] = hid.CurrentDevice.Load();
        // The pad that takes only the mode switch: its start answer means boot mode.
        for (const SupportedDevice& row : SUPPORTED_DEVICES)
            if (row.modeSwitchOnly) rows[1] = row;
    }
};

// Makes the declaration order of AppPhase the order of a run; a phase inserted out of place would
// upset the forward-only check.
int Rank(AppPhase phase) {
    return static_cast<int>(phase);
}

template <typename Rig>
Rig& Instance() {
    // One rig for each type, built on first use, so the device search and channel opening are not
    // repeated for every input.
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

    // The last code is the command the input itself carries, so the echo always matches once and
    // the status rules are reached even when no fixed command fits.
    const std::uint16_t codes[] = {BOOT_CMD_WRITE_BLOCK, BOOT_CMD_WRITE_IMAGE,
                                   BOOT_CMD_ERASE,       BOOT_CMD_RESET,
                                   BOOT_CMD_GET_INFO,    korvex::ReadU16Le(bytes, 4)};
    for (std::uint16_t cmd : codes) {
        if (ClassifyBootResponse(pad.RecvBuffer, cmd) != ExpectedAnswer(bytes, cmd)) {
            why = "answer rule broken for command " + std::to_string(cmd);
            return false;
        }
    }

    // The header starts behind the zero byte and the mark. Equality after the round trip also
    // proves that no header byte is dropped by the decoder.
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
    // Index 0 holds the report ID, so input byte 0 lands at index 1.
    std::copy(bytes.begin(), bytes.end(), rig.report->begin() + 1);
    // Title, button and version must be back at their start values before the query, or those left
    // by the previous input would decide the checks below.
    rig.ui.Clear(rig.link);
    pad.devVersion = kVersionUnknown;
    rig.flow.versionShown = false;
    PadQuery(rig.flow).ReadBootDeviceInfo();
    if (ExpectedAnswer(bytes, BOOT_CMD_GET_INFO) == BootAnswer::Answered) {
        // A version of all ones is expected to come out as 0; any other value must arrive
        // unchanged.
        const std::uint32_t shown = info.version == 0xFFFFFFFF ? 0 : info.version;
        if (pad.devVersion != shown || !rig.flow.versionShown ||
            rig.ui.m_Title.rfind(LoadLangString(TXT_TITLE) + " (Fw v", 0) != 0) {
            why = "an answered query left version " + std::to_string(pad.devVersion.load()) +
                  " and title \"" + rig.ui.m_Title + "\"";
            return false;
        }
    } else if (pad.devVersion != kVersionUnknown || rig.ui.m_ButtonEnabled) {
        // Clear() left the button enabled, so finding it disabled shows that the query did it. A
        // busy report lands here too, since every further read brings the same one.
        why = "a query without an answer set a version or kept the button";
        return false;
    }
    return true;
}

bool CheckAppFrameInput(const std::uint8_t* data, std::size_t size, std::string& why) {
    AppRig& rig = Instance<AppRig>();
    g_LogEnabled = false;
    // Bytes 0-9: how far the run has come by the rules, the pad's row, desLen,
    // and from which frame on the writes fail; then 64-byte frames.
    std::vector<std::uint8_t> input(data, data + size);
    // Padding to 74 bytes keeps the reads of the first ten in range and guarantees at least one
    // frame.
    if (input.size() < 10 + 64) input.resize(10 + 64, 0);
    const unsigned reach = input[0] % 6;
    const SupportedDevice row = rig.rows[input[1] % 2];
    rig.hid.CurrentDevice.Store(row);
    rig.hid.DeviceType = row.DeviceType;
    // Small enough for every block to be sent on the way to the later phases.
    const std::uint32_t desLen = korvex::ReadU32Le(input, 2) % 4096;
    // A value of 2 lets frames 0 and 1 write and refuses from the third on; 0 refuses from the
    // first. The set-up before the frames always runs with writes accepted.
    const std::uint32_t refuseFrom = korvex::ReadU32Le(input, 6);
    *rig.refuseWrites = false;

    AppSession session(rig.hid);
    const std::array<std::uint8_t, 64> startAnswer{5, 0x00, APP_FRAME_START_ANSWER, 1};
    const std::array<std::uint8_t, 64> dataRequest{5, 0x00, APP_FRAME_FIRMWARE,
                                                   1, 0,    SET_FIRMWARE_DATA};
    // One full block is enough, as each send takes only its first `decision.length` bytes.
    const std::vector<std::uint8_t> zeros(kAppDataBlock, 0);
    // Drives the session as the flow does: each decision carried out.
    const auto act = [&](const AppDecision& decision) {
        if (decision.call == AppCall::Choose) {
            (void)session.Announce(0x000200C8, kMainMcuAddress, desLen);
        } else if (decision.call == AppCall::SendBlock) {
            (void)session.SendBlock(std::span(zeros.data(), decision.length));
        } else if (decision.call == AppCall::SendEnd) {
            (void)session.SendEnd();
        }
    };
    // The steps add up: reach 3 starts the run, feeds the start answer and one data request, while
    // 0 leaves a fresh session.
    if (reach >= 1) (void)session.Start();
    if (reach >= 2) act(session.Take(startAnswer));
    if (reach >= 3) act(session.Take(dataRequest));
    while (reach >= 4 && session.Phase() == AppPhase::Sending) act(session.Take(dataRequest));
    // With all blocks gone, one more data request is what draws the end command.
    if (reach >= 5) act(session.Take(dataRequest));

    // Already true when the set-up used up the run's one choice, so a Choose from any later frame
    // fails.
    bool chosen = session.Reached() >= AppPhase::Choosing;
    unsigned frame = 0;
    // A last partial frame is zero-filled: 100 input bytes give frames at offsets 10 and 74, the
    // second with 26 bytes of input.
    for (std::size_t offset = 10; offset < input.size(); offset += 64, ++frame) {
        std::array<std::uint8_t, 64> buffer{};
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(offset),
                    std::min<std::size_t>(64, input.size() - offset), buffer.begin());
        *rig.refuseWrites = frame >= refuseFrom;
        const AppPhase before = session.Phase();
        const std::uint32_t sentBefore = session.BytesSent();
        const AppDecision decision = session.Take(buffer);
        if (decision.call == AppCall::Choose) {
            if (chosen || before != AppPhase::AwaitingStart) {
                why = std::string("a second choice, or one while ") + AppPhaseName(before);
                return false;
            }
            chosen = true;
        }
        if (decision.call == AppCall::SendEnd && before != AppPhase::AllSent) {
            why = std::string("the end command asked for while ") + AppPhaseName(before);
            return false;
        }
        // With 4000 of 4095 bytes sent, the block must start at 4000 and hold 1 to 95 bytes. This
        // comes before act(), which would move the sent count and build a span of that length over
        // `zeros`.
        if (decision.call == AppCall::SendBlock &&
            (decision.offset != sentBefore || decision.length == 0 ||
             decision.length > static_cast<std::uint32_t>(kAppDataBlock) ||
             decision.offset + decision.length > session.ImageLength())) {
            why = "a block outside the image, or not the next one";
            return false;
        }
        act(decision);
        const AppPhase after = session.Phase();
        const std::uint32_t sent = session.BytesSent();
        // Forward only; a write that failed counts nothing and ends the run.
        if (after != AppPhase::Over && Rank(after) < Rank(before)) {
            why = std::string("the phase went from ") + AppPhaseName(before) + " to " +
                  AppPhaseName(after);
            return false;
        }
        // Once the end went out, only the pad's failure frame means anything
        // more: it did not take the image.
        const bool failedAfterEnd = before == AppPhase::Ended &&
                                    decision.call == AppCall::PadFailed && after == AppPhase::Over;
        if ((before == AppPhase::Over || before == AppPhase::Ended) && after != before &&
            !failedAfterEnd) {
            why = "a frame moved a run that was over";
            return false;
        }
        // With 100 bytes sent and a block of 50 asked for, the count must be 150 if the write
        // passed and still 100 if it was refused.
        if (*rig.refuseWrites
                ? sent != sentBefore
                : (decision.call == AppCall::SendBlock && sent != sentBefore + decision.length)) {
            why = "bytes counted as sent that were not written, or not counted";
            return false;
        }
        // None and Version are exempt because act() writes nothing for them, so a refused write
        // cannot end the run there.
        if (*rig.refuseWrites && decision.call != AppCall::None &&
            decision.call != AppCall::Version && after != AppPhase::Over) {
            why = "a frame that could not be written left the run going";
            return false;
        }
        // The `before != after` test spares a run that was already Ended when the frame came, as
        // the set-up can leave it.
        if (after == AppPhase::Ended && decision.call != AppCall::SendEnd && before != after) {
            why = "the run ended without the end command";
            return false;
        }
    }
    return true;
}
