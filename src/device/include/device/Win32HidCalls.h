#pragma once

// The Win32 calls the Windows HID backend makes, behind one small interface so
// that tests can stand in for the system: enumeration through SetupAPI, the
// device tree through the configuration manager, the HID attributes, and
// overlapped file I/O on the interface handles. Each operation keeps the
// documented Win32 meaning of its arguments and results.

#include <windows.h>
// clang-format off
#include <setupapi.h>
#include <cfgmgr32.h>
// mingw-w64's <hidsdi.h> declares its functions without C linkage.
extern "C" {
#include <hidsdi.h>
}
// clang-format on

#include <memory>

#include "device/HidBackend.h"

class Win32HidCalls {
public:
    virtual ~Win32HidCalls() = default;

    // SetupDiGetClassDevsW(hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)
    virtual HDEVINFO ClassDevices(const GUID& hidClass) = 0;
    // SetupDiEnumDeviceInterfaces(set, nullptr, hidClass, index, data)
    virtual BOOL EnumInterface(HDEVINFO set, const GUID& hidClass, DWORD index,
                               SP_DEVICE_INTERFACE_DATA* data) = 0;
    // SetupDiGetDeviceInterfaceDetailW(set, data, detail, size, required, device)
    virtual BOOL InterfaceDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                 SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD size,
                                 DWORD* required, SP_DEVINFO_DATA* device) = 0;
    // SetupDiDestroyDeviceInfoList
    virtual void DestroyList(HDEVINFO set) = 0;
    // CM_Get_Parent(parent, node, 0)
    virtual CONFIGRET Parent(DEVINST* parent, DEVINST node) = 0;
    // CM_Get_Device_IDW(node, buffer, length, 0); length in characters
    virtual CONFIGRET DeviceId(DEVINST node, wchar_t* buffer, ULONG length) = 0;
    // CM_Get_DevNode_Registry_PropertyW(node, property, type, buffer, length, 0);
    // length in bytes, in and out
    virtual CONFIGRET RegistryProperty(DEVINST node, ULONG property, ULONG* type, void* buffer,
                                       ULONG* length) = 0;
    // CreateFileW(path, access, share, nullptr, OPEN_EXISTING, flags, nullptr)
    virtual HANDLE OpenFile(const wchar_t* path, DWORD access, DWORD share, DWORD flags) = 0;
    // HidD_GetAttributes
    virtual BOOL Attributes(HANDLE device, HIDD_ATTRIBUTES* attributes) = 0;
    // WriteFile and ReadFile on an overlapped handle, no byte count of their own
    virtual BOOL Write(HANDLE device, const void* bytes, DWORD size, OVERLAPPED* overlapped) = 0;
    virtual BOOL Read(HANDLE device, void* bytes, DWORD size, OVERLAPPED* overlapped) = 0;
    // WaitForSingleObject on the operation's event
    virtual DWORD Wait(HANDLE event, DWORD milliseconds) = 0;
    // GetOverlappedResult
    virtual BOOL Result(HANDLE device, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) = 0;
    // CancelIoEx for one operation
    virtual BOOL Cancel(HANDLE device, OVERLAPPED* overlapped) = 0;
    // CloseHandle of a device handle
    virtual BOOL Close(HANDLE device) = 0;
    // GetLastError, right after a call above failed
    virtual DWORD LastError() = 0;
};

// The Windows HID backend over the given calls; CreateWin32HidBackend() passes
// the system's.
std::unique_ptr<HidBackend> CreateWin32HidBackend(std::shared_ptr<Win32HidCalls> calls);

// How long a write may wait for the device to take its report before it is
// cancelled and fails: a pad that stopped reading must not hold the tool.
inline constexpr DWORD kWin32WriteTimeoutMs = 1000;
