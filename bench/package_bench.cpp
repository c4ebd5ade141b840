// The package walk over a 64 MiB file, as the update runs it before it touches
// the pad, and the chunked payload read the boot-mode writes make. The file is
// written once and then sits in the page cache: what is timed is the tool's
// walk, not the disk.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "package/Package.h"

namespace {

constexpr std::uint64_t kPackageBytes = 64ull << 20;

// A package of `images` main-MCU images of equal size that tile exactly 64 MiB.
class PackageFiles {
public:
    ~PackageFiles() {
        for (const auto& [images, path] : m_Paths) std::filesystem::remove(path);
    }

    const std::string& Get(std::uint32_t images) {
        auto found = m_Paths.find(images);
        if (found != m_Paths.end()) return found->second;
        std::string path =
            (std::filesystem::temp_directory_path() /
             ("korvex-bench-" + std::to_string(::getpid()) + "-" + std::to_string(images) + ".dat"))
                .string();
        const std::uint64_t imageBytes = kPackageBytes / images;
        FirmwareImageHeader header;
        header.version = 151;
        header.desAddress = kMainMcuAddress;
        header.desLen = static_cast<std::uint32_t>(imageBytes - FirmwareImageHeader::kSize);
        const auto headerBytes = header.Encode();
        std::vector<char> payload(header.desLen, '\x5a');
        std::string& stored = m_Paths[images];
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) return stored;
        for (std::uint32_t i = 0; i < images; ++i) {
            std::fwrite(headerBytes.data(), 1, headerBytes.size(), file);
            std::fwrite(payload.data(), 1, payload.size(), file);
        }
        std::fclose(file);
        stored = path;
        return stored;
    }

private:
    std::map<std::uint32_t, std::string> m_Paths;
};

PackageFiles& Files() {
    static PackageFiles files;
    return files;
}

void BM_CheckPackage(benchmark::State& state) {
    const std::string& path = Files().Get(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) {
        const PackageCheck check = CheckPackage(path);
        if (check.verdict != PackageVerdict::Usable) {
            state.SkipWithError("the generated package was not accepted");
            return;
        }
        benchmark::DoNotOptimize(check);
    }
    state.SetLabel("64 MiB, images=" + std::to_string(state.range(0)));
}
BENCHMARK(BM_CheckPackage)->Arg(1)->Arg(2048)->Arg(65536)->Unit(benchmark::kMicrosecond);

void BM_GetPackagePayloadTotal(benchmark::State& state) {
    const std::string& path = Files().Get(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) {
        const std::uint32_t total = GetPackagePayloadTotal(path);
        benchmark::DoNotOptimize(total);
    }
    state.SetLabel("64 MiB, images=" + std::to_string(state.range(0)));
}
BENCHMARK(BM_GetPackagePayloadTotal)->Arg(2048)->Unit(benchmark::kMicrosecond);

// Every payload byte read in the 46-byte pieces of the boot-mode writes.
void BM_ReadPayloadInWritePieces(benchmark::State& state) {
    const std::string& path = Files().Get(1);
    std::uint8_t chunk[46];
    for (auto _ : state) {
        PackageFile file;
        if (!file.Open(path)) {
            state.SkipWithError("cannot open the generated package");
            return;
        }
        std::uint64_t bytes = 0;
        while (const std::size_t count = file.Read(chunk, sizeof chunk)) bytes += count;
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
    state.SetLabel("64 MiB in 46-byte reads");
}
BENCHMARK(BM_ReadPayloadInWritePieces)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
