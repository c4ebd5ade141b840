#pragma once

// What each pad protocol does at each step, as one row per protocol: the
// front ends and the controller look up the pad's row and call through it,
// so that a protocol is told apart in one place and a new one is one more row.

#include <cstdint>

#include "device/SupportedDevices.h"
#include "package/Package.h"
#include "update/UpdateOutcome.h"

struct FlowContext;
struct PadContext;

struct PadProtocolOps {
    PadProtocol protocol = PadProtocol::NoPad;
    // The mode as the front ends name it: "boot" or "application".
    const char* name = "";
    // The query once the pad's channel is open: its device information, or its version.
    UpdateOutcome (*query)(FlowContext& flow) = nullptr;
    // The query reads the pad's information record (PadContext::Info), which the
    // run needs: a pad whose query failed is not usable, and the record is
    // what `info` shows of it.
    bool infoRecord = false;
    // The whole update, from the choice of a package to the pad's last answer.
    UpdateOutcome (*run)(FlowContext& flow) = nullptr;
    // Whether the package can be sent to the pad as it is.
    PackageCheck (*check)(const PadContext& pad, const Package& package) = nullptr;
    // The bytes of the package the run sends to the pad.
    std::uint64_t (*payloadBytes)(const Package& package) = nullptr;
    // What a stopped run leaves for the user to do; empty when nothing.
    const char* afterStop = "";
};

// The row of `protocol`. A channel that has selected no pad yet takes the
// application frames' row, as it always has: its query and its run end at the
// open of a channel with no path.
const PadProtocolOps& ProtocolOps(PadProtocol protocol);
// The row of the protocol of the pad the channel last selected.
const PadProtocolOps& ProtocolOf(const PadContext& pad);
