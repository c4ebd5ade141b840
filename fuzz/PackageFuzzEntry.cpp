#include "PackageFuzzEntry.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <vector>

#include "package/Package.h"

namespace {

// The package is read through a path, so the input lives in a memory file.
class MemoryFile {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size) {
        m_Fd = ::memfd_create("package", 0);
        if (m_Fd < 0) return;
        std::size_t written = 0;
        while (written < size) {
            const ssize_t n = ::write(m_Fd, data + written, size - written);
            if (n <= 0) return;
            written += static_cast<std::size_t>(n);
        }
        m_Path = "/proc/self/fd/" + std::to_string(m_Fd);
    }
    ~MemoryFile() {
        if (m_Fd >= 0) ::close(m_Fd);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    const std::string& Path() const { return m_Path; }

private:
    int m_Fd = -1;
    std::string m_Path;
};

std::uint32_t DesLenAt(const std::uint8_t* data, std::size_t offset) {
    return static_cast<std::uint32_t>(data[offset + 8]) |
           (static_cast<std::uint32_t>(data[offset + 9]) << 8) |
           (static_cast<std::uint32_t>(data[offset + 10]) << 16) |
           (static_cast<std::uint32_t>(data[offset + 11]) << 24);
}

}  // namespace

bool CheckPackageInput(const std::uint8_t* data, std::size_t size, std::string& why) {
    MemoryFile memory(data, size);
    if (memory.Path().empty()) return true;  // no memory file: nothing to test

    const PackageCheck check = CheckPackage(memory.Path());
    if ((check.verdict == PackageVerdict::Usable) != (check.payloadTotal != 0)) {
        why = "a usable package must have a payload total, an unusable one none";
        return false;
    }
    if (check.verdict == PackageVerdict::Usable) {
        // Usable means the images tile the input exactly.
        std::uint64_t position = 0;
        std::uint64_t total = 0;
        while (position + FirmwareImageHeader::kSize <= size) {
            const std::uint32_t desLen = DesLenAt(data, static_cast<std::size_t>(position));
            position += FirmwareImageHeader::kSize + std::uint64_t{desLen};
            total += desLen;
        }
        if (position != size || total != check.payloadTotal) {
            why = "usable, but the images do not tile the input";
            return false;
        }
    }

    // The sequential reader as the update drives it: header, payload in pieces of
    // at most 46 bytes, next header; a version of 0 after the first ends it.
    PackageFile file;
    if (!file.Open(memory.Path())) return true;
    std::array<std::uint8_t, 46> chunk{};
    std::uint64_t bytesRead = 0;
    bool first = true;
    for (std::size_t images = 0; images <= size / FirmwareImageHeader::kSize + 1; ++images) {
        const std::uint64_t before = file.Position();
        const std::optional<FirmwareImageHeader> header = ReadImageHeader(file);
        bytesRead += file.Position() - before;
        if (!header || (!first && header->version == 0)) return true;
        first = false;
        if (TargetOf(*header) == ImageTarget::Other) {
            if (!file.SeekForward(header->desLen)) return true;
            continue;
        }
        std::uint32_t offset = 0;
        while (offset < header->desLen) {
            const std::size_t want = std::min<std::uint32_t>(header->desLen - offset, 46);
            const std::size_t got = file.Read(chunk.data(), want);
            if (got > want) {
                why = "a read returned more bytes than asked for";
                return false;
            }
            if (got == 0) break;
            bytesRead += got;
            offset += static_cast<std::uint32_t>(got);
        }
        if (bytesRead > size) {
            why = "the reader gave more bytes than the input holds";
            return false;
        }
    }
    why = "the sequential reader did not end";
    return false;
}
