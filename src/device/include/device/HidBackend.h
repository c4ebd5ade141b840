#pragma once

// The small internal interface between CHid and the platform: hidapi on Linux
// and SetupAPI with the HID class on Windows for real pads, Unix sockets or
// loopback TCP for pad emulators. Nothing above device/ sees it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct HidInterfaceInfo {
    std::string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

enum class ReadOutcome { Report, Timeout, Error, Disconnected };

class HidConnection {
public:
    virtual ~HidConnection() = default;
    // Writes one whole output report, report-ID byte first.
    virtual bool Write(std::span<const std::uint8_t> report) = 0;
    // Reads one input report into `report`, report-ID byte first; a shorter
    // report is zero-padded, a longer one cut. `numberedReports` says whether the
    // device sends report IDs (hidapi drops the byte otherwise).
    virtual ReadOutcome Read(std::span<std::uint8_t> report, int timeoutMs,
                             bool numberedReports) = 0;
};

class HidBackend {
public:
    virtual ~HidBackend() = default;
    // Present HID interfaces, each path once, in a stable order.
    virtual std::vector<HidInterfaceInfo> Enumerate() = 0;
    // Opens an interface; nullptr and a reason when it cannot be opened.
    virtual std::unique_ptr<HidConnection> Open(const std::string& path, std::string* error) = 0;
    // Where the interface at `path` is attached, the same after the pad
    // re-enumerates with other IDs and another path: the USB port of a real pad
    // ("1-2.3"), the NAME of an emulated one. Empty when it cannot be told.
    virtual std::string Attachment(const std::string& path) {
        static_cast<void>(path);
        return {};
    }
    // The directory of pad emulators, empty for real pads.
    virtual std::string EmulatorDirectory() const { return {}; }
};

// The backend chosen by the environment: pad emulators when
// KORVEX_HID_EMULATOR_DIR names a directory (Unix sockets on Linux, loopback
// TCP on Windows), the platform's HID backend otherwise.
std::unique_ptr<HidBackend> CreateHidBackend();
#if defined(__EMSCRIPTEN__)
// The pads the page's user granted through WebHID (docs/web.md).
std::unique_ptr<HidBackend> CreateWebHidBackend();
#elif defined(_WIN32)
std::unique_ptr<HidBackend> CreateWin32HidBackend();
#else
std::unique_ptr<HidBackend> CreateHidapiBackend();
std::unique_ptr<HidBackend> CreateEmulatorBackend(const std::string& directory);
#endif
// Pad emulators that serve loopback TCP (VVVV-PPPP[-NAME].tcp files).
std::unique_ptr<HidBackend> CreateTcpEmulatorBackend(const std::string& directory);
