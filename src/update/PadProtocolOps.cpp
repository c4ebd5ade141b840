#include "update/PadProtocolOps.h"

#include <array>
#include <optional>
#include <vector>

#include "update/Flows.h"

namespace {

// The boot-mode run writes every image: the whole file must be images, and the
// main MCU's version word goes where the record read from this pad says.
PackageCheck CheckForBootCommands(const PadContext& pad, const Package& package) {
    if (PackageCheck whole = CheckPackage(package); whole.verdict != PackageVerdict::Usable)
        return whole;
    std::optional<std::uint32_t> versionAddress;
    if (pad.InfoFromThisPad) versionAddress = pad.Info.application_version_flash_address;
    return CheckImagesForUpdate(package, true, versionAddress);
}

PackageCheck CheckForApplicationFrames(const PadContext&, const Package& package) {
    return CheckImagesForUpdate(package, false, std::nullopt);
}

// The images the boot-mode run erases and writes: those for either MCU, up to
// the package's end.
std::uint64_t BootCommandsPayload(const Package& package) {
    std::uint64_t bytes = 0;
    for (const PackageImage& image : package.Images()) {
        if (image.afterEnd) break;
        if (image.target != ImageTarget::Other) bytes += image.header.desLen;
    }
    return bytes;
}

// The application-mode run sends the first image alone.
std::uint64_t ApplicationFramesPayload(const Package& package) {
    const std::vector<PackageImage>& images = package.Images();
    if (images.empty() || images.front().afterEnd) return 0;
    return images.front().header.desLen;
}

constexpr std::array<PadProtocolOps, 2> kProtocols = {{
    {
        .protocol = PadProtocol::BootCommands,
        .name = "boot",
        .query = [](FlowContext& flow) { return PadQuery(flow).ReadBootDeviceInfo(); },
        .infoRecord = true,
        .run = RunBootModeUpdate,
        .check = CheckForBootCommands,
        .payloadBytes = BootCommandsPayload,
        // The bootloader stays until an update ends with its reset.
        .afterStop = "the pad stays in boot mode, flash it again",
    },
    {
        .protocol = PadProtocol::ApplicationFrames,
        .name = "application",
        .query = [](FlowContext& flow) { return AppModeRun(flow).QueryVersion(); },
        .infoRecord = false,
        .run = [](FlowContext& flow) { return AppModeRun(flow).Run(); },
        .check = CheckForApplicationFrames,
        .payloadBytes = ApplicationFramesPayload,
        .afterStop = "",
    },
}};

}  // namespace

const PadProtocolOps& ProtocolOps(PadProtocol protocol) {
    const PadProtocol wanted =
        protocol == PadProtocol::NoPad ? PadProtocol::ApplicationFrames : protocol;
    for (const PadProtocolOps& ops : kProtocols)
        if (ops.protocol == wanted) return ops;
    return kProtocols.back();
}

const PadProtocolOps& ProtocolOf(const PadContext& pad) {
    return ProtocolOps(pad.Hid.Protocol.load());
}
