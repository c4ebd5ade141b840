/*
 * Keeps one application-mode run in step with the pad. Start sends the request; after that the
 * caller passes each report to Take, which returns a decision, and the caller answers it with
 * Announce, SendBlock or SendEnd. Those sends check the phase and move it on only after a
 * successful write, so m_Phase, m_Sent and m_Length describe what really went out. A failed or
 * out-of-step send ends the run in Over. Nothing leads back to Idle, so each run needs its own
 * session.
 */
#include "appmode/AppSession.h"

#include <algorithm>
#include <cstdio>

#include "appmode/AppFrames.h"
#include "device/Hid.h"
#include "support/ByteOrder.h"
#include "support/Trace.h"

namespace {

// Where a read leaves the frame: length byte, 00, type, body length (u16),
// firmware command, data length (u16), data.
constexpr std::size_t kMarkAt = 1;
constexpr std::size_t kTypeAt = 2;
// SendFirmwarePacket puts the command at frame byte 4; here it is 5, because a read keeps the
// length byte in front. The version word follows the two data-length bytes, hence 8.
constexpr std::size_t kCommandAt = 5;
constexpr std::size_t kVersionAt = 8;

}  // namespace

const char* AppPhaseName(AppPhase phase) {
    switch (phase) {
        case AppPhase::Idle:
            return "no run";
        case AppPhase::AwaitingStart:
            return "waiting for the start answer";
        case AppPhase::Choosing:
            return "choosing";
        case AppPhase::Announced:
            return "firmware announced";
        case AppPhase::Sending:
            return "sending";
        case AppPhase::AllSent:
            return "all sent";
        case AppPhase::Ended:
            return "ended";
        case AppPhase::Over:
            return "over";
    }
    // Reached only by a value outside the enumeration; the switch has no default.
    return "over";
}

// Over is not recorded in m_Reached, so a run that fails while sending still reports Sending as
// its furthest phase.
void AppSession::MoveTo(AppPhase phase) {
    if (phase != AppPhase::Over) m_Reached = phase;
    m_Phase = phase;
}

// The shared way out for failed sends: the phase changes first, so later frames are ignored even
// if the caller does nothing with the Result.
Result AppSession::Over(ResultKind kind, std::string reason) {
    MoveTo(AppPhase::Over);
    return OnChannel(m_Hid, Result::Fail(kind, std::move(reason)));
}

Result AppSession::Start() {
    if (m_Phase != AppPhase::Idle)
        return Over(ResultKind::OutOfStep, "the start request: a run is already under way");
    m_Length = 0;
    m_Sent = 0;
    m_Reached = AppPhase::Idle;
    if (const Result sent = SendAppCommand(m_Hid, APP_FRAME_START_REQUEST, 0); !sent)
        return Over(sent.Kind(), "the start request could not be written");
    MoveTo(AppPhase::AwaitingStart);
    return {};
}

// Leaves the phase and the counters alone, so a stray frame cannot disturb a running transfer; the
// text records how far the run had got.
AppDecision AppSession::Ignore(const char* what) const {
    AppDecision ignored;
    ignored.ignored = FormatText("%s while %s, 0x%x of 0x%x bytes sent; ignored", what,
                                 AppPhaseName(m_Phase), m_Sent, m_Length);
    return ignored;
}

// Derived from m_Sent without advancing it, so a data request repeated before the block is written
// asks for the same block again. With an image of 80 bytes and 64 sent, the answer is offset 64,
// length 16.
AppDecision AppSession::NextBlock() const {
    AppDecision block;
    block.call = AppCall::SendBlock;
    block.offset = m_Sent;
    // Whole blocks up to the image's end and not a byte past it.
    block.length = std::min<std::uint32_t>(m_Length - m_Sent, kAppDataBlock);
    return block;
}

