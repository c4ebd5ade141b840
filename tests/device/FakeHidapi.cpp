// The hidapi functions the backend calls, declared by hidapi's own header and
// defined here; the test links these instead of the library.

#include "FakeHidapi.h"

#include <hidapi/hidapi.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

// Serves the hidapi calls from two sources. Enumeration lists the script's interfaces, then the
// pad sockets found in the bridge directory, and an open returns a handle of one kind or the
// other. A handle with a socket sends and receives on its pad's connection; one without takes its
// reads from the script's queue and adds its writes to the script. The test and these functions
// share the one script; the functions lock it while they use it, but hold no lock during a
// scripted wait or bridged traffic.
struct hid_device_ {
    std::string path;
    int socket = -1;  // a bridged pad's connection, -1 for a scripted interface
    bool numberedReports = false;
};

namespace fakehid {

namespace {

std::mutex g_Mutex;
Script g_Script;

struct Listed {
    std::string path;
    std::uint16_t vendorId;
    std::uint16_t productId;
};

// The emulator interface's file names: VVVV-PPPP[-NAME].sock.
std::vector<Listed> BridgedPads(const std::string& directory) {
    std::vector<Listed> pads;
    if (directory.empty()) return pads;
    // "6b3e-1a30-2.sock" gives 0x6b3e and 0x1a30, and "6b3e-1a30x.sock" is passed over. Exactly
    // four hex digits each also means that the conversions below cannot throw or exceed 16 bits.
    static const std::regex name("([0-9a-fA-F]{4})-([0-9a-fA-F]{4})(-[^/]*)?\\.sock");
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string file = entry.path().filename().string();
        std::smatch match;
        if (!std::regex_match(file, match, name)) continue;
        pads.push_back({entry.path().string(),
                        static_cast<std::uint16_t>(std::stoul(match[1], nullptr, 16)),
                        static_cast<std::uint16_t>(std::stoul(match[2], nullptr, 16))});
    }
    // Directory iteration has no set order, so sorting keeps the list the same from call to call.
    std::sort(pads.begin(), pads.end(),
              [](const Listed& a, const Listed& b) { return a.path < b.path; });
    return pads;
}

// Takes no lock itself: hid_open_path calls it with g_Mutex held, and a second lock would
// deadlock. The parent is compared as written, so the bridge directory must be given without a
// trailing slash.
bool InBridge(const std::string& path) {
    return !g_Script.bridgeDirectory.empty() &&
           std::filesystem::path(path).parent_path() == g_Script.bridgeDirectory;
}

// Allocated with malloc because hid_free_enumeration releases the path with free.
char* Copy(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Returns -1 with errno set, 0 when the time-out passes, or the number of bytes copied. The socket
// keeps message boundaries, so one recv takes one report, and what does not fit in the caller's
// buffer is lost.
int BridgedRead(hid_device* device, unsigned char* data, size_t length, int milliseconds) {
    pollfd waiting{device->socket, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, milliseconds);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    std::uint8_t report[256];
    const ssize_t got = ::recv(device->socket, report, sizeof report, 0);
    if (got <= 0) {
        // A pad that closed its end gives 0 and sets no errno, so ENODEV is supplied as the
        // reason.
        errno = got == 0 ? ENODEV : errno;
        return -1;
    }
    // hidraw hands over the report-ID byte only for numbered reports.
    const std::size_t skip = device->numberedReports ? 0 : 1;
    // A 65-byte report without numbering leaves 65 - 1 = 64 bytes to hand over; a numbered one of
    // 64 bytes is handed over whole.
    const std::size_t available = static_cast<std::size_t>(got) - std::min<std::size_t>(skip, got);
    const std::size_t copied = std::min(available, length);
    std::memcpy(data, report + skip, copied);
    return static_cast<int>(copied);
}

}  // namespace

Script& Current() {
    return g_Script;
}

void Reset() {
    std::lock_guard lock(g_Mutex);
    g_Script = Script{};
}

}  // namespace fakehid

using fakehid::g_Mutex;
using fakehid::g_Script;

