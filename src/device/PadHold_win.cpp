// Holds as named mutexes: the system abandons the mutex of a program that
// dies, and the next one to ask gets it. A mutex belongs to the thread that
// took it, while a hold is taken and let go by whichever threads start and
// end an exchange; so each hold has a thread of its own that takes the mutex,
// waits for the word to let go, and lets go. Beside the mutex the holder
// keeps its process ID in a small named mapping, for the others' message.

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "device/PadHold.h"
#include "support/ByteOrder.h"

namespace {

constexpr DWORD kPidBytes = 4;

std::wstring HoldObjectName(const std::string& place, const wchar_t* suffix) {
    const std::string name = "Local\\korvex-update-pad-" + PadHoldName(place);
    return std::wstring(name.begin(), name.end()) + suffix;
}

std::string ErrorText(const char* what, DWORD code) {
    return std::string(what) + " failed (error " + std::to_string(code) + ")";
}

std::uint32_t ReadHolderPid(const std::wstring& name) {
    const HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
    if (mapping == nullptr) return 0;
    std::uint32_t pid = 0;
    if (void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kPidBytes)) {
        std::array<std::uint8_t, kPidBytes> bytes{};
        const auto* source = static_cast<const std::uint8_t*>(view);
        std::copy(source, source + kPidBytes, bytes.begin());
        pid = korvex::ReadU32Le(bytes, 0);
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    return pid;
}

class MutexHold final : public PadHold {
public:
    MutexHold(std::thread owner, HANDLE release, HANDLE pidMapping)
        : m_Owner(std::move(owner)), m_Release(release), m_PidMapping(pidMapping) {}
    ~MutexHold() override {
        SetEvent(m_Release);
        m_Owner.join();
        CloseHandle(m_Release);
        if (m_PidMapping != nullptr) CloseHandle(m_PidMapping);
    }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    std::thread m_Owner;
    HANDLE m_Release;
    HANDLE m_PidMapping;
};

// What the owner thread found when it asked for the mutex.
enum class Taken { Yes, HeldElsewhere, Failed };

class MutexHolds final : public PadHolds {
public:
    HoldAttempt TryHold(const std::string& place) override {
        HoldAttempt attempt;
        const std::wstring mutexName = HoldObjectName(place, L"");
        const std::wstring pidName = HoldObjectName(place, L"-pid");
        const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (release == nullptr) {
            attempt.problem = ErrorText("CreateEvent", GetLastError());
            return attempt;
        }
        std::promise<std::pair<Taken, DWORD>> taken;
        std::future<std::pair<Taken, DWORD>> answer = taken.get_future();
        // The promise lives in the thread: its answer may be read, and this
        // call return, before set_value itself has returned.
        std::thread owner;
        try {
            owner = std::thread([taken = std::move(taken), mutexName, release]() mutable {
                const HANDLE mutex = CreateMutexW(nullptr, FALSE, mutexName.c_str());
                if (mutex == nullptr) {
                    taken.set_value({Taken::Failed, GetLastError()});
                    return;
                }
                // WAIT_ABANDONED: its last holder died holding it; it is ours now.
                const DWORD waited = WaitForSingleObject(mutex, 0);
                if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
                    CloseHandle(mutex);
                    taken.set_value({waited == WAIT_TIMEOUT ? Taken::HeldElsewhere : Taken::Failed,
                                     GetLastError()});
                    return;
                }
                taken.set_value({Taken::Yes, 0});
                WaitForSingleObject(release, INFINITE);
                ReleaseMutex(mutex);
                CloseHandle(mutex);
            });
        } catch (const std::system_error&) {
            CloseHandle(release);
            attempt.problem = "no thread to keep the pad's hold";
            return attempt;
        }
        const auto [result, code] = answer.get();
        if (result != Taken::Yes) {
            owner.join();
            CloseHandle(release);
            if (result == Taken::HeldElsewhere) {
                attempt.heldElsewhere = true;
                attempt.holderPid = ReadHolderPid(pidName);
            } else {
                attempt.problem = ErrorText("the pad's hold", code);
            }
            return attempt;
        }
        // The PID is a courtesy for the others' message: the hold stands without it.
        HANDLE pidMapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                               kPidBytes, pidName.c_str());
        if (pidMapping != nullptr) {
            if (void* view = MapViewOfFile(pidMapping, FILE_MAP_WRITE, 0, 0, kPidBytes)) {
                std::array<std::uint8_t, kPidBytes> bytes{};
                korvex::WriteU32Le(bytes, 0, static_cast<std::uint32_t>(GetCurrentProcessId()));
                std::copy(bytes.begin(), bytes.end(), static_cast<std::uint8_t*>(view));
                UnmapViewOfFile(view);
            }
        }
        attempt.hold = std::make_unique<MutexHold>(std::move(owner), release, pidMapping);
        return attempt;
    }
};

}  // namespace

std::unique_ptr<PadHolds> CreatePadHolds() {
    return std::make_unique<MutexHolds>();
}
