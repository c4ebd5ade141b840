// The Windows HID backend over a stand-in for the Win32 calls it makes: the
// interfaces it finds, how it opens them, the reports it writes and hands back
// through CHid, and how each way a read can end reaches the protocols.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "device/Hid.h"
#include "device/Win32HidCalls.h"
#include "support/Trace.h"

namespace {

// Each byte becomes two lowercase digits, high half first, with a space between bytes but none at
// the ends: 0x81 0x05 gives "81 05", and a size of 0 gives an empty string. Comparing reports as
// this text makes a failed expectation print the bytes themselves.
std::string Hex(const std::uint8_t* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        if (i != 0) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    return Hex(bytes.data(), bytes.size());
}

// What one interface does when the backend touches it. The default is a present device whose
// writes complete at once and whose reads stay pending until `input` holds a report. Tests usually
// set the failure fields after the channel is open, so that detection and opening still see a
// working device.
struct FakeDevice {
    std::wstring path;
    USHORT vendorId = 0;
    USHORT productId = 0;
    DEVINST node = 0;       // the HID collection's device node
    bool present = true;    // false: the interface has gone
    // Opens that ask for no access ignore this, so such a device can still be listed by its
    // attributes while opening it for reports fails.
    DWORD accessError = 0;  // opening with access fails with this
    bool attributesFail = false;
    bool writeStalls = false;           // a write never completes
    DWORD readStartError = 0;           // ReadFile fails at once with this
    DWORD readCompletionError = 0;      // a started read ends with this
    // The error code is chosen before the interface goes, so the caller sees the same code as for
    // a device that is still there. What sets the two cases apart is whether the interface can
    // still be found.
    bool vanishOnReadError = false;     // and the interface is gone with it
    bool unplugWhenReadStarts = false;  // gone while a read waits
    // Reports waiting to be read, oldest first, with the report ID as the first byte. Each
    // completed read takes one report from the front.
    std::deque<std::vector<std::uint8_t>> input;
    // One entry for each completed write, holding the report exactly as the backend framed it,
    // report ID included. A stalled write leaves no entry.
    std::vector<std::vector<std::uint8_t>> written;
};

struct OpenCall {
    std::wstring path;
    DWORD access;
    DWORD share;
    DWORD flags;
};

// A device node of the configuration manager's tree.
struct FakeNode {
    // Node numbers handed out by AddNode start at 1, so 0 is free to mean that there is no parent
    // node to climb to.
    DEVINST parent = 0;  // 0: under the root
    std::wstring id;
    std::vector<std::wstring> locationPaths;
};

// The system as the backend sees it: a list of interfaces, the device tree
// above them, handles into them, and overlapped operations that the test
// decides the end of. A wait on an operation that cannot end returns
// WAIT_TIMEOUT at once, as a wait ending a timer tick early would, so only the
// caller's own clock keeps it honest.
class FakeCalls final : public Win32HidCalls {
public:
    // EnumInterface hands out positions in this vector and `handles` stores them, so an entry must
    // keep its place while either is in use. A device that leaves is marked not present instead of
    // being erased, and new ones go at the end.
    std::vector<FakeDevice> devices;
    std::map<DEVINST, FakeNode> nodes;
    // Every attempt is recorded, including those that fail and those made to read attributes, so
    // the last entry is the one to check after opening a channel.
    std::vector<OpenCall> opens;
    std::map<HANDLE, std::size_t> handles;  // open device handles
    // Goes up with ClassDevices and down with DestroyList. It must be back at 0 after an
    // enumeration; a positive value is a leaked list, a negative one a list destroyed twice.
    int listsOpen = 0;
    int cancels = 0;
    // Counts operations that were still unfinished when Result waited for them after a Cancel. A
    // cancel request alone does not end an operation: until it has been waited for, its OVERLAPPED
    // and buffer still belong to the system. Tests therefore expect this to match `cancels`.
    int cancelledAndFinished = 0;
    // Closes of a handle that is not open, such as a second close of the same one.
    int badCloses = 0;

