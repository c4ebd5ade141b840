// Real pads on Windows: HID interfaces found through SetupAPI and the HID
// class, identified by HidD_GetAttributes, read and written with overlapped
// I/O so that no call waits longer than its caller allows.

#include <algorithm>
#include <array>
#include <chrono>
#include <cwctype>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/TimedRead.h"
#include "device/Win32HidCalls.h"

namespace {

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(std::max(size, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                        nullptr, nullptr);
    return result;
}

std::wstring Wide(const std::string& text) {
    if (text.empty()) return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(std::max(size, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                        size);
    return result;
}

std::string ErrorText(const char* what, DWORD code) {
    std::string text = std::string(what) + ": Windows error " + std::to_string(code);
    switch (code) {
        case ERROR_ACCESS_DENIED:
            return text + " (access denied)";
        case ERROR_SHARING_VIOLATION:
            return text + " (another program holds the pad exclusively)";
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return text + " (no such interface)";
        case ERROR_DEVICE_NOT_CONNECTED:
            return text + " (the device is no longer connected)";
        default:
            return text;
    }
}

constexpr DWORD kShareBoth = FILE_SHARE_READ | FILE_SHARE_WRITE;

class Win32Connection final : public HidConnection {
public:
    Win32Connection(std::shared_ptr<Win32HidCalls> calls, HANDLE device, std::wstring path)
        : m_Calls(std::move(calls)),
          m_Device(device),
          m_Path(std::move(path)),
          m_ReadEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_WriteEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Win32Connection() override {
        m_Calls->Close(m_Device);
        if (m_ReadEvent != nullptr) CloseHandle(m_ReadEvent);
        if (m_WriteEvent != nullptr) CloseHandle(m_WriteEvent);
    }
    Win32Connection(const Win32Connection&) = delete;
    Win32Connection& operator=(const Win32Connection&) = delete;

    bool Write(std::span<const std::uint8_t> report) override {
        if (m_WriteEvent == nullptr) return false;
        // Byte 0 is the report ID; Windows takes the whole report with it, 0x00
        // for devices without numbered reports.
        OVERLAPPED overlapped{};
        overlapped.hEvent = m_WriteEvent;
        ResetEvent(m_WriteEvent);
        const auto size = static_cast<DWORD>(report.size());
        if (!m_Calls->Write(m_Device, report.data(), size, &overlapped) &&
            m_Calls->LastError() != ERROR_IO_PENDING)
            return false;
        const DWORD waited = m_Calls->Wait(m_WriteEvent, kWin32WriteTimeoutMs);
        if (waited != WAIT_OBJECT_0) {
            CancelAndFinish(overlapped);
            return false;
        }
        DWORD written = 0;
        return m_Calls->Result(m_Device, &overlapped, &written, FALSE) && written == size;
    }

    ReadOutcome Read(std::span<std::uint8_t> report, int timeoutMs, bool) override {
        if (m_ReadEvent == nullptr) return ReadOutcome::Error;
        // Windows hands over the report-ID byte first, 0x00 for devices without
        // numbered reports: the buffer is the framing's length as it stands.
        std::vector<std::uint8_t> local(report.size());
        OVERLAPPED overlapped{};
        overlapped.hEvent = m_ReadEvent;
        ResetEvent(m_ReadEvent);
        if (!m_Calls->Read(m_Device, local.data(), static_cast<DWORD>(local.size()), &overlapped)) {
            const DWORD code = m_Calls->LastError();
            if (code != ERROR_IO_PENDING) return Failure(code);
        }
        const ReadOutcome waited = ReadWithTimeout(timeoutMs, [&](std::chrono::microseconds wait) {
            switch (m_Calls->Wait(m_ReadEvent, static_cast<DWORD>(WaitMilliseconds(wait)))) {
                case WAIT_OBJECT_0:
                    return ReadStep::Report;  // the read has ended; its result is below
                case WAIT_TIMEOUT:
                    return ReadStep::Waited;
                default:
                    return ReadStep::Error;
            }
        });
        if (waited != ReadOutcome::Report) {
            CancelAndFinish(overlapped);
            return waited;
        }
        DWORD got = 0;
        if (!m_Calls->Result(m_Device, &overlapped, &got, FALSE))
            return Failure(m_Calls->LastError());
        std::fill(report.begin(), report.end(), 0);
        std::copy_n(local.begin(), std::min<std::size_t>(got, local.size()), report.begin());
        return ReadOutcome::Report;
    }

private:
    // The buffer and the OVERLAPPED belong to the operation until it has ended,
    // so a cancelled one is waited for before they go out of scope.
    void CancelAndFinish(OVERLAPPED& overlapped) {
        m_Calls->Cancel(m_Device, &overlapped);
        DWORD ignored = 0;
        m_Calls->Result(m_Device, &overlapped, &ignored, TRUE);
    }

    // A pad that has gone is told apart from a failing one: either Windows says
    // so, or its interface can no longer be opened at all.
    ReadOutcome Failure(DWORD code) {
        if (code == ERROR_DEVICE_NOT_CONNECTED) return ReadOutcome::Disconnected;
        const HANDLE probe = m_Calls->OpenFile(m_Path.c_str(), 0, kShareBoth, 0);
        if (probe == INVALID_HANDLE_VALUE) {
            const DWORD probeError = m_Calls->LastError();
            if (probeError == ERROR_FILE_NOT_FOUND || probeError == ERROR_PATH_NOT_FOUND ||
                probeError == ERROR_DEVICE_NOT_CONNECTED)
                return ReadOutcome::Disconnected;
            return ReadOutcome::Error;
        }
        m_Calls->Close(probe);
        return ReadOutcome::Error;
    }

    std::shared_ptr<Win32HidCalls> m_Calls;
    HANDLE m_Device;
    std::wstring m_Path;
    HANDLE m_ReadEvent;
    HANDLE m_WriteEvent;
};

class Win32HidBackend final : public HidBackend {
public:
    explicit Win32HidBackend(std::shared_ptr<Win32HidCalls> calls) : m_Calls(std::move(calls)) {}

    std::vector<HidInterfaceInfo> Enumerate() override {
        std::vector<HidInterfaceInfo> found;
        std::map<std::string, DEVINST> nodes;
        GUID hidClass{};
        HidD_GetHidGuid(&hidClass);
        const HDEVINFO set = m_Calls->ClassDevices(hidClass);
        if (set == INVALID_HANDLE_VALUE) return found;
        for (DWORD index = 0;; ++index) {
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof data;
            if (!m_Calls->EnumInterface(set, hidClass, index, &data)) break;
            SP_DEVINFO_DATA collection{};
            collection.cbSize = sizeof collection;
            const std::optional<std::wstring> path = InterfacePath(set, data, collection);
            if (!path) continue;
            // wine's HID bus can list one interface twice: one pad, one line.
            if (nodes.contains(Utf8(*path))) continue;
            // No access asked: the attributes need none, and keyboards and mice,
            // which Windows keeps to itself, are still listed.
            const HANDLE device = m_Calls->OpenFile(path->c_str(), 0, kShareBoth, 0);
            if (device == INVALID_HANDLE_VALUE) continue;
            HIDD_ATTRIBUTES attributes{};
            attributes.Size = sizeof attributes;
            const bool known = m_Calls->Attributes(device, &attributes) != FALSE;
            m_Calls->Close(device);
            if (!known) continue;
            found.push_back({Utf8(*path), attributes.VendorID, attributes.ProductID});
            nodes[found.back().path] = collection.DevInst;
        }
        m_Calls->DestroyList(set);
        {
            std::lock_guard lock(m_NodesMutex);
            m_Nodes = std::move(nodes);
        }
        return found;
    }

    std::string Attachment(const std::string& path) override {
        std::optional<DEVINST> node = NodeOf(path);
        if (!node) {
            Enumerate();
            node = NodeOf(path);
        }
        return node ? AttachmentOf(*node) : std::string();
    }

    std::unique_ptr<HidConnection> Open(const std::string& path, std::string* error) override {
        std::wstring wide = Wide(path);
        const HANDLE device = m_Calls->OpenFile(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                                kShareBoth, FILE_FLAG_OVERLAPPED);
        if (device == INVALID_HANDLE_VALUE) {
            if (error != nullptr) *error = ErrorText("CreateFile", m_Calls->LastError());
            return nullptr;
        }
        return std::make_unique<Win32Connection>(m_Calls, device, std::move(wide));
    }

private:
    // The interface's path; the size is asked first, and asked again when the
    // fetch still finds the buffer too small (the list can change in between),
    // a few times at most.
    // `collection` receives the device node of the interface's HID collection.
    std::optional<std::wstring> InterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data,
                                              SP_DEVINFO_DATA& collection) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            DWORD required = 0;
            m_Calls->InterfaceDetail(set, &data, nullptr, 0, &required, nullptr);
            if (required <= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return std::nullopt;
            // DWORD storage keeps the record aligned as SetupAPI expects.
            std::vector<DWORD> storage((required + sizeof(DWORD) - 1) / sizeof(DWORD));
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (m_Calls->InterfaceDetail(set, &data, detail, required, nullptr, &collection)) {
                const std::size_t room =
                    (required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) /
                    sizeof(wchar_t);
                const wchar_t* begin = detail->DevicePath;
                return std::wstring(begin, std::find(begin, begin + room, L'\0'));
            }
            if (m_Calls->LastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
        }
        return std::nullopt;
    }

    std::optional<DEVINST> NodeOf(const std::string& path) {
        std::lock_guard lock(m_NodesMutex);
        const auto found = m_Nodes.find(path);
        if (found == m_Nodes.end()) return std::nullopt;
        return found->second;
    }

    // Where the pad of a HID collection is attached: the location path of the
    // USB device above it ("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)").
    // It names the port, not the pad, so a pad that comes back under other IDs
    // keeps it, and every collection of a pad, and every interface of a
    // composite one, lies under that one device. Without a location path the
    // device's instance ID still tells pads apart; without a USB device above
    // the collection nothing can be told.
    std::string AttachmentOf(DEVINST node) {
        // A collection sits under its USB device or under one of its interfaces.
        constexpr int kMaxLevels = 8;
        for (int level = 0; level < kMaxLevels; ++level) {
            DEVINST parent = 0;
            if (m_Calls->Parent(&parent, node) != CR_SUCCESS) return {};
            node = parent;
            const std::optional<std::wstring> id = DeviceId(node);
            if (!id) return {};
            if (!IsUsbDevice(*id)) continue;
            if (const std::optional<std::wstring> location = FirstLocationPath(node))
                return Utf8(*location);
            return Utf8(*id);
        }
        return {};
    }

    std::optional<std::wstring> DeviceId(DEVINST node) {
        // The documented bound, and one more character that stays the end.
        std::array<wchar_t, MAX_DEVICE_ID_LEN + 1> buffer{};
        if (m_Calls->DeviceId(node, buffer.data(), MAX_DEVICE_ID_LEN) != CR_SUCCESS)
            return std::nullopt;
        const wchar_t* begin = buffer.data();
        return std::wstring(begin, std::find(begin, begin + buffer.size(), L'\0'));
    }

    // "USB\VID_6B3E&PID_1A30\..." is a USB device; "USB\VID_6B3E&PID_1A30&MI_01\..."
    // one interface of a composite device, which is not where the pad ends.
    static bool IsUsbDevice(const std::wstring& id) {
        if (id.size() < 4 || !std::equal(id.begin(), id.begin() + 4, L"USB\\",
                                         [](wchar_t a, wchar_t b) { return towupper(a) == b; }))
            return false;
        std::wstring device = id.substr(4, id.find(L'\\', 4) - 4);
        std::transform(device.begin(), device.end(), device.begin(),
                       [](wchar_t c) { return static_cast<wchar_t>(towupper(c)); });
        return device.find(L"&MI_") == std::wstring::npos;
    }

    // The first of the node's location paths; the size is asked first, and
    // asked again when the list has grown in between, a few times at most.
    std::optional<std::wstring> FirstLocationPath(DEVINST node) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            ULONG type = 0;
            ULONG length = 0;
            if (m_Calls->RegistryProperty(node, CM_DRP_LOCATION_PATHS, &type, nullptr, &length) !=
                    CR_BUFFER_SMALL ||
                length == 0)
                return std::nullopt;
            // One more character than asked for: the list ends inside the buffer
            // whatever the bytes are.
            std::vector<wchar_t> buffer(length / sizeof(wchar_t) + 1, L'\0');
            ULONG got = length;
            const CONFIGRET result =
                m_Calls->RegistryProperty(node, CM_DRP_LOCATION_PATHS, &type, buffer.data(), &got);
            if (result == CR_BUFFER_SMALL) continue;
            if (result != CR_SUCCESS || type != REG_MULTI_SZ) return std::nullopt;
            const wchar_t* begin = buffer.data();
            const wchar_t* end = begin + std::min<ULONG>(got, length) / sizeof(wchar_t);
            std::wstring first(begin, std::find(begin, end, L'\0'));
            if (first.empty()) return std::nullopt;
            return first;
        }
        return std::nullopt;
    }

    std::shared_ptr<Win32HidCalls> m_Calls;
    std::mutex m_NodesMutex;
    // The device node of each interface the last enumeration listed.
    std::map<std::string, DEVINST> m_Nodes;
};

