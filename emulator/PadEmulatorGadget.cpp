// The emulated pad as a USB device: a configfs gadget with one HID function on a
// USB device controller (dummy_hcd in the tests), so that the tool reaches it
// through the kernel's USB host stack, usbhid and hidraw like a real pad.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PadEmulatorImpl.h"

namespace pademu {

namespace {

namespace fs = std::filesystem;

const char kGadgetRoot[] = "/sys/kernel/config/usb_gadget";
const char kUdcClass[] = "/sys/class/udc";
// Reports of every framing are 64 bytes on the wire: the report ID, when the
// descriptor numbers them, is the first of the 64.
constexpr std::size_t kWireReport = 64;
// Reports the host has not yet taken (hidraw closed, usbhid not polling) wait
// here as they would in a reader's queue; beyond it they are lost.
constexpr std::size_t kOutQueue = 32;

// configfs takes each attribute in one write(); a stream may split it.
bool WriteAttribute(const std::string& path, const void* bytes, std::size_t size,
                    std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "open " + path + ": " + std::strerror(errno);
        return false;
    }
    const ssize_t written = ::write(fd, bytes, size);
    const int code = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(size)) {
        error = "write " + path + ": " + (written < 0 ? std::strerror(code) : "short write");
        errno = code;
        return false;
    }
    return true;
}

bool WriteText(const std::string& path, const std::string& text, std::string& error) {
    return WriteAttribute(path, text.data(), text.size(), error);
}

std::string ReadText(const std::string& path) {
    std::ifstream file(path);
    std::string text;
    std::getline(file, text);
    return text;
}

std::string Hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

bool MakeDirectory(const std::string& path, std::string& error) {
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
    error = "mkdir " + path + ": " + std::strerror(errno);
    return false;
}

}  // namespace

std::vector<std::uint8_t> GadgetReportDescriptor(int device_type) {
    const bool numbered = device_type == 1;
    // One vendor-defined collection with a 64-byte report each way, the
    // report ID counted in the 64 where there is one.
    const auto count = static_cast<std::uint8_t>(numbered ? kWireReport - 1 : kWireReport);
    std::vector<std::uint8_t> descriptor{
        0x06, 0x00, 0xFF,  // Usage Page (Vendor Defined 0xFF00)
        0x09, 0x01,        // Usage (1)
        0xA1, 0x01,        // Collection (Application)
    };
    // Room for the whole descriptor up front: GCC 12 at -O2 otherwise sees
    // the inserts below write past the first allocation, which they do not.
    descriptor.reserve(64);
    if (numbered) descriptor.insert(descriptor.end(), {0x85, 0x81});  // Report ID (0x81)
    descriptor.insert(descriptor.end(), {
                                            0x15, 0x00,         // Logical Minimum (0)
                                            0x26, 0xFF,  0x00,  // Logical Maximum (255)
                                            0x75, 0x08,         // Report Size (8)
                                            0x95, count,        // Report Count
                                            0x09, 0x01,         // Usage (1)
                                            0x81, 0x02,         // Input (Data, Variable)
                                            0x95, count,        // Report Count
                                            0x09, 0x01,         // Usage (1)
                                            0x91, 0x02,         // Output (Data, Variable)
                                            0xC0,               // End Collection
                                        });
    return descriptor;
}

bool PadEmulator::Impl::GadgetCreate(std::string& error) {
    static unsigned sequence = 0;
    const std::string dir = std::string(kGadgetRoot) + "/korvex-pad-" + std::to_string(::getpid()) +
                            "-" + std::to_string(++sequence);
    if (::mkdir(dir.c_str(), 0755) != 0) {
        error = "mkdir " + dir + ": " + std::strerror(errno) +
                " (is configfs mounted and libcomposite loaded?)";
        return false;
    }
    gadget_dir = dir;
    const std::string function = dir + "/functions/hid.pad";
    const std::string serial = options.name.empty() ? "0" : options.name;
    const bool ok = WriteText(dir + "/bcdUSB", "0x0200", error) &&
                    WriteText(dir + "/bcdDevice", "0x0100", error) &&
                    MakeDirectory(dir + "/strings/0x409", error) &&
                    WriteText(dir + "/strings/0x409/manufacturer", "korvex-pad-emulator", error) &&
                    WriteText(dir + "/strings/0x409/product", "emulated pad", error) &&
                    WriteText(dir + "/strings/0x409/serialnumber", serial, error) &&
                    MakeDirectory(dir + "/configs/c.1", error) &&
                    WriteText(dir + "/configs/c.1/MaxPower", "100", error) &&
                    MakeDirectory(dir + "/configs/c.1/strings/0x409", error) &&
                    WriteText(dir + "/configs/c.1/strings/0x409/configuration", "pad", error) &&
                    MakeDirectory(function, error) &&
                    WriteText(function + "/protocol", "0", error) &&
                    WriteText(function + "/subclass", "0", error) &&
                    WriteText(function + "/report_length", std::to_string(kWireReport), error);
    if (!ok) {
        GadgetRemove();
        return false;
    }
    // The function's node is hidg<minor>, its minor taken when the function was made.
    const std::string dev = ReadText(function + "/dev");
    const std::size_t colon = dev.find(':');
    if (colon == std::string::npos) {
        error = "no device number in " + function + "/dev";
        GadgetRemove();
        return false;
    }
    gadget_node = "/dev/hidg" + dev.substr(colon + 1);
    return true;
}

