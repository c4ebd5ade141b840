// Holds as files locked with flock(2): the kernel drops the lock with the last
// descriptor of the file, so a program that dies, by SIGKILL too, holds no pad.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "device/PadHold.h"

namespace {

// A holder takes the lock, then writes its PID: one that looks in between
// finds the file empty for a moment.
constexpr int kPidReadTries = 20;
constexpr auto kPidReadPause = std::chrono::milliseconds(2);
// A holder that lets go removes its file; one who opened it just before
// finds a file of no name and opens the name again.
constexpr int kOpenTries = 8;

std::string ErrnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

struct HoldDirectory {
    int fd = -1;
    std::string prefix;  // in front of each file's name
    mode_t mode = 0600;
    std::string problem;
};

// In the user's runtime directory, which is the user's alone, a folder of our
// own (mode 0700). Without one, /run/lock, which every user shares (sticky):
// the files there are readable by all, so that another user's program can
// tell who holds the pad.
HoldDirectory OpenHoldDirectory() {
    HoldDirectory directory;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        const int base = ::open(runtime, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (base >= 0) {
            ::mkdirat(base, "korvex-update", 0700);
            const int fd =
                ::openat(base, "korvex-update", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ::close(base);
            struct stat info {};
            if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() &&
                (info.st_mode & 022) == 0) {
                directory.fd = fd;
                return directory;
            }
            if (fd >= 0) ::close(fd);
        }
    }
    directory.fd = ::open("/run/lock", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory.fd < 0) {
        directory.problem = ErrnoText("no place for the pad's hold: /run/lock");
        return directory;
    }
    directory.prefix = "korvex-update-";
    directory.mode = 0644;
    return directory;
}

std::uint32_t ReadPid(int fd) {
    for (int tries = 0; tries < kPidReadTries; ++tries) {
        char text[16] = {};
        const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
        std::uint32_t pid = 0;
        bool digits = false;
        for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
            pid = pid * 10 + static_cast<std::uint32_t>(text[i] - '0');
            digits = true;
        }
        if (digits && pid != 0) return pid;
        std::this_thread::sleep_for(kPidReadPause);
    }
    return 0;
}

class FileHold final : public PadHold {
public:
    FileHold(int fd, int directory, std::string name, bool ours)
        : m_Fd(fd), m_Directory(directory), m_Name(std::move(name)), m_Ours(ours) {}
    ~FileHold() override {
        // Removed while still locked, so nobody takes a lock on a file that is
        // about to lose its name; see TryHold for the one who opened it before.
        if (m_Ours) ::unlinkat(m_Directory, m_Name.c_str(), 0);
        ::close(m_Fd);
        ::close(m_Directory);
    }
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;

private:
    int m_Fd;
    int m_Directory;
    std::string m_Name;
    bool m_Ours;
};

class FlockHolds final : public PadHolds {
public:
    HoldAttempt TryHold(const std::string& place) override {
        HoldAttempt attempt;
        HoldDirectory directory = OpenHoldDirectory();
        if (directory.fd < 0) {
            attempt.problem = directory.problem;
            return attempt;
        }
        const std::string name = directory.prefix + "pad-" + PadHoldName(place) + ".lock";
        for (int tries = 0; tries < kOpenTries; ++tries) {
            // Never through a link, and never waiting on a FIFO planted under the name.
            bool ours = true;
            int fd =
                ::openat(directory.fd, name.c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, directory.mode);
            if (fd < 0 && errno == EACCES) {
                // Another user's file in the shared directory: its lock still counts.
                ours = false;
                fd = ::openat(directory.fd, name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            }
            if (fd < 0) {
                attempt.problem = ErrnoText(name);
                break;
            }
            struct stat info {};
            if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
                attempt.problem = name + ": not a regular file";
                ::close(fd);
                break;
            }
            // Written to and removed only when it is ours alone: not another
            // user's, not a file linked in from elsewhere.
            ours = ours && info.st_uid == ::geteuid() && info.st_nlink == 1;
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                if (errno == EWOULDBLOCK) {
                    attempt.heldElsewhere = true;
                    attempt.holderPid = ReadPid(fd);
                } else {
                    attempt.problem = ErrnoText(name);
                }
                ::close(fd);
                break;
            }
            struct stat named {};
            if (::fstatat(directory.fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
                named.st_dev != info.st_dev || named.st_ino != info.st_ino) {
                ::close(fd);
                continue;
            }
            if (ours) {
                const std::string pid = std::to_string(::getpid()) + "\n";
                if (::ftruncate(fd, 0) != 0 ||
                    ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
                    ours = false;
            }
            attempt.hold = std::make_unique<FileHold>(fd, directory.fd, name, ours);
            return attempt;
        }
        if (attempt.problem.empty() && !attempt.heldElsewhere)
            attempt.problem = name + ": removed under us again and again";
        ::close(directory.fd);
        return attempt;
    }
};

}  // namespace

std::unique_ptr<PadHolds> CreatePadHolds() {
    return std::make_unique<FlockHolds>();
}
