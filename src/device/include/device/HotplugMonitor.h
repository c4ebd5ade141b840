#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Device-change event types, as the window handles them.
inline constexpr std::uint32_t DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr std::uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr std::uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;

// Watches for supported interfaces coming and going. It calls nobody: whoever
// owns it takes the events when its descriptor is readable, or now and then
// where it has none.
class HotplugMonitor {
public:
    virtual ~HotplugMonitor() = default;
    // Readable when events are pending; -1 where the platform gives none to
    // watch (Windows: the events come through the message loop of the thread
    // that created the monitor, and wait in the monitor until taken).
    virtual int Fd() const = 0;
    // The events that came since the last call, oldest first. Never blocks;
    // one thread at a time.
    virtual std::vector<std::uint32_t> TakeEvents() = 0;

    // A monitor of HID interfaces (libudev, hidraw), or of the socket files in
    // the emulator directory when one is given. nullptr when none can start.
    static std::unique_ptr<HotplugMonitor> Create(const std::string& emulatorDirectory);
};
