#pragma once

// Everything the update keeps about one connected pad: its channel and the
// values read from it or written for it. Two pads never share one; a fresh
// context is a pad nothing is known about yet.

#include <atomic>
#include <cstdint>
#include <memory>

#include "boot/BootCommands.h"
#include "boot/BootExchange.h"
#include "boot/BootPacket.h"
#include "boot/DeviceInfo.h"
#include "device/Hid.h"
#include "update/UpdateState.h"

struct PadContext {
    PadContext() = default;
    explicit PadContext(std::unique_ptr<HidBackend> backend) : Hid(std::move(backend)) {}
    PadContext(const PadContext&) = delete;
    PadContext& operator=(const PadContext&) = delete;

    // The report channel; it also holds what detection found (CurrentDevice,
    // DeviceType, Protocol), since detection runs inside it.
    CHid Hid;
    // Every report read of either protocol lands here.
    ReportBuffer RecvBuffer{};
    // Every boot request goes out and every boot answer is counted here.
    BootExchange Boot{Hid, RecvBuffer};
    // The information record; InfoFromThisPad says it was read from the pad now
    // connected: set by a query that succeeded, cleared by every detection and
    // by a query that failed.
    GAMEAPD_INFO_T Info;
    std::atomic<bool> InfoFromThisPad{false};
    // 0 or kAtMcuAddressBit: the ATmcu bit that every boot-mode write carries.
    std::atomic<std::uint32_t> McuAddressBit{0};
    // The pad's version word; kVersionUnknown until an answer has come.
    std::atomic<std::uint32_t> devVersion{0};
    // Idle while no update runs or a stop was asked for; Running from the click that starts one.
    std::atomic<UpdateRun> UpdateIdle{UpdateRun::Running};
    // The transfer in progress.
    UpdateStateRecord UpdateState;
};

inline constexpr std::uint32_t kVersionUnknown = 0x5A5A5A5A;
