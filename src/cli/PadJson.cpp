// The JSON that info and flash write: the pad, its record, a version, and what
// one pad's flash did.

#include <array>
#include <utility>

#include "PadCommands.h"
#include "support/LangStrings.h"
#include "support/Trace.h"

namespace korvex::cli {

namespace {

// The words go out as plain decimal numbers, so no escaping is needed: {1, 2, 3} becomes [1,2,3].
std::string WordsJson(const std::array<std::uint32_t, 3>& words) {
    return FormatText("[%u,%u,%u]", words[0], words[1], words[2]);
}

// A run's result as JSON members: its kind, step, reason in the interface
// language, and the numbers it knows; null members when no run was made.
std::string ResultJsonMembers(const std::optional<UpdateOutcome>& result) {
    // The text has no outer braces because Json places it between its own members. This early
    // return keeps the same four keys as a real result, so a reader finds them in either case.
    if (!result) return "\"kind\":null,\"step\":null,\"reason\":null,\"numbers\":{}";
    const OutcomeNumbers& n = result->numbers;
    // The table holds pointers to the optionals inside the result, which outlives this call. Its
    // order is the order of the keys in the output.
    const std::pair<const char*, const std::optional<std::uint32_t>*> fields[] = {
        {"image", &n.image},
        {"offset", &n.offset},
        {"length", &n.length},
        {"bytesDone", &n.bytesDone},
        {"bytesTotal", &n.bytesTotal},
        {"address", &n.address},
        {"status", &n.status},
        {"fileOffset", &n.fileOffset},
        {"fileLength", &n.fileLength},
        {"readGot", &n.readGot},
        {"readWanted", &n.readWanted},
        {"milliseconds", &n.milliseconds},
        {"pid", &n.pid},
    };
    std::string numbers;
    for (const auto& [name, value] : fields) {
        // This tests whether the number is known, not whether it is zero. With only offset 0 and
        // length 256 set, the output is "offset":0,"length":256.
        if (!*value) continue;
        if (!numbers.empty()) numbers += ',';
        numbers += FormatText("\"%s\":%u", name, **value);
    }
    const std::string reason = OutcomeReason(*result);
    // The reason's %s has no quotes around it in the format: null must stay bare, and JsonString
    // brings the quotes for a text.
    return FormatText("\"kind\":\"%s\",\"step\":\"%s\",\"reason\":%s,\"numbers\":{%s}",
                      OutcomeKindName(result->kind), OutcomeStepName(result->step),
                      reason.empty() ? "null" : JsonString(reason).c_str(), numbers.c_str());
}

}  // namespace

// Returns members without braces, so that the caller can wrap them, as PadFlash::Find does. The
// device is loaded once, so its ids and type come from the same snapshot.
std::string PadJsonMembers(UpdateController& controller) {
    const SupportedDevice device = controller.Pad().Hid.CurrentDevice.Load();
    return FormatText("\"path\":%s,\"device\":\"%04x:%04x\",\"deviceType\":%d,\"mode\":\"%s\"",
                      JsonString(controller.Pad().Hid.DevicePath()).c_str(), device.vendorId,
                      device.productId, device.DeviceType, ProtocolOf(controller.Pad()).name);
}

// An unknown version becomes a bare null instead of an object, so the marker value is never shown
// as a real version.
std::string VersionJson(std::uint32_t versionWord) {
    if (versionWord == kVersionUnknown) return "null";
    return FormatText("{\"versionWord\":%u,\"version\":%s}", versionWord,
                      JsonString(VersionWithBeta(versionWord)).c_str());
}

// The braces in unsigned{...} widen the smaller fields to what %u reads, and would not compile if
// a value could be narrowed.
std::string RecordJson(const GAMEAPD_INFO_T& info) {
    return FormatText(
        "{\"pid\":%u,\"subPid\":%u,\"version\":%u,\"revision\":%u,\"uid\":%s,\"bootId\":%s,"
        "\"bootIdAddress\":%u,\"appIdAddress\":%u,\"versionAddress\":%u}",
        unsigned{info.pid}, unsigned{info.sub_pid}, info.version, unsigned{info.revision},
        WordsJson(info.uid).c_str(), WordsJson(info.boot_id).c_str(), info.boot_id_flash_address,
        info.application_id_flash_address, info.application_version_flash_address);
}

// The order of the tests decides the word. A failed open wins over everything; a finished update
// is then judged by how the pad came back, before the result is looked at, since PadFlash::Update
// leaves an Upgraded result there too. A pad in use is picked out before the switch, which would
// otherwise name it by its kind alone.
const char* FlashReport::Outcome() const {
    if (!openError.empty()) return "cannot-open";
    if (updateDone) {
        switch (comeBack) {
            case ComeBack::Back:
                return "upgraded";
            case ComeBack::OtherVersion:
                return "other-version";
            case ComeBack::NotBack:
                return "not-back";
            case ComeBack::NotChecked:
                return "written";
        }
    }
    if (noPad) return "no-pad";
    // Without a recorded result there is no kind to read, so the run counts as failed.
    if (!result) return "failed";
    if (PadInUse(*result)) return "in-use";
    switch (result->kind) {
        case OutcomeKind::Cancelled:
            return "cancelled";
        case OutcomeKind::Stopped:
            return "stopped";
        case OutcomeKind::Refused:
            // The same split as in PadFlash::Update: a refusal at the check is the package's, a
            // refusal at another step is a failed update.
            return result->step == OutcomeStep::Check ? "package-refused" : "failed";
        case OutcomeKind::Failed:
        case OutcomeKind::PadGone:
            // The pad was there but did not answer what it was asked.
            return result->step == OutcomeStep::Query ? "no-pad" : "failed";
        default:
            return "failed";
    }
}

// The pad member goes in as it stands, so it must already be a complete JSON value; Find stores an
// object there. Texts pass through JsonString, and an empty path or open error becomes null. The
// report ends with a newline, and seconds are rounded to three places: 12.3456 is written as
// 12.346.
std::string FlashReport::Json(int status, double seconds) const {
    const char* outcome = Outcome();
    return FormatText(
        "{\"pad\":%s,\"package\":{\"file\":%s,\"version\":%s},"
        "\"versionBefore\":%s,\"versionAfter\":%s,\"pathAfter\":%s,"
        "\"outcome\":\"%s\",%s,\"openError\":%s,\"exitStatus\":%d,\"seconds\":%.3f}\n",
        pad.c_str(), JsonString(packageFile).c_str(), VersionJson(packageVersion).c_str(),
        VersionJson(versionBefore).c_str(), VersionJson(versionAfter).c_str(),
        pathAfter.empty() ? "null" : JsonString(pathAfter).c_str(), outcome,
        ResultJsonMembers(result).c_str(),
        openError.empty() ? "null" : JsonString(openError).c_str(), status, seconds);
}

}  // namespace korvex::cli