    HDEVINFO ClassDevices(const GUID&) override {
        ++listsOpen;
        return reinterpret_cast<HDEVINFO>(0x5e7);
    }
    BOOL EnumInterface(HDEVINFO, const GUID&, DWORD index,
                       SP_DEVICE_INTERFACE_DATA* data) override {
        // The index counts present interfaces, while `Reserved` carries the position in `devices`.
        // With devices 0 and 2 present and 1 gone, index 1 yields 2, which InterfaceDetail then
        // uses for its lookup. The list is rebuilt on every call, so a device that vanishes midway
        // shifts the indexes after it.
        std::vector<std::size_t> listed;
        for (std::size_t i = 0; i < devices.size(); ++i)
            if (devices[i].present) listed.push_back(i);
        // A caller that leaves `cbSize` unset gets the same answer as at the end of the list, so
        // it would find no interface at all.
        if (index >= listed.size() || data->cbSize != sizeof *data)
            return Fail(ERROR_NO_MORE_ITEMS);
        data->Reserved = listed[index];
        return TRUE;
    }
    BOOL InterfaceDetail(HDEVINFO, SP_DEVICE_INTERFACE_DATA* data,
                         SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD size, DWORD* required,
                         SP_DEVINFO_DATA* device) override {
        const FakeDevice& fake = devices.at(data->Reserved);
        const std::wstring& path = fake.path;
        // Bytes up to the path, then the path with its end character. With two-byte wchar_t and
        // the path at offset 4, a path of 10 characters needs 4 + 11 * 2 = 26 bytes.
        const DWORD needed =
            static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                               (path.size() + 1) * sizeof(wchar_t));
        // Set before the size check, because the usual first call passes no buffer and fails on
        // purpose just to learn this number.
        if (required != nullptr) *required = needed;
        if (detail == nullptr || size < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
        // As in Windows, `cbSize` must hold the size of the fixed structure, not that of the
        // larger buffer allocated for the path.
        if (detail->cbSize != sizeof *detail) return Fail(ERROR_INVALID_USER_BUFFER);
        if (device != nullptr && device->cbSize != sizeof *device)
            return Fail(ERROR_INVALID_USER_BUFFER);
        std::copy(path.c_str(), path.c_str() + path.size() + 1, detail->DevicePath);
        if (device != nullptr) device->DevInst = fake.node;
        return TRUE;
    }
    void DestroyList(HDEVINFO) override { --listsOpen; }
    CONFIGRET Parent(DEVINST* parent, DEVINST node) override {
        const auto found = nodes.find(node);
        // A node without a parent and a node that does not exist end the climb in the same way, so
        // a caller walking upwards needs just one stop condition.
        if (found == nodes.end() || found->second.parent == 0) return CR_NO_SUCH_DEVNODE;
        *parent = found->second.parent;
        return CR_SUCCESS;
    }
    CONFIGRET DeviceId(DEVINST node, wchar_t* buffer, ULONG length) override {
        const auto found = nodes.find(node);
        if (found == nodes.end()) return CR_NO_SUCH_DEVNODE;
        const std::wstring& id = found->second.id;
        // The length counts characters, not bytes. An ID of 5 characters fits a length of 5,
        // copied without its end character, and a length of 6, copied with it, so the caller has
        // to supply the end itself.
        if (length < id.size()) return CR_BUFFER_SMALL;
        // No end character when the ID fills the buffer exactly, as documented.
        std::copy_n(id.c_str(), std::min<std::size_t>(id.size() + 1, length), buffer);
        return CR_SUCCESS;
    }
    CONFIGRET RegistryProperty(DEVINST node, ULONG property, ULONG* type, void* buffer,
                               ULONG* length) override {
        const auto found = nodes.find(node);
        if (found == nodes.end()) return CR_NO_SUCH_DEVNODE;
        // Location paths are the one property this tree knows. A node with none reports a missing
        // value rather than an empty list, which is how a device without a location path looks to
        // the backend.
        if (property != CM_DRP_LOCATION_PATHS || found->second.locationPaths.empty())
            return CR_NO_SUCH_VALUE;
        std::wstring list;
        // Builds a REG_MULTI_SZ: each string with its NUL, then one more NUL for the list. The
        // paths "A" and "BC" take 6 characters, so 12 bytes with two-byte wchar_t. Lengths here
        // are in bytes, unlike in DeviceId.
        for (const std::wstring& path : found->second.locationPaths) list += path + L'\0';
        list += L'\0';
        const auto bytes = static_cast<ULONG>(list.size() * sizeof(wchar_t));
        // Both a missing buffer and a short one report the size needed, so a caller can ask for
        // the size first and fetch the list with a second call.
        if (buffer == nullptr || *length < bytes) {
            *length = bytes;
            return CR_BUFFER_SMALL;
        }
        std::copy(list.begin(), list.end(), static_cast<wchar_t*>(buffer));
        *type = REG_MULTI_SZ;
        *length = bytes;
        return CR_SUCCESS;
    }
    HANDLE OpenFile(const wchar_t* path, DWORD access, DWORD share, DWORD flags) override {
        opens.push_back({path, access, share, flags});
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (devices[i].path != path || !devices[i].present) continue;
            // An access of 0 gets past the device's error, since reading attributes needs neither
            // read nor write access.
            if (access != 0 && devices[i].accessError != 0) {
                m_LastError = devices[i].accessError;
                return INVALID_HANDLE_VALUE;
            }
            // Values count upwards and are not reused within one FakeCalls, so a stale handle
            // cannot pass for a newer one. Closing it again shows in `badCloses`, and using it
            // makes Device throw.
            const HANDLE handle = reinterpret_cast<HANDLE>(++m_NextHandle);
            handles[handle] = i;
            return handle;
        }
        m_LastError = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    BOOL Attributes(HANDLE device, HIDD_ATTRIBUTES* attributes) override {
        const FakeDevice& fake = Device(device);
        // The caller must fill in `Size` first; a wrong one fails just like a device that refuses
        // its attributes.
        if (fake.attributesFail || attributes->Size != sizeof *attributes) return FALSE;
        attributes->VendorID = fake.vendorId;
        attributes->ProductID = fake.productId;
        return TRUE;
    }
    BOOL Write(HANDLE device, const void* bytes, DWORD size, OVERLAPPED* overlapped) override {
        FakeDevice& fake = Device(device);
        // Fails before an operation is recorded, so the caller has nothing to cancel or to
        // collect.
        if (!fake.present) return Fail(ERROR_DEVICE_NOT_CONNECTED);
        Operation& operation = m_Operations[overlapped];
        // Replaces whatever the entry held, so an OVERLAPPED used again starts without old flags.
        // The buffer stays null because TryComplete copies data for reads alone.
        operation = {device, false, nullptr, size};
        // The operation remains recorded but unfinished, and TryComplete does not finish writes.
        // The caller can end it only with Cancel followed by a waiting Result.
        if (fake.writeStalls) return Fail(ERROR_IO_PENDING);
        const auto* begin = static_cast<const std::uint8_t*>(bytes);
        fake.written.emplace_back(begin, begin + size);
        // Even a write that completes at once stays in `m_Operations` until Result collects it, so
        // a backend that skips that step is caught by OperationsUnderWay.
        operation.done = true;
        operation.transferred = size;
        return TRUE;
    }
    BOOL Read(HANDLE device, void* bytes, DWORD size, OVERLAPPED* overlapped) override {
        FakeDevice& fake = Device(device);
        // A refused start records no operation, unlike a pending one, so asking Result about it
        // afterwards would be a test failure.
        if (fake.readStartError != 0) return Fail(fake.readStartError);
        m_Operations[overlapped] = {device, true, static_cast<std::uint8_t*>(bytes), size};
        // The read is reported as pending although the device has just gone. The next Wait lets
        // TryComplete see that, the event counts as signalled, and Result then fails with
        // ERROR_DEVICE_NOT_CONNECTED.
        if (fake.unplugWhenReadStarts) {
            fake.present = false;
            return Fail(ERROR_IO_PENDING);
        }
        // A queued report or a known error finishes the read inside this call; otherwise it is
        // pending and Wait tries again later.
        if (!TryComplete(overlapped)) return Fail(ERROR_IO_PENDING);
        const DWORD error = m_Operations.at(overlapped).error;
        if (error == 0) return TRUE;
        // An error reported by the call itself ends the operation here, so there is no result left
        // to collect. A read that succeeds at once keeps its entry, because Result still has to
        // give the byte count.
        m_Operations.erase(overlapped);
        return Fail(error);
    }
    DWORD Wait(HANDLE event, DWORD) override {
        // Operations are keyed by their OVERLAPPED, but a wait names just the event, so the match
        // is made through `hEvent`. Operations under way at the same time need events of their
        // own, or the first match would answer for the others.
        for (auto& [overlapped, operation] : m_Operations) {
            if (overlapped->hEvent != event) continue;
            if (operation.done || TryComplete(overlapped)) return WAIT_OBJECT_0;
            // The short sleep lets real time pass, so a caller that loops until its own deadline
            // gets there without spinning through this function.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return WAIT_TIMEOUT;
        }
        ADD_FAILURE() << "wait on an event without an operation";
        return WAIT_FAILED;
    }
    BOOL Result(HANDLE, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) override {
        auto it = m_Operations.find(overlapped);
        if (it == m_Operations.end()) {
            ADD_FAILURE() << "result of an operation that is not under way";
            return Fail(ERROR_INVALID_PARAMETER);
        }
        Operation& operation = it->second;
        if (!operation.done) {
            // Asking without waiting leaves the operation recorded, so the caller can ask again or
            // cancel it.
            if (!wait) return Fail(ERROR_IO_INCOMPLETE);
            // The real call would block here for good. Failing the test instead turns a missing
            // Cancel into a message rather than a hang.
            if (!operation.cancelled) {
                ADD_FAILURE() << "waiting for ever on an operation nobody ends";
                return Fail(ERROR_INVALID_PARAMETER);
            }
            ++cancelledAndFinished;
            operation.done = true;
            operation.error = ERROR_OPERATION_ABORTED;
        }
        // Copied before the erase, which destroys the entry that `operation` refers to.
        const Operation finished = operation;
        m_Operations.erase(it);
        if (finished.error != 0) return Fail(finished.error);
        *transferred = finished.transferred;
        return TRUE;
    }
    BOOL Cancel(HANDLE, OVERLAPPED* overlapped) override {
        ++cancels;
        auto it = m_Operations.find(overlapped);
        // As in Windows, there may be nothing left to cancel. The attempt is still counted in
        // `cancels`.
        if (it == m_Operations.end()) return Fail(ERROR_NOT_FOUND);
        // Marks the operation without finishing it. From here TryComplete refuses it, so a report
        // arriving later stays queued, and Result has to be called with waiting on to end it as
        // aborted.
        it->second.cancelled = true;
        return TRUE;
    }
    BOOL Close(HANDLE device) override {
        if (handles.erase(device) == 0) ++badCloses;
        return TRUE;
    }
    DWORD LastError() override { return m_LastError; }

