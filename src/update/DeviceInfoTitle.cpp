#include <cstdio>
#include <string>

#include "boot/DeviceInfo.h"
#include "support/LangStrings.h"
#include "support/Trace.h"
#include "support/VersionText.h"
#include "update/Flows.h"
#include "update/PadProtocolOps.h"

// What is asked of a pad once it is found; for a boot-mode pad its device
// information, into the log and the title.

namespace {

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

}  // namespace

UpdateOutcome ChannelNotOpened(const CHid& hid, const std::string& openError) {
    if (const std::optional<std::uint32_t> holder = hid.HeldBy()) {
        // A tab of the page, or a program whose file gave no PID, is not named.
        if (*holder == 0)
            return MakeOutcome(OutcomeKind::Refused, OutcomeStep::Open, REASON_PAD_HELD);
        UpdateOutcome held =
            MakeOutcome(OutcomeKind::Refused, OutcomeStep::Open, REASON_PAD_IN_USE);
        held.numbers.pid = *holder;
        return held;
    }
    UpdateOutcome notOpened =
        MakeOutcome(OutcomeKind::Failed, OutcomeStep::Open, REASON_NOT_OPENED);
    notOpened.detail = openError;
    return notOpened;
}

PadQuery::Result PadQuery::Run() {
    m_Pad.devVersion = kVersionUnknown;
    m_Pad.InfoFromThisPad = false;
    std::string openError;
    if (!m_Pad.Hid.OpenChannel(&openError)) {
        // Nothing can be asked of a pad whose channel does not open, nor updated.
        TRACE_DLG("cannot open the channel of %s\n", m_Pad.Hid.DevicePath().c_str());
        m_Flow.link.EnableUpdateButton(false);
        return {ChannelNotOpened(m_Pad.Hid, openError), false};
    }
    const PadProtocolOps& protocol = ProtocolOf(m_Pad);
    UpdateOutcome answer = protocol.query(m_Flow);
    // A pad that did not tell its version stays usable: the update asks it again.
    const bool usable = !protocol.infoRecord || answer.Succeeded();
    return {std::move(answer), usable};
}

UpdateOutcome PadQuery::ReadBootDeviceInfo(bool showFailure) {
    LogLine("\n\n--------------------------------------------------------------------------\n");
    LogTimestamp();
    m_Pad.McuAddressBit = 0;

    std::array<std::uint8_t, GAMEAPD_INFO_T::kSize> raw{};
    if (const ::Result query =
            BootGetGamepadInfo(m_Pad.Boot, m_Pad.McuAddressBit, raw.data(),
                               static_cast<std::uint32_t>(raw.size()), &m_Flow.queryStop);
        !query) {
        // A query stopped because the window closes has nobody left to tell.
        m_Pad.InfoFromThisPad = false;
        if (m_Flow.queryStop) return MakeOutcome(OutcomeKind::Stopped, OutcomeStep::Query);
        m_Flow.link.EnableUpdateButton(false);
        if (showFailure) m_Flow.link.ShowMessage("Get device info error", "", MessageKind::Notice);
        LogLine("Get device info error");
        UpdateOutcome failed = MakeOutcome(
            query.Kind() == ResultKind::PadGone ? OutcomeKind::PadGone : OutcomeKind::Failed,
            OutcomeStep::Query, REASON_NO_INFO);
        failed.detail = query.Reason();
        failed.numbers.status = query.PadStatus();
        return failed;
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
    LogLine("version=0x%x (v%s)\n", info.version,
            FormatVersionWord(info.version, {1, BetaShown::AlwaysLowByte}).c_str());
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
    const std::string shown =
        FormatText("%s (Fw v%s r%d)", title.c_str(), FormatVersionWord(version).c_str(), revision);
    m_Flow.versionShown = true;
    TRACE_DLG("msg_version=%s\n", shown.c_str());
    m_Flow.link.SetTitle(shown, version);
    return MakeOutcome(OutcomeKind::Answered, OutcomeStep::Query);
}
