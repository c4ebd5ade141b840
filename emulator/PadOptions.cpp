/*
 * Holds the parts of a pad's options that need code: looking up and choosing supported USB
 * identities, laying out the bootloader's information record as bytes, and naming the socket file.
 */
#include "PadOptions.h"

#include <cstdio>

#include "ByteOrder.h"

namespace pademu {

int DeviceTypeOf(std::uint16_t vendor_id, std::uint16_t product_id) {
    for (const SupportedRow& row : kSupportedRows) {
        if (row.vendor_id == vendor_id && row.product_id == product_id) return row.device_type;
    }
    return 0;
}

std::size_t ReportLengthOf(int device_type) {
    return device_type == 1 ? 64 : 65;
}

// Writes field by field at fixed offsets, so struct padding and host byte order do not reach the
// wire. The last field takes bytes 44 and 45, which completes the 46.
std::array<std::uint8_t, InfoRecord::kSize> InfoRecord::Encode() const {
    std::array<std::uint8_t, kSize> bytes{};
    WriteU16Le<0>(bytes, pid);
    bytes[2] = sub_pid;
    bytes[3] = unused;
    WriteU32Le<4>(bytes, version);
    WriteU32Le<8>(bytes, uid[0]);
    WriteU32Le<12>(bytes, uid[1]);
    WriteU32Le<16>(bytes, uid[2]);
    WriteU32Le<20>(bytes, boot_id[0]);
    WriteU32Le<24>(bytes, boot_id[1]);
    WriteU32Le<28>(bytes, boot_id[2]);
    WriteU32Le<32>(bytes, boot_id_flash_address);
    WriteU32Le<36>(bytes, application_id_flash_address);
    WriteU32Le<40>(bytes, application_version_flash_address);
    WriteU16Le<44>(bytes, revision);
    return bytes;
}

PadOptions PadOptions::ForRow(int row) {
    PadOptions options;
    options.SetRow(row);
    return options;
}

void PadOptions::SetRow(int row) {
    // at() throws std::out_of_range for a bad row; a negative row becomes a huge index and throws
    // too.
    const SupportedRow& chosen = kSupportedRows.at(static_cast<std::size_t>(row));
    vendor_id = chosen.vendor_id;
    product_id = chosen.product_id;
}

std::string SocketFileName(std::uint16_t vendor_id, std::uint16_t product_id,
                           const std::string& name, bool tcp) {
    char ids[16];
    // Nine characters and a zero. 6B3E and 1A30 with the name "left" give 6b3e-1a30-left.sock.
    std::snprintf(ids, sizeof ids, "%04x-%04x", vendor_id, product_id);
    std::string file_name = ids;
    if (!name.empty()) file_name += "-" + name;
    return file_name + (tcp ? ".tcp" : ".sock");
}

}  // namespace pademu
