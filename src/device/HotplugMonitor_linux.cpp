// Device-change notifications on Linux: a libudev monitor of the hidraw
// subsystem for real pads, an inotify watch of the directory for pad emulators.

#include <libudev.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "device/EmulatorNames.h"
#include "device/HotplugMonitor.h"

namespace {

// Owns one reference each to the udev context and the monitor, and turns each pending hidraw
// message into one event code.
class UdevMonitor final : public HotplugMonitor {
public:
    UdevMonitor(udev* context, udev_monitor* monitor) : m_Udev(context), m_Monitor(monitor) {}
    ~UdevMonitor() override {
        udev_monitor_unref(m_Monitor);
        udev_unref(m_Udev);
    }

    int Fd() const override { return udev_monitor_get_fd(m_Monitor); }

    std::vector<std::uint32_t> TakeEvents() override {
        std::vector<std::uint32_t> events;
        // The monitor's socket is non-blocking: drain what is pending.
        while (udev_device* device = udev_monitor_receive_device(m_Monitor)) {
            const char* action = udev_device_get_action(device);
            // Other actions, or none at all, count as a general change.
            std::uint32_t event = DBT_DEVNODES_CHANGED;
            if (action != nullptr && std::strcmp(action, "add") == 0) event = DBT_DEVICEARRIVAL;
            if (action != nullptr && std::strcmp(action, "remove") == 0)
                event = DBT_DEVICEREMOVECOMPLETE;
            // The action string belongs to the device, so it has to be compared before this
            // release.
            udev_device_unref(device);
            events.push_back(event);
        }
        return events;
    }

    static std::unique_ptr<HotplugMonitor> Create() {
        udev* context = udev_new();
        if (context == nullptr) return nullptr;
        // The "udev" source delivers events after the rules have run, so a new node already has
        // its permissions; "kernel" would announce it too early.
        udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
        if (monitor == nullptr) {
            udev_unref(context);
            return nullptr;
        }
        // The filter is set before receiving starts, so that messages of other subsystems do not
        // get queued.
        if (udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor) < 0) {
            udev_monitor_unref(monitor);
            udev_unref(context);
            return nullptr;
        }
        return std::make_unique<UdevMonitor>(context, monitor);
    }

private:
    udev* m_Udev;
    udev_monitor* m_Monitor;
};

// Reports changes to names that parse as emulator sockets; other files in the directory, .tcp ones
// included, raise no event.
class DirectoryMonitor final : public HotplugMonitor {
public:
    explicit DirectoryMonitor(int fd) : m_Fd(fd) {}
    ~DirectoryMonitor() override { ::close(m_Fd); }

    int Fd() const override { return m_Fd; }

    std::vector<std::uint32_t> TakeEvents() override {
        std::vector<std::uint32_t> events;
        // Aligned because events are read in place, and large enough for the longest file name;
        // inotify fails a read whose buffer cannot hold the next event.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(m_Fd, buffer, sizeof buffer);
            if (got <= 0) return events;  // EAGAIN: drained
            // Events vary in length: a 16-byte header plus len bytes of padded name. Two events
            // with len 32 start at 0 and 48 and end at 96.
            for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (offset > got) break;
                // Events without a name concern the watched directory itself or the queue, not a
                // pad.
                if (event->len == 0 || !ParseEmulatorSocketName(event->name)) continue;
                // Left standing for IN_ATTRIB, such as a change of permissions on a socket. A
                // rename inside the directory gives a removal and then an arrival, when both names
                // fit the pattern.
                std::uint32_t type = DBT_DEVNODES_CHANGED;
                if (event->mask & (IN_CREATE | IN_MOVED_TO)) type = DBT_DEVICEARRIVAL;
                if (event->mask & (IN_DELETE | IN_MOVED_FROM)) type = DBT_DEVICEREMOVECOMPLETE;
                events.push_back(type);
            }
        }
    }

    // The directory has to exist already, or the watch fails and the result is null.
    static std::unique_ptr<HotplugMonitor> Create(const std::string& directory) {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return nullptr;
        if (::inotify_add_watch(fd, directory.c_str(),
                                IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB) <
            0) {
            ::close(fd);
            return nullptr;
        }
        return std::make_unique<DirectoryMonitor>(fd);
    }

private:
    int m_Fd;
};

}  // namespace

// Watches one source only: with an emulator directory, real pads raise no events, and a failed
// watch does not fall back to udev.
std::unique_ptr<HotplugMonitor> HotplugMonitor::Create(const std::string& emulatorDirectory) {
    if (!emulatorDirectory.empty()) return DirectoryMonitor::Create(emulatorDirectory);
    return UdevMonitor::Create();
}
