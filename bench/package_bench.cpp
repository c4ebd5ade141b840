// The package as the update takes it: a 16 MiB file, the largest the tool
// reads, read whole into memory, and the walk and payload total over the bytes
// held there, as the check before the question runs them. The file is written
// once and then sits in the page cache: what is timed is the tool's read, not
// the disk.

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

constexpr std::uint64_t kPackageBytes = kMaxPackageBytes;

// A package of `images` main-MCU images of equal size that tile exactly 16 MiB.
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

const Package& InMemory(std::uint32_t images) {
    static std::map<std::uint32_t, Package> packages;
    auto found = packages.find(images);
    if (found == packages.end())
        found =
            packages.emplace(images, Package("bench", ReadBoundedFile(Files().Get(images)).bytes))
                .first;
    return found->second;
}

void BM_CheckPackage(benchmark::State& state) {
    const Package& package = InMemory(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) {
        const PackageCheck check = CheckPackage(package);
        if (check.verdict != PackageVerdict::Usable) {
            state.SkipWithError("the generated package was not accepted");
            return;
        }
        benchmark::DoNotOptimize(check);
    }
    state.SetLabel("16 MiB, images=" + std::to_string(state.range(0)));
}
BENCHMARK(BM_CheckPackage)->Arg(1)->Arg(2048)->Arg(65536)->Unit(benchmark::kMicrosecond);

// The whole read and decoding of the file, as the choice makes it once.
void BM_ReadPackageFile(benchmark::State& state) {
    const std::string& path = Files().Get(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) {
        const PackageRead read = ReadPackageFile(path);
        if (!read.package) {
            state.SkipWithError("cannot read the generated package");
            return;
        }
        benchmark::DoNotOptimize(read.package->Images().size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
    state.SetLabel("16 MiB, images=" + std::to_string(state.range(0)));
}
BENCHMARK(BM_ReadPackageFile)->Arg(1)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