class SystemCalls final : public Win32HidCalls {
public:
    HDEVINFO ClassDevices(const GUID& hidClass) override {
        return SetupDiGetClassDevsW(&hidClass, nullptr, nullptr,
                                    DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    }
    BOOL EnumInterface(HDEVINFO set, const GUID& hidClass, DWORD index,
                       SP_DEVICE_INTERFACE_DATA* data) override {
        return SetupDiEnumDeviceInterfaces(set, nullptr, &hidClass, index, data);
    }
    BOOL InterfaceDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                         SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD size, DWORD* required,
                         SP_DEVINFO_DATA* device) override {
        return SetupDiGetDeviceInterfaceDetailW(set, data, detail, size, required, device);
    }
    void DestroyList(HDEVINFO set) override { SetupDiDestroyDeviceInfoList(set); }
    CONFIGRET Parent(DEVINST* parent, DEVINST node) override {
        return CM_Get_Parent(parent, node, 0);
    }
    CONFIGRET DeviceId(DEVINST node, wchar_t* buffer, ULONG length) override {
        return CM_Get_Device_IDW(node, buffer, length, 0);
    }
    CONFIGRET RegistryProperty(DEVINST node, ULONG property, ULONG* type, void* buffer,
                               ULONG* length) override {
        return CM_Get_DevNode_Registry_PropertyW(node, property, type, buffer, length, 0);
    }
    HANDLE OpenFile(const wchar_t* path, DWORD access, DWORD share, DWORD flags) override {
        return CreateFileW(path, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    }
    BOOL Attributes(HANDLE device, HIDD_ATTRIBUTES* attributes) override {
        return HidD_GetAttributes(device, attributes);
    }
    BOOL Write(HANDLE device, const void* bytes, DWORD size, OVERLAPPED* overlapped) override {
        return WriteFile(device, bytes, size, nullptr, overlapped);
    }
    BOOL Read(HANDLE device, void* bytes, DWORD size, OVERLAPPED* overlapped) override {
        return ReadFile(device, bytes, size, nullptr, overlapped);
    }
    DWORD Wait(HANDLE event, DWORD milliseconds) override {
        return WaitForSingleObject(event, milliseconds);
    }
    BOOL Result(HANDLE device, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) override {
        return GetOverlappedResult(device, overlapped, transferred, wait);
    }
    BOOL Cancel(HANDLE device, OVERLAPPED* overlapped) override {
        return CancelIoEx(device, overlapped);
    }
    BOOL Close(HANDLE device) override { return CloseHandle(device); }
    DWORD LastError() override { return GetLastError(); }
};

}  // namespace

std::unique_ptr<HidBackend> CreateWin32HidBackend(std::shared_ptr<Win32HidCalls> calls) {
    return std::make_unique<Win32HidBackend>(std::move(calls));
}

std::unique_ptr<HidBackend> CreateWin32HidBackend() {
    return CreateWin32HidBackend(std::make_shared<SystemCalls>());
}