AppDecision AppSession::Take(std::span<const std::uint8_t, 64> buffer) {
    if (buffer[kMarkAt] != 0x00) {
        AppDecision none;
        none.ignored = FormatText("not an application frame (byte 1 is 0x%02x)", buffer[kMarkAt]);
        return none;
    }
    const std::uint8_t type = buffer[kTypeAt];
    if (type == APP_FRAME_START_ANSWER) {
        // Only the answer to this run's request leads to a choice; a late or
        // repeated one never starts a second.
        if (m_Phase != AppPhase::AwaitingStart) return Ignore("a start answer");
        AppDecision decision;
        if (m_Hid.FramedDevice().TakesApplicationUpdate()) {
            MoveTo(AppPhase::Choosing);
            decision.call = AppCall::Choose;
        } else {
            // The run ends without a failure Result here; the decision itself tells the caller
            // that boot mode is needed.
            MoveTo(AppPhase::Over);
            decision.call = AppCall::NeedBootMode;
        }
        return decision;
    }
    if (type != APP_FRAME_FIRMWARE) {
        char what[40];
        std::snprintf(what, sizeof what, "a frame of type %u", type);
        return Ignore(what);
    }
    const std::uint8_t command = buffer[kCommandAt];
    AppDecision decision;
    switch (command) {
        case APP_CMD_VERSION:
            // Information, not part of the transfer: taken in any phase.
            decision.call = AppCall::Version;
            decision.version = korvex::ReadU32Le(buffer, kVersionAt);
            return decision;
        case SET_FIRMWARE_DATA:
            switch (m_Phase) {
                case AppPhase::AwaitingStart:
                    // Nothing of this run was sent: the pad is inside another transfer.
                    MoveTo(AppPhase::Over);
                    decision.call = AppCall::EarlyData;
                    return decision;
                // The phase stays as it is until SendBlock has written the block.
                case AppPhase::Announced:
                case AppPhase::Sending:
                    return NextBlock();
                // Repeated requests keep getting SendEnd until the end command is written; in
                // Ended they are ignored.
                case AppPhase::AllSent:
                    decision.call = AppCall::SendEnd;
                    return decision;
                default:
                    return Ignore("a data request");
            }
        // Both codes are handled alike. In Idle, Choosing and Over a failure report is ignored, as
        // no transfer of this run is open then.
        case APP_CMD_UPDATE_FAILED:
        case APP_CMD_UPDATE_FAILED_ALT:
            switch (m_Phase) {
                case AppPhase::AwaitingStart:
                case AppPhase::Announced:
                case AppPhase::Sending:
                case AppPhase::AllSent:
                // The pad's answer to the end command: it did not take the image.
                case AppPhase::Ended:
                    MoveTo(AppPhase::Over);
                    decision.call = AppCall::PadFailed;
                    return decision;
                default:
                    return Ignore("a failure report");
            }
        default: {
            char what[48];
            std::snprintf(what, sizeof what, "firmware command %u", command);
            return Ignore(what);
        }
    }
}

Result AppSession::Announce(std::uint32_t version, std::uint32_t desAddress, std::uint32_t desLen) {
    if (m_Phase != AppPhase::Choosing)
        return Over(
            ResultKind::OutOfStep,
            FormatText("the firmware description: not asked for (%s)", AppPhaseName(m_Phase)));
    if (const Result sent = SendFirmwareInfo(m_Hid, version, desAddress, desLen); !sent)
        return Over(sent.Kind(), "the firmware description could not be written");
    // Set only after the write, so ImageLength() stays 0 for a description that never went out.
    m_Length = desLen;
    m_Sent = 0;
    // An empty image has no blocks, so the next data request must lead straight to the end
    // command; in Announced it would ask for a block of zero bytes.
    MoveTo(desLen == 0 ? AppPhase::AllSent : AppPhase::Announced);
    return {};
}

Result AppSession::SendBlock(std::span<const std::uint8_t> block) {
    if (m_Phase != AppPhase::Announced && m_Phase != AppPhase::Sending)
        return Over(ResultKind::OutOfStep,
                    FormatText("a data block: not asked for (%s)", AppPhaseName(m_Phase)));
    // Works out the expected block afresh instead of trusting the caller: a block of the wrong
    // size would shift every later offset, so it ends the run before anything is written.
    const AppDecision asked = NextBlock();
    if (block.size() != asked.length)
        return Over(ResultKind::OutOfStep,
                    FormatText("the data block at 0x%x: %zu bytes where the image has %u",
                               asked.offset, block.size(), asked.length));
    if (const Result sent = SendFirmwarePacket(m_Hid, APP_CMD_FIRMWARE_DATA, block.data(),
                                               static_cast<int>(block.size()));
        !sent)
        return Over(sent.Kind(),
                    FormatText("the data block at 0x%x could not be written", asked.offset));
    // An 80-byte image moves m_Sent through 32, 64 and 80; the third block reaches m_Length and
    // turns Sending into AllSent.
    m_Sent += asked.length;
    MoveTo(m_Sent >= m_Length ? AppPhase::AllSent : AppPhase::Sending);
    return {};
}

Result AppSession::SendEnd() {
    if (m_Phase != AppPhase::AllSent)
        return Over(ResultKind::OutOfStep,
                    FormatText("the end command: not due (%s)", AppPhaseName(m_Phase)));
    if (const Result sent = SendFirmwarePacket(m_Hid, APP_CMD_FIRMWARE_END, nullptr, 0); !sent)
        return Over(sent.Kind(), "the end command could not be written");
    // Take still accepts a failure report in Ended. The run is then Over, while Reached() goes on
    // saying Ended.
    MoveTo(AppPhase::Ended);
    return {};
}