bool PadEmulator::Impl::GadgetBind(std::string& error) {
    const std::string attribute = gadget_dir + "/UDC";
    if (!udc.empty()) return WriteText(attribute, udc, error);
    // The first free controller; another pad may take one between the look and the bind.
    std::vector<std::string> names;
    std::error_code code;
    for (const auto& entry : fs::directory_iterator(kUdcClass, code))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string refused;
        if (WriteText(attribute, name, refused)) {
            udc = name;
            return true;
        }
        if (errno != EBUSY) error = refused;
    }
    error = "no free USB device controller in " + std::string(kUdcClass) +
            (error.empty() ? "" : " (" + error + ")");
    return false;
}

bool PadEmulator::Impl::GadgetAppear(std::string& error) {
    if (gadget_dir.empty() && !GadgetCreate(error)) return false;
    const std::string function = gadget_dir + "/functions/hid.pad";
    const std::string link = gadget_dir + "/configs/c.1/hid.pad";
    // The descriptor follows the IDs: a pad that comes back as another row
    // comes back with that row's framing.
    const std::vector<std::uint8_t> descriptor = GadgetReportDescriptor(device_type);
    if (!WriteText(gadget_dir + "/idVendor", Hex4(vendor_id), error) ||
        !WriteText(gadget_dir + "/idProduct", Hex4(product_id), error) ||
        !WriteAttribute(function + "/report_desc", descriptor.data(), descriptor.size(), error))
        return false;
    if (::symlink(function.c_str(), link.c_str()) != 0 && errno != EEXIST) {
        error = "link " + link + ": " + std::strerror(errno);
        return false;
    }
    if (!GadgetBind(error)) {
        ::unlink(link.c_str());
        return false;
    }
    // The node comes with the bind; udev may still be making it.
    int fd = -1;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    while ((fd = ::open(gadget_node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0 &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fd < 0) {
        error = "open " + gadget_node + ": " + std::strerror(errno);
        std::string ignored;
        WriteText(gadget_dir + "/UDC", "\n", ignored);
        ::unlink(link.c_str());
        return false;
    }
    connections.push_back(fd);
    socket_path = gadget_node;
    ++counts.appearances;
    char ids[32];
    std::snprintf(ids, sizeof ids, "%04x:%04x", vendor_id, product_id);
    Note(std::string("present as ") + ids + " DeviceType " + std::to_string(device_type) + " on " +
         udc + " through " + gadget_node);
    return true;
}

void PadEmulator::Impl::GadgetLeave(const std::string& why) {
    for (const int fd : connections) ::close(fd);
    connections.clear();
    gadget_out.clear();
    pending.clear();
    held.clear();
    if (!socket_path.empty()) {
        // An unbind is the cable pulled: the host sees the device go at once.
        std::string ignored;
        WriteText(gadget_dir + "/UDC", "\n", ignored);
        ::unlink((gadget_dir + "/configs/c.1/hid.pad").c_str());
        socket_path.clear();
        ++counts.departures;
    }
    Note("left: " + why);
}

void PadEmulator::Impl::GadgetRemove() {
    if (gadget_dir.empty()) return;
    std::string ignored;
    if (!udc.empty() || !socket_path.empty()) WriteText(gadget_dir + "/UDC", "\n", ignored);
    // configfs removes only what is empty, innermost first.
    for (const char* part : {"/configs/c.1/hid.pad"}) ::unlink((gadget_dir + part).c_str());
    for (const char* part :
         {"/configs/c.1/strings/0x409", "/configs/c.1", "/functions/hid.pad", "/strings/0x409", ""})
        ::rmdir((gadget_dir + part).c_str());
    gadget_dir.clear();
    gadget_node.clear();
    udc.clear();
}

void PadEmulator::Impl::GadgetSend(const std::vector<std::uint8_t>& report) {
    if (connections.empty()) return;
    // The host never sees a report-ID byte of 0: unnumbered reports go without it.
    const bool numbered = device_type == 1;
    std::vector<std::uint8_t> wire(report.begin() + (numbered || report.empty() ? 0 : 1),
                                   report.end());
    wire.resize(kWireReport, 0);
    if (gadget_out.size() >= kOutQueue) {
        ++counts.reports_lost;
        return;
    }
    gadget_out.push_back(std::move(wire));
    GadgetFlush();
}

void PadEmulator::Impl::GadgetFlush() {
    // The function holds one report until the host's next poll of the endpoint.
    while (!gadget_out.empty() && !connections.empty()) {
        const std::vector<std::uint8_t>& wire = gadget_out.front();
        const ssize_t written = ::write(connections.front(), wire.data(), wire.size());
        if (written < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (written != static_cast<ssize_t>(wire.size())) ++counts.reports_lost;
        gadget_out.pop_front();
    }
}

void PadEmulator::Impl::GadgetRead(int fd) {
    std::array<std::uint8_t, 256> buffer{};
    for (;;) {
        // One read, one output report as the host sent it.
        const ssize_t got = ::read(fd, buffer.data() + 1, buffer.size() - 1);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (got <= 0) return;
        std::size_t size = static_cast<std::size_t>(got);
        const std::uint8_t* start = buffer.data() + 1;
        if (device_type != 1) {
            // usbhid drops the 0x00 report-ID byte of an unnumbered report; it goes
            // back in front, as the framing counts it.
            buffer[0] = 0x00;
            start = buffer.data();
            ++size;
        }
        Receive(start, size, size);
        if (reading_stopped) return;
        // A leave closes the node's descriptor.
        if (std::find(connections.begin(), connections.end(), fd) == connections.end()) return;
    }
}

}  // namespace pademu