    // Operations started but not yet collected through Result, finished ones included. It must be
    // 0 once a backend call has returned, or an OVERLAPPED on that call's stack could be used
    // after its end.
    std::size_t OperationsUnderWay() const { return m_Operations.size(); }

    // Returns the node's number rather than a reference, so it can serve as a parent however many
    // nodes are added later. The parent has to be added first, as its number is needed here.
    DEVINST AddNode(DEVINST parent, std::wstring id, std::vector<std::wstring> locationPaths = {}) {
        const DEVINST node = ++m_LastNode;
        nodes[node] = {parent, std::move(id), std::move(locationPaths)};
        return node;
    }
    // A HID interface whose collection lies under `parent`.
    FakeDevice& AddCollection(DEVINST parent, std::wstring path, USHORT vendorId, USHORT productId,
                              std::wstring collectionId) {
        FakeDevice device;
        device.path = std::move(path);
        device.vendorId = vendorId;
        device.productId = productId;
        device.node = AddNode(parent, std::move(collectionId));
        devices.push_back(std::move(device));
        // The reference points into a vector and holds only until the next device is added.
        return devices.back();
    }

private:
    struct Operation {
        HANDLE device = nullptr;
        bool read = false;
        std::uint8_t* buffer = nullptr;
        DWORD size = 0;
        bool done = false;
        bool cancelled = false;
        DWORD transferred = 0;
        DWORD error = 0;
    };