extern "C" {

int HID_API_EXPORT hid_init(void) {
    return 0;
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id,
                                                                  unsigned short product_id) {
    std::lock_guard lock(g_Mutex);
    ++g_Script.enumerations;
    std::vector<fakehid::Listed> listed;
    for (const fakehid::Interface& item : g_Script.interfaces)
        listed.push_back({item.path, item.vendorId, item.productId});
    for (const fakehid::Listed& pad : fakehid::BridgedPads(g_Script.bridgeDirectory))
        listed.push_back(pad);
    hid_device_info* head = nullptr;
    // Points at the link to fill next, first the head and then each entry's next, so entries keep
    // their listed order.
    hid_device_info** tail = &head;
    for (const fakehid::Listed& item : listed) {
        // An id of 0 matches every device, as in hidapi.
        if ((vendor_id != 0 && item.vendorId != vendor_id) ||
            (product_id != 0 && item.productId != product_id))
            continue;
        // Zeroed memory leaves next null, which ends the list at the last entry.
        auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        info->path = fakehid::Copy(item.path);
        info->vendor_id = item.vendorId;
        info->product_id = item.productId;
        *tail = info;
        tail = &info->next;
    }
    return head;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) {
    std::lock_guard lock(g_Mutex);
    // Counted once per call, even for a null list, so that an enumeration that found nothing still
    // balances.
    ++g_Script.enumerationsFreed;
    while (devs != nullptr) {
        hid_device_info* next = devs->next;
        std::free(devs->path);
        std::free(devs);
        devs = next;
    }
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
    std::lock_guard lock(g_Mutex);
    // Checked before the path is looked at, so a refusal covers scripted and bridged interfaces
    // alike.
    if (g_Script.openError != 0) {
        errno = g_Script.openError;
        return nullptr;
    }
    auto device = std::make_unique<hid_device>();
    device->path = path;
    if (fakehid::InBridge(path)) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address)) {
            // Saved because close may overwrite the errno that the caller is to see.
            const int code = errno;
            if (fd >= 0) ::close(fd);
            errno = code;
            return nullptr;
        }
        device->socket = fd;
        const std::string file = std::filesystem::path(path).filename().string();
        // A prefix test: "6b3e-1a01-2.sock" counts as numbered, "6b3e-1a30.sock" does not.
        device->numberedReports = file.rfind("6b3e-1a01", 0) == 0;
    } else {
        const auto known =
            std::find_if(g_Script.interfaces.begin(), g_Script.interfaces.end(),
                         [&](const fakehid::Interface& item) { return item.path == path; });
        if (known == g_Script.interfaces.end()) {
            errno = ENOENT;
            return nullptr;
        }
    }
    // Only opens that succeeded are counted, so each should be matched by one close.
    ++g_Script.opens;
    return device.release();
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
    if (dev == nullptr) return;
    {
        std::lock_guard lock(g_Mutex);
        ++g_Script.closes;
    }
    if (dev->socket >= 0) {
        // As the emulator backend does: a Unix socket closed with unread reports
        // resets the connection, and the pad could lose the last report written
        // on it (the end command) before it read it.
        unsigned char unread[128];
        // MSG_DONTWAIT ends the loop once nothing is queued, instead of waiting for the pad.
        while (::recv(dev->socket, unread, sizeof unread, MSG_DONTWAIT) > 0) {
        }
        ::close(dev->socket);
    }
    delete dev;
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data,
                                          size_t length) {
    if (dev->socket >= 0) {
        // Without MSG_NOSIGNAL, writing to a pad that has gone would raise SIGPIPE and end the
        // test program.
        const ssize_t sent = ::send(dev->socket, data, length, MSG_NOSIGNAL);
        return sent < 0 ? -1 : static_cast<int>(sent);
    }
    std::lock_guard lock(g_Mutex);
    g_Script.writes.emplace_back(data, data + length);
    return static_cast<int>(length);
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data,
                                                 size_t length, int milliseconds) {
    if (dev->socket >= 0) return fakehid::BridgedRead(dev, data, length, milliseconds);
    std::unique_lock lock(g_Mutex);
    g_Script.readTimeouts.push_back(milliseconds);
    if (g_Script.reads.empty()) {
        // As a quiet device: nothing until the time-out has passed.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(milliseconds, 0)));
        return 0;
    }
    const fakehid::ReadStep step = g_Script.reads.front();
    g_Script.reads.pop_front();
    // Removed before the result is returned, so a caller that looks for the node after the error
    // finds it gone.
    if (step.removeNode) std::filesystem::remove(dev->path);
    if (step.result > 0) {
        // A positive result only selects this branch; the count comes from the bytes. A step with
        // result 1 and 64 bytes returns 64 if the buffer has room.
        const std::size_t copied = std::min(step.bytes.size(), length);
        std::memcpy(data, step.bytes.data(), copied);
        return static_cast<int>(copied);
    }
    // A step with result 0 also ends here and returns at once, unlike the empty queue, which waits
    // out the time-out.
    errno = step.error;
    return step.result;
}

HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device*) {
    return L"fake hidapi: no reason";
}

}  // extern "C"
