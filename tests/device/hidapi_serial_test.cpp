// hidapi's process-wide calls, made from two threads at once, reach hidapi one
// at a time. The backend is linked here against a stand-in for the library that
// notes how many of those calls are inside it at the same moment.

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "device/HidBackend.h"

namespace {

std::atomic<int> g_Inside{0};
std::atomic<int> g_MostInside{0};

// Holds the call open long enough for a second thread to walk in if it may.
class InsideHidapi {
public:
    InsideHidapi() {
        const int now = ++g_Inside;
        int most = g_MostInside.load();
        while (now > most && !g_MostInside.compare_exchange_weak(most, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ~InsideHidapi() { --g_Inside; }
};

}  // namespace

extern "C" {
int HID_API_EXPORT hid_init(void) {
    InsideHidapi inside;
    return 0;
}
struct hid_device_info* HID_API_EXPORT hid_enumerate(unsigned short, unsigned short) {
    InsideHidapi inside;
    return nullptr;
}
void HID_API_EXPORT hid_free_enumeration(struct hid_device_info*) {}
hid_device* HID_API_EXPORT hid_open_path(const char*) {
    InsideHidapi inside;
    return nullptr;
}
const wchar_t* HID_API_EXPORT hid_error(hid_device*) {
    return L"no such device";
}
void HID_API_EXPORT hid_close(hid_device*) {}
int HID_API_EXPORT hid_write(hid_device*, const unsigned char*, size_t) {
    return -1;
}
int HID_API_EXPORT hid_read_timeout(hid_device*, unsigned char*, size_t, int) {
    return -1;
}
}

TEST(HidapiBackend, EnumerationAndOpenFromTwoThreadsReachHidapiOneAtATime) {
    g_MostInside = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([] {
            std::unique_ptr<HidBackend> backend = CreateHidapiBackend();
            for (int i = 0; i < 50; ++i) {
                backend->Enumerate();
                std::string error;
                EXPECT_EQ(backend->Open("/dev/hidraw-none", &error), nullptr);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(g_MostInside.load(), 1);
}