    // Throws std::out_of_range for a handle that is not open, so use after close ends the test
    // instead of reaching some other device.
    FakeDevice& Device(HANDLE handle) { return devices.at(handles.at(handle)); }

    BOOL Fail(DWORD code) {
        m_LastError = code;
        return FALSE;
    }

    // Tries to finish a read from the device's present state: an error or a missing interface
    // comes first, then a queued report, and with neither the read stays pending. True means that
    // the operation is done, which includes done with an error, so callers must look at `error`
    // too.
    bool TryComplete(OVERLAPPED* overlapped) {
        Operation& operation = m_Operations.at(overlapped);
        if (!operation.read || operation.cancelled) return false;
        FakeDevice& fake = Device(operation.device);
        if (fake.readCompletionError != 0 || !fake.present) {
            // A missing interface outranks the configured error. The choice is made before
            // `vanishOnReadError` takes the interface away, so the read that triggers the
            // vanishing still reports its own code.
            operation.error = fake.present ? fake.readCompletionError : ERROR_DEVICE_NOT_CONNECTED;
            if (fake.vanishOnReadError) fake.present = false;
        } else if (!fake.input.empty()) {
            const std::vector<std::uint8_t> report = fake.input.front();
            fake.input.pop_front();
            // A short report is not padded here: 3 bytes read into a buffer of 65 transfer 3 and
            // leave the rest alone, so any zero-filling the tests see is done by the code under
            // test. Bytes beyond the buffer are dropped with the report.
            operation.transferred =
                std::min<DWORD>(operation.size, static_cast<DWORD>(report.size()));
            std::copy_n(report.begin(), operation.transferred, operation.buffer);
        } else {
            return false;
        }
        operation.done = true;
        return true;
    }

    std::map<OVERLAPPED*, Operation> m_Operations;
    DWORD m_LastError = 0;
    std::uintptr_t m_NextHandle = 0x100;
    DEVINST m_LastNode = 0;
};

// For tests that do not look at attachments: `node` stays 0, which AddNode does not hand out, so
// lookups in the device tree fail for this device.
FakeDevice Pad(std::wstring path, USHORT vendorId, USHORT productId) {
    FakeDevice device;
    device.path = std::move(path);
    device.vendorId = vendorId;
    device.productId = productId;
    return device;
}

class Win32HidTest : public ::testing::Test {
protected:
    // The flag is global to the process, so it is cleared on both sides of a test to keep one
    // test's logging out of the next.
    void SetUp() override { g_LogEnabled = false; }
    void TearDown() override { g_LogEnabled = false; }

    // Shared with the backend, so the counters and handles can still be read after the backend and
    // its CHid have been destroyed.
    std::shared_ptr<FakeCalls> m_Calls = std::make_shared<FakeCalls>();
};

TEST_F(Win32HidTest, EnumerationListsEachInterfaceWithTheIdsItsAttributesGive) {
    // The second path is far longer than the first: its size is asked anew.
    const std::wstring longPath = L"\\\\?\\hid#vid_4f7d&pid_1a30#" + std::wstring(300, L'7') +
                                  L"#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    m_Calls->devices = {Pad(L"\\\\?\\hid#vid_6b3e&pid_1a30#1", 0x6B3E, 0x1A30),
                        Pad(longPath, 0x4F7D, 0x1A30), Pad(L"\\\\?\\hid#no-attributes", 1, 2),
                        Pad(L"\\\\?\\hid#keyboard", 0x046D, 0xC31C)};
    m_Calls->devices[2].attributesFail = true;
    // Windows keeps keyboards to itself: no access is asked to read attributes.
    m_Calls->devices[3].accessError = ERROR_ACCESS_DENIED;

