/*
 * Turns file names in a directory into HID interface entries and gives each name an attachment
 * that doesn't depend on its IDs. One parser decides which names count, so the scan and the
 * attachment accept the same ones. The scan also checks the entry's file type, which the
 * attachment, given only a name, can't do.
 */
#include "device/EmulatorNames.h"

#include <algorithm>

std::optional<std::pair<std::uint16_t, std::uint16_t>> ParseEmulatorFileName(
    std::string_view name, std::string_view suffix) {
    // VVVV-PPPP<suffix> or VVVV-PPPP-NAME<suffix>
    if (name.size() < 9 + suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
        return std::nullopt;
    if (name[4] != '-') return std::nullopt;
    // The size check above keeps this and the fixed offsets in range. "12ab-0001-left.sock" leaves
    // "-left", "12ab-0001.sock" leaves nothing, and a lone "-" is refused.
    const std::string_view rest = name.substr(9, name.size() - 9 - suffix.size());
    if (!rest.empty() && (rest[0] != '-' || rest.size() < 2)) return std::nullopt;
    auto hex4 = [](std::string_view digits) -> std::optional<std::uint16_t> {
        std::uint16_t value = 0;
        for (char c : digits) {
            int nibble;
            if (c >= '0' && c <= '9')
                nibble = c - '0';
            else if (c >= 'a' && c <= 'f')
                nibble = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                nibble = c - 'A' + 10;
            else
                return std::nullopt;
            // Four digits exactly fill the 16 bits: "12ab" goes 0x1, 0x12, 0x12a, 0x12ab.
            value = static_cast<std::uint16_t>(value << 4 | nibble);
        }
        return value;
    };
    const auto vendor = hex4(name.substr(0, 4));
    const auto product = hex4(name.substr(5, 4));
    if (!vendor || !product) return std::nullopt;
    return std::make_pair(*vendor, *product);
}

std::string EmulatorAttachment(std::string_view fileName, std::string_view suffix) {
    if (!ParseEmulatorFileName(fileName, suffix)) return {};
    // VVVV-PPPP is nine characters; a NAME follows after one more '-'.
    const std::string_view rest = fileName.substr(9, fileName.size() - 9 - suffix.size());
    // Without a NAME this is "emulator:", still distinct from the empty string of a refused name.
    // The IDs are left out, so a pad that returns with another product ID keeps its attachment.
    return "emulator:" + std::string(rest.starts_with('-') ? rest.substr(1) : std::string_view());
}

std::vector<HidInterfaceInfo> ScanEmulatorDirectory(const std::string& directory,
                                                    std::string_view suffix,
                                                    std::filesystem::file_type type) {
    std::vector<HidInterfaceInfo> found;
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    // A directory that is missing or can't be opened gives an empty list, not an error.
    if (error) return found;
    for (const auto& entry : it) {
        const auto ids = ParseEmulatorFileName(entry.path().filename().string(), suffix);
        // The entry itself, not what a link names: a link may lead anywhere on
        // the machine, and the tool would open that as a pad.
        if (!ids || entry.symlink_status(error).type() != type) continue;
        found.push_back({entry.path().string(), ids->first, ids->second});
    }
    // Directory iteration has no defined order; sorting by path makes the list repeatable.
    std::sort(found.begin(), found.end(),
              [](const HidInterfaceInfo& a, const HidInterfaceInfo& b) { return a.path < b.path; });
    return found;
}
