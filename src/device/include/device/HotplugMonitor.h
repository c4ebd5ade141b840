#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Device-change event types, as the window handles them.
inline constexpr std::uint32_t DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr std::uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr std::uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;

class HotplugMonitor;

// Stands for the window that receives device-change notifications.
class DeviceChangeSink {
public:
    virtual ~DeviceChangeSink() = default;
    virtual void OnDeviceChange(std::uint32_t eventType) = 0;
    // The monitor's descriptor must be served by the receiver's event loop: when
    // Fd() is readable, call Dispatch(). Called once, when the monitor starts.
    virtual void WatchHotplug(HotplugMonitor& monitor) = 0;
};

class HotplugMonitor {
public:
    virtual ~HotplugMonitor() = default;
    // Readable when events are pending.
    virtual int Fd() const = 0;
    // Reads the pending events and reports each to the sink. Never blocks.
    virtual void Dispatch() = 0;

    // A monitor of HID interfaces (libudev, hidraw), or of the socket files in
    // the emulator directory when one is given. nullptr when none can start.
    static std::unique_ptr<HotplugMonitor> Create(DeviceChangeSink& sink,
                                                  const std::string& emulatorDirectory);
};