    const auto found = CreateWin32HidBackend(m_Calls)->Enumerate();

    // Four interfaces are present, but the one whose attributes cannot be read is left out, so the
    // keyboard moves up to index 2.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].path, "\\\\?\\hid#vid_6b3e&pid_1a30#1");
    EXPECT_EQ(found[0].vendorId, 0x6B3E);
    // The path is plain ASCII, so its UTF-8 bytes equal its UTF-16 units in number. A path cut to
    // the size of the first one would fail here.
    EXPECT_EQ(found[1].path.size(), longPath.size());
    EXPECT_EQ(found[1].vendorId, 0x4F7D);
    EXPECT_EQ(found[1].productId, 0x1A30);
    EXPECT_EQ(found[2].productId, 0xC31C);
    for (const OpenCall& open : m_Calls->opens) {
        EXPECT_EQ(open.access, 0u);
        EXPECT_EQ(open.share, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
    }
    EXPECT_TRUE(m_Calls->handles.empty()) << "attribute handles left open";
    EXPECT_EQ(m_Calls->listsOpen, 0);
    EXPECT_EQ(m_Calls->badCloses, 0);
}

// wine's HID bus, over a hidraw node, has been seen to list the same interface
// twice in one set.
TEST_F(Win32HidTest, AnInterfaceListedTwiceIsOnePad) {
    m_Calls->devices = {Pad(L"\\\\?\\hid#vid_6b3e&pid_1a30#1", 0x6B3E, 0x1A30),
                        Pad(L"\\\\?\\hid#vid_6b3e&pid_1a30#1", 0x6B3E, 0x1A30),
                        Pad(L"\\\\?\\hid#vid_4f7d&pid_1a30#2", 0x4F7D, 0x1A30)};

    const auto found = CreateWin32HidBackend(m_Calls)->Enumerate();

    // The first of the two equal paths keeps its place and the second is dropped, so the other pad
    // follows at index 1.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].vendorId, 0x6B3E);
    EXPECT_EQ(found[1].vendorId, 0x4F7D);
    EXPECT_EQ(m_Calls->listsOpen, 0);
}

TEST_F(Win32HidTest, ChannelFramesReportsByDeviceTypeAndHandsBackTheBytesAfterTheReportId) {
    struct Case {
        const char* name;
        USHORT productId;
        std::size_t reportLength;
        std::uint8_t reportId;
    };
    // The two framings differ in length and report ID. The payload 00 05 01 02 03 goes out as 81
    // 00 05 01 02 03 and 58 zeros in the first, and as 00 00 05 01 02 03 and 59 zeros in the
    // second.
    for (const Case& c :
         {Case{"DeviceType 1", 0x1A01, 64, 0x81}, Case{"DeviceType 3", 0x1A30, 65, 0x00}}) {
        SCOPED_TRACE(c.name);
        g_LogEnabled = false;
        // Fresh calls for each case, so that counters, handles and written reports start empty.
        m_Calls = std::make_shared<FakeCalls>();
        m_Calls->devices = {Pad(L"\\\\?\\hid#other", 0x1234, 0x5678),
                            Pad(L"\\\\?\\hid#pad", 0x6B3E, c.productId)};
        {
            // The inner scope destroys the CHid before the handles are checked, since closing the
            // channel is part of what is tested.
            CHid hid(CreateWin32HidBackend(m_Calls));
            ASSERT_EQ(hid.FindSupportedDevice(), 1);
            EXPECT_TRUE(m_Calls->handles.empty()) << "detection left a handle open";
            ASSERT_EQ(hid.OpenChannel(), 1);
            const OpenCall& open = m_Calls->opens.back();
            EXPECT_EQ(open.path, L"\\\\?\\hid#pad");
            EXPECT_EQ(open.access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
            EXPECT_EQ(open.share, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
            EXPECT_EQ(open.flags, static_cast<DWORD>(FILE_FLAG_OVERLAPPED));

            const std::uint8_t payload[] = {0x00, 0x05, 0x01, 0x02, 0x03};
            ASSERT_EQ(hid.WriteReport(payload, sizeof payload), 1);
            std::vector<std::uint8_t> expected(c.reportLength, 0);
            expected[0] = c.reportId;
            std::copy(std::begin(payload), std::end(payload), expected.begin() + 1);
            // The pad is at index 1. The device before it has IDs that detection must pass over.
            ASSERT_EQ(m_Calls->devices[1].written.size(), 1u);
            EXPECT_EQ(Hex(m_Calls->devices[1].written[0]), Hex(expected));

            // A report of the framing's length, and a short one read as zero-padded.
            std::vector<std::uint8_t> report(c.reportLength);
            for (std::size_t i = 0; i < report.size(); ++i)
                report[i] = static_cast<std::uint8_t>(i == 0 ? c.reportId : 0xA0 + i);
            m_Calls->devices[1].input = {report, {c.reportId, 0x11, 0x22}};
            std::uint8_t received[64];
            // A filler that is neither zero nor report data: a byte that ReadReport leaves
            // untouched would show as cc.
            std::fill(std::begin(received), std::end(received), 0xCC);
            ASSERT_EQ(hid.ReadReport(received, 64), 0u);
            std::vector<std::uint8_t> handed(report.begin() + 1, report.end());
            // A 64-byte report has 63 bytes after its ID, so one zero is added; a 65-byte report
            // has exactly 64 and the resize changes nothing.
            handed.resize(64, 0);  // DeviceType 1: one byte without data follows
            EXPECT_EQ(Hex(received, 64), Hex(handed));
            ASSERT_EQ(hid.ReadReport(received, 64), 0u);
            // The buffer still holds the previous report, so the zeros after 11 22 prove that
            // ReadReport clears the tail itself.
            std::vector<std::uint8_t> shortHanded(64, 0);
            shortHanded[0] = 0x11;
            shortHanded[1] = 0x22;
            EXPECT_EQ(Hex(received, 64), Hex(shortHanded));
            EXPECT_EQ(m_Calls->OperationsUnderWay(), 0u);
        }
        EXPECT_TRUE(m_Calls->handles.empty()) << "the channel outlived its CHid";
        EXPECT_EQ(m_Calls->badCloses, 0);
    }
}

TEST_F(Win32HidTest, EveryWayAReadEndsReachesTheProtocolsAsItsOwnResult) {
    struct Case {
        const char* name;
        DWORD readStartError;
        DWORD readCompletionError;
        bool vanishOnReadError;
        bool unplugWhenReadStarts;
        std::uint32_t result;
    };
    // The last two cases fail with the same error code and differ in whether the interface
    // remains, so the backend cannot tell them apart by the code alone.
    const Case cases[] = {
        {"nothing arrives", 0, 0, false, false, WAIT_TIMEOUT},
        {"refused at the start, not connected", ERROR_DEVICE_NOT_CONNECTED, 0, false, false,
         READ_DEVICE_GONE},
        {"refused at the start, interface still there", ERROR_INVALID_USER_BUFFER, 0, false, false,
         READ_FAILED},
        {"unplugged while waiting", 0, 0, false, true, READ_DEVICE_GONE},
        {"failed, interface still there", 0, ERROR_GEN_FAILURE, false, false, READ_FAILED},
        {"failed, interface gone with it", 0, ERROR_GEN_FAILURE, true, false, READ_DEVICE_GONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_LogEnabled = false;
        m_Calls = std::make_shared<FakeCalls>();
        m_Calls->devices = {Pad(L"\\\\?\\hid#pad", 0x6B3E, 0x1A30)};
        CHid hid(CreateWin32HidBackend(m_Calls));
        ASSERT_EQ(hid.FindSupportedDevice(), 1);
        ASSERT_EQ(hid.OpenChannel(), 1);
        constexpr std::uint32_t kTimeoutMs = 40;
        hid.SetReadTimeout(kTimeoutMs);
        // Faults are set after the channel is open, so detection and opening succeed. The
        // reference stays valid because no device is added afterwards.
        FakeDevice& pad = m_Calls->devices[0];
        pad.readStartError = c.readStartError;
        pad.readCompletionError = c.readCompletionError;
        pad.vanishOnReadError = c.vanishOnReadError;
        pad.unplugWhenReadStarts = c.unplugWhenReadStarts;

        std::uint8_t received[64]{};
        const auto start = std::chrono::steady_clock::now();
        const std::uint32_t result = hid.ReadReport(received, 64);
        const auto elapsed = std::chrono::steady_clock::now() - start;

        EXPECT_EQ(result, c.result);
        // Only a pad that has gone marks the channel as disconnected; a timeout or a plain failure
        // must leave it usable.
        EXPECT_EQ(hid.ChannelDisconnected(), c.result == READ_DEVICE_GONE);
        if (c.result == WAIT_TIMEOUT) {
            // Waits that end a tick early do not shorten the read, and the
            // cancelled read has ended before the call returns.
            EXPECT_GE(elapsed, std::chrono::milliseconds(kTimeoutMs));
            EXPECT_EQ(m_Calls->cancels, 1);
            EXPECT_EQ(m_Calls->cancelledAndFinished, 1);
        }
        EXPECT_EQ(m_Calls->OperationsUnderWay(), 0u) << "an operation outlived its call";
    }
}

TEST_F(Win32HidTest, WritesThatCannotCompleteFailWithoutHoldingTheCaller) {
    struct Case {
        const char* name;
        bool stalls;
        bool gone;
        int cancels;
    };
    // A stalled write has to be cancelled and then waited for, hence one of each. A write to a
    // missing pad is refused at the start, so there is nothing to cancel.
    for (const Case& c : {Case{"the pad takes no report", true, false, 1},
                          Case{"the pad has gone", false, true, 0}}) {
        SCOPED_TRACE(c.name);
        g_LogEnabled = false;
        m_Calls = std::make_shared<FakeCalls>();
        m_Calls->devices = {Pad(L"\\\\?\\hid#pad", 0x6B3E, 0x1A30)};
        CHid hid(CreateWin32HidBackend(m_Calls));
        ASSERT_EQ(hid.FindSupportedDevice(), 1);
        ASSERT_EQ(hid.OpenChannel(), 1);
        m_Calls->devices[0].writeStalls = c.stalls;
        m_Calls->devices[0].present = !c.gone;
        const std::uint8_t payload[] = {0x00, 0x05};
        EXPECT_EQ(hid.WriteReport(payload, sizeof payload), 0);
        EXPECT_EQ(m_Calls->cancels, c.cancels);
        EXPECT_EQ(m_Calls->cancelledAndFinished, c.cancels);
        EXPECT_EQ(m_Calls->OperationsUnderWay(), 0u);
    }
}

// A pad is attached where its USB device is: every collection of it, under
// the device or under an interface of a composite one, has the device's
// location path; a device without one has its instance ID; a HID interface
// with no USB device above it cannot be placed.
TEST_F(Win32HidTest, EveryCollectionOfAPadIsAttachedWhereItsUsbDeviceIs) {
    // Left open after "USB(" so that each device can add its own port number: `port + L"2)"` ends
    // in USB(2).
    const std::wstring port = L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(";
    FakeCalls& calls = *m_Calls;
    const DEVINST root = calls.AddNode(0, L"HTREE\\ROOT\\0");
    const DEVINST hub = calls.AddNode(root, L"USB\\ROOT_HUB30\\4&2F2D3C4&0&0",
                                      {L"PCIROOT(0)#PCI(1400)#USBROOT(0)"});
    // Two location paths for one device: the expected attachment is the first, the PCIROOT one,
    // and the ACPI path must not appear in it.
    const DEVINST boot =
        calls.AddNode(hub, L"USB\\VID_6B3E&PID_1A30\\5&1B2C3D&0&2",
                      {port + L"2)", L"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(PRT2)"});
    calls.AddCollection(boot, L"\\\\?\\hid#vid_6b3e&pid_1a30&col01#7&1&0&0000#{4d1e55b2}", 0x6B3E,
                        0x1A30, L"HID\\VID_6B3E&PID_1A30&COL01\\7&1&0&0000");
    calls.AddCollection(boot, L"\\\\?\\hid#vid_6b3e&pid_1a30&col02#7&1&0&0001#{4d1e55b2}", 0x6B3E,
                        0x1A30, L"HID\\VID_6B3E&PID_1A30&COL02\\7&1&0&0001");
    const DEVINST composite =
        calls.AddNode(hub, L"USB\\VID_4F7D&PID_1A30\\SERIAL0042", {port + L"3)"});
    // Each interface of the composite device has a location path of its own, ending in #USBMI(00)
    // or #USBMI(01). Stopping the climb there would give one pad two attachments, so the backend
    // must go on to the device above.
    for (const wchar_t* mi : {L"00", L"01"}) {
        const DEVINST usbInterface = calls.AddNode(
            composite, std::wstring(L"USB\\VID_4F7D&PID_1A30&MI_") + mi + L"\\6&2&0&0",
            {port + L"3)#USBMI(" + mi + L")"});
        calls.AddCollection(usbInterface, std::wstring(L"\\\\?\\hid#vid_4f7d&pid_1a30&mi_") + mi,
                            0x4F7D, 0x1A30,
                            std::wstring(L"HID\\VID_4F7D&PID_1A30&MI_") + mi + L"\\8&3");
    }
    // Has no location path, although the hub above it has one. Taking the hub's path would give
    // every such device on the hub the same attachment, so its own instance ID is expected.
    const DEVINST unplaced = calls.AddNode(hub, L"USB\\VID_6B3E&PID_1A02\\5&1B2C3D&0&4");
    calls.AddCollection(unplaced, L"\\\\?\\hid#vid_6b3e&pid_1a02", 0x6B3E, 0x1A02,
                        L"HID\\VID_6B3E&PID_1A02\\7&4");
    const DEVINST bluetooth =
        calls.AddNode(root, L"BTHENUM\\{00001124}_VID&00026B3E_PID&1A01\\9&5");
    calls.AddCollection(bluetooth, L"\\\\?\\hid#{00001124}_vid&00026b3e_pid&1a01", 0x6B3E, 0x1A01,
                        L"HID\\{00001124}_VID&00026B3E_PID&1A01\\A&6");

    // In the order the collections were added: two of the boot device, two of the composite one,
    // then the device without a location path and the Bluetooth one.
    const std::string expected[] = {
        "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)",
        "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)",
        "USB\\VID_6B3E&PID_1A02\\5&1B2C3D&0&4",   ""};
    auto backend = CreateWin32HidBackend(m_Calls);
    const std::vector<HidInterfaceInfo> found = backend->Enumerate();
    ASSERT_EQ(found.size(), std::size(expected));
    for (std::size_t i = 0; i < found.size(); ++i)
        EXPECT_EQ(backend->Attachment(found[i].path), expected[i]) << found[i].path;
    // Asked before any enumeration, as the command line may.
    EXPECT_EQ(CreateWin32HidBackend(m_Calls)->Attachment(found[1].path), expected[1]);
    // A path that no interface has gives an empty attachment, the same answer as for an interface
    // that cannot be placed.
    EXPECT_EQ(CreateWin32HidBackend(m_Calls)->Attachment("\\\\?\\hid#absent"), "");
    EXPECT_TRUE(m_Calls->handles.empty());
    EXPECT_EQ(m_Calls->listsOpen, 0);
}

// The bootloader resets into its application under other IDs, another path
// and new device nodes, but at the port it left: there it is the same pad,
// and a pad with its new IDs on another port is not.
TEST_F(Win32HidTest, APadBackUnderOtherIdsAtItsPortHasItsAttachment) {
    FakeCalls& calls = *m_Calls;
    const DEVINST hub = calls.AddNode(0, L"USB\\ROOT_HUB30\\4&1&0&0", {L"PCIROOT(0)#USBROOT(0)"});
    const DEVINST boot =
        calls.AddNode(hub, L"USB\\VID_6B3E&PID_1A30\\5&1&0&2", {L"PCIROOT(0)#USBROOT(0)#USB(2)"});
    calls.AddCollection(boot, L"\\\\?\\hid#vid_6b3e&pid_1a30#7&1", 0x6B3E, 0x1A30,
                        L"HID\\VID_6B3E&PID_1A30\\7&1");
    const DEVINST other =
        calls.AddNode(hub, L"USB\\VID_6B3E&PID_1A01\\5&1&0&3", {L"PCIROOT(0)#USBROOT(0)#USB(3)"});
    calls.AddCollection(other, L"\\\\?\\hid#vid_6b3e&pid_1a01#7&2", 0x6B3E, 0x1A01,
                        L"HID\\VID_6B3E&PID_1A01\\7&2");

    CHid hid(CreateWin32HidBackend(m_Calls));
    const auto before = hid.ListSupportedInterfaces();
    ASSERT_EQ(before.size(), 2u);
    const std::string ours = before[0].attachment;
    ASSERT_FALSE(ours.empty());
    ASSERT_NE(before[1].attachment, ours);

    // The interface is hidden but keeps its slot, while its node and the USB node above are
    // erased, so a device number remembered from the first listing no longer leads anywhere.
    calls.devices[0].present = false;
    calls.nodes.erase(calls.devices[0].node);
    calls.nodes.erase(boot);
    const DEVINST back =
        calls.AddNode(hub, L"USB\\VID_6B3E&PID_1A01\\5&1&0&2", {L"PCIROOT(0)#USBROOT(0)#USB(2)"});
    calls.AddCollection(back, L"\\\\?\\hid#vid_6b3e&pid_1a01#7&9", 0x6B3E, 0x1A01,
                        L"HID\\VID_6B3E&PID_1A01\\7&9");

    // The same CHid lists again, so the answer has to reflect the changed tree rather than the
    // first listing.
    const auto after = hid.ListSupportedInterfaces();
    ASSERT_EQ(after.size(), 2u);
    // Both pads now have the same IDs, and the one at the other port is listed first. Neither IDs
    // nor position tells which is ours; the attachment does.
    EXPECT_EQ(after[0].info.path, "\\\\?\\hid#vid_6b3e&pid_1a01#7&2");
    EXPECT_NE(after[0].attachment, ours);
    EXPECT_EQ(after[1].info.path, "\\\\?\\hid#vid_6b3e&pid_1a01#7&9");
    EXPECT_EQ(after[1].attachment, ours);
}

TEST_F(Win32HidTest, APadThatCannotBeOpenedIsSkippedAndSaysWhy) {
    m_Calls->devices = {Pad(L"\\\\?\\hid#held", 0x6B3E, 0x1A30)};
    m_Calls->devices[0].accessError = ERROR_SHARING_VIOLATION;
    auto backend = CreateWin32HidBackend(m_Calls);
    std::string error;
    EXPECT_EQ(backend->Open("\\\\?\\hid#held", &error), nullptr);
    // ERROR_SHARING_VIOLATION is 32, so the message must carry the code as well as the explanation
    // in words.
    EXPECT_NE(error.find("32"), std::string::npos) << error;
    EXPECT_NE(error.find("exclusively"), std::string::npos) << error;

    CHid hid(CreateWin32HidBackend(m_Calls));
    // The pad can still be listed, as reading its attributes asks for no access. Detection must
    // therefore try a real open and pass over the pad when that fails.
    EXPECT_EQ(hid.FindSupportedDevice(), 0);
    EXPECT_TRUE(m_Calls->handles.empty());
}

}  // namespace
