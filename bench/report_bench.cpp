// Encoding and decoding of the wire records, and the send path of a boot request
// and an application data frame down to the report the channel writes. The
// channel here ends in a sink, so what is timed is the tool's own work per
// report, not the transport.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "appmode/AppFrames.h"
#include "boot/BootPacket.h"
#include "boot/DeviceInfo.h"
#include "device/Hid.h"
#include "device/HidBackend.h"
#include "package/Package.h"
#include "support/Clock.h"
#include "support/Trace.h"

namespace {

class SinkConnection : public HidConnection {
public:
    bool Write(std::span<const std::uint8_t> report) override {
        benchmark::DoNotOptimize(report.data());
        return true;
    }
    ReadOutcome Read(std::span<std::uint8_t>, int, bool) override { return ReadOutcome::Timeout; }
};

// One interface with the IDs of the given table row, whose reports go nowhere.
class SinkBackend : public HidBackend {
public:
    explicit SinkBackend(const SupportedDevice& device) : m_Device(device) {}
    std::vector<HidInterfaceInfo> Enumerate() override {
        return {{"sink", m_Device.vendorId, m_Device.productId}};
    }
    std::unique_ptr<HidConnection> Open(const std::string&, std::string*) override {
        return std::make_unique<SinkConnection>();
    }

private:
    SupportedDevice m_Device;
};

std::unique_ptr<CHid> OpenSinkChannel(const SupportedDevice& device) {
    SetTraceToStderr(false);
    auto hid = std::make_unique<CHid>(std::make_unique<SinkBackend>(device));
    if (!hid->FindSupportedDevice() || !hid->OpenChannel()) return nullptr;
    return hid;
}

std::array<std::uint8_t, 64> Pattern() {
    std::array<std::uint8_t, 64> bytes{};
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0x11});
    return bytes;
}

void BM_BootPacketHeaderEncode(benchmark::State& state) {
    std::array<std::uint8_t, BootPacketHeader::kSize> bytes{};
    BootPacketHeader header{BOOT_CMD_WRITE_IMAGE, 0, 46, 0x8000, 0x01020000};
    for (auto _ : state) {
        header.Encode(bytes);
        benchmark::DoNotOptimize(bytes);
        ++header.address;
    }
}
BENCHMARK(BM_BootPacketHeaderEncode);

void BM_BootPacketHeaderDecode(benchmark::State& state) {
    const auto bytes = Pattern();
    for (auto _ : state) {
        BootPacketHeader header = BootPacketHeader::Decode(std::span(bytes).first(16));
        benchmark::DoNotOptimize(header);
    }
}
BENCHMARK(BM_BootPacketHeaderDecode);

// What the write poll does with every report it reads.
void BM_ClassifyBootResponse(benchmark::State& state) {
    std::array<std::uint8_t, 64> answer{};
    answer[1] = BOOT_PACKET_MARK;
    BootPacketHeader{BOOT_STATUS_DONE, BOOT_CMD_WRITE_IMAGE, 0, 0, 0}.Encode(
        std::span(answer).subspan(2, BootPacketHeader::kSize));
    for (auto _ : state) {
        BootAnswer verdict = ClassifyBootResponse(answer, BOOT_CMD_WRITE_IMAGE);
        benchmark::DoNotOptimize(verdict);
    }
}
BENCHMARK(BM_ClassifyBootResponse);

void BM_FirmwareImageHeaderDecode(benchmark::State& state) {
    const auto bytes = Pattern();
    for (auto _ : state) {
        FirmwareImageHeader header =
            FirmwareImageHeader::Decode(std::span(bytes).first<FirmwareImageHeader::kSize>());
        benchmark::DoNotOptimize(header);
    }
}
BENCHMARK(BM_FirmwareImageHeaderDecode);

void BM_FirmwareImageHeaderEncode(benchmark::State& state) {
    FirmwareImageHeader header;
    header.version = 151;
    header.desAddress = kMainMcuAddress;
    header.desLen = 0x8000;
    for (auto _ : state) {
        auto bytes = header.Encode();
        benchmark::DoNotOptimize(bytes);
        ++header.desLen;
    }
}
BENCHMARK(BM_FirmwareImageHeaderEncode);

void BM_GameapdInfoDecode(benchmark::State& state) {
    const auto bytes = Pattern();
    for (auto _ : state) {
        GAMEAPD_INFO_T info = GAMEAPD_INFO_T::Decode(std::span(bytes).first(GAMEAPD_INFO_T::kSize));
        benchmark::DoNotOptimize(info);
    }
}
BENCHMARK(BM_GameapdInfoDecode);

// One 46-byte image write as the boot-mode update sends it, framed by CHid.
void BM_SendBootPacketWrite(benchmark::State& state) {
    const auto hid = OpenSinkChannel(SUPPORTED_DEVICES[2]);
    if (!hid) {
        state.SkipWithError("the sink channel did not open");
        return;
    }
    const auto data = Pattern();
    std::uint32_t address = 0x01020000;
    for (auto _ : state) {
        const bool sent = SendBootPacket(*hid, data.data(), kBootMaxData, address, 0x8000,
                                         BOOT_CMD_WRITE_IMAGE, 0);
        benchmark::DoNotOptimize(sent);
        address += kBootMaxData;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBootMaxData);
}
BENCHMARK(BM_SendBootPacketWrite);

// One 32-byte application data block, framed as a firmware frame and a report.
// Includes the debugger-output line the send path formats for every piece.
void BM_SendFirmwareDataBlock(benchmark::State& state) {
    const auto hid = OpenSinkChannel(SUPPORTED_DEVICES[0]);
    if (!hid) {
        state.SkipWithError("the sink channel did not open");
        return;
    }
    const auto data = Pattern();
    for (auto _ : state) {
        const int sent =
            SendFirmwarePacket(*hid, APP_CMD_FIRMWARE_DATA, data.data(), kAppDataBlock);
        benchmark::DoNotOptimize(sent);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kAppDataBlock);
}
BENCHMARK(BM_SendFirmwareDataBlock);

// The 5 ms pause before each boot-mode write poll, as this machine's scheduler
// keeps it: whatever it takes beyond 5 ms is paid once per write.
void BM_PauseMs5(benchmark::State& state) {
    for (auto _ : state) PauseMs(5);
}
BENCHMARK(BM_PauseMs5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
