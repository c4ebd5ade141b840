#include "device/HidRecorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "support/Trace.h"

namespace {

// The inside of a JSON string: an interface's name or path is any text.
std::string JsonEscaped(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += c;
        } else if (byte < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", byte);
            escaped += code;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Why `path` cannot be recorded into, or empty with `fd` open on it for
// appending. Only a regular file is taken, and never through a link: a FIFO
// would hold the run once its reader left, a device or a link may be anything.
std::string OpenRecording(const std::string& path, int& fd) {
    fd = -1;
#if defined(_WIN32)
    fd = ::_open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return std::string("cannot open it: ") + std::strerror(errno);
    struct _stat64 status {};
    const bool regular = ::_fstat64(fd, &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFREG;
    if (!regular) {
        ::_close(fd);
        fd = -1;
        return "it is not a regular file";
    }
#else
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        if (S_ISLNK(status.st_mode)) return "it is a symbolic link, not a regular file";
        if (!S_ISREG(status.st_mode))
            return S_ISFIFO(status.st_mode) ? "it is a FIFO, not a regular file"
                                            : "it is not a regular file";
    }
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
#if defined(O_NOFOLLOW)
    flags |= O_NOFOLLOW;
#endif
    // Without waiting, should something other than a file have taken the
    // name since it was looked at.
    fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return std::string("cannot open it: ") + std::strerror(errno);
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        fd = -1;
        return "it is not a regular file";
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
#endif
    return {};
}

void CloseRecording(int fd) {
#if defined(_WIN32)
    ::_close(fd);
#else
    ::close(fd);
#endif
}

// The whole line at the end of the file, or false with errno set. A line cut
// short is taken back, so that the recording holds whole lines only.
bool AppendLine(int fd, const std::string& line) {
#if defined(_WIN32)
    const long long start = ::_lseeki64(fd, 0, SEEK_END);
    const int wrote = ::_write(fd, line.data(), static_cast<unsigned>(line.size()));
    if (wrote == static_cast<int>(line.size())) return true;
    if (wrote >= 0) errno = ENOSPC;
    const int error = errno;
    if (start >= 0) ::_chsize_s(fd, start);
    errno = error;
    return false;
#else
    const off_t start = ::lseek(fd, 0, SEEK_END);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t wrote = ::write(fd, line.data() + done, line.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            if (wrote == 0) errno = ENOSPC;
            const int error = errno;
            if (done != 0 && start >= 0 && ::ftruncate(fd, start) != 0) {
                // What was written stays; the failure said is the write's.
            }
            errno = error;
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
#endif
}

// Process-wide by nature: one file, and the time since the previous report runs
// across every channel a session opens (a pad that re-enumerates gets a new one).
// The file is opened once, when the recording starts, and written a line at a
// time with no buffer: a crash or an unplug costs none of the lines before it.
class Recorder {
public:
    std::string Start(std::string path) {
        std::lock_guard lock(m_Mutex);
        CloseLocked();
        m_Chosen = true;
        return OpenLocked(path.empty() ? EnvironmentPath() : std::move(path));
    }

    void End() {
        std::lock_guard lock(m_Mutex);
        CloseLocked();
        m_Chosen = false;
        m_Stopped.clear();
    }

    std::string Stopped() const {
        std::lock_guard lock(m_Mutex);
        return m_Stopped;
    }

    bool Recording() {
        std::lock_guard lock(m_Mutex);
        if (!m_Chosen) {
            // Nobody started a recording: KORVEX_HID_RECORD's, once.
            m_Chosen = true;
            const std::string refused = OpenLocked(EnvironmentPath());
            if (!refused.empty()) TRACE_HID("no HID recording: %s\n", refused.c_str());
        }
        return m_Fd >= 0;
    }

    void Append(const HidInterfaceInfo& pad, const std::string& iface, const char* direction,
                std::span<const std::uint8_t> report) {
        std::lock_guard lock(m_Mutex);
        if (m_Fd < 0) return;
        const auto now = std::chrono::steady_clock::now();
        const long long micros =
            m_Previous
                ? std::chrono::duration_cast<std::chrono::microseconds>(now - *m_Previous).count()
                : 0;
        m_Previous = now;
        std::string hex;
        hex.reserve(report.size() * 2);
        static const char kDigits[] = "0123456789abcdef";
        for (const std::uint8_t byte : report) {
            hex.push_back(kDigits[byte >> 4]);
            hex.push_back(kDigits[byte & 0x0F]);
        }
        char head[96];
        std::snprintf(head, sizeof head,
                      "{\"vid\":\"%04x\",\"pid\":\"%04x\",\"dir\":\"%s\",\"us\":%lld,\"report\":\"",
                      pad.vendorId, pad.productId, direction, micros);
        const std::string line = head + hex + "\",\"iface\":\"" + JsonEscaped(iface) + "\"}\n";
        if (AppendLine(m_Fd, line)) {
            ++m_Lines;
            return;
        }
        // A recording never holds the run: it stops, and says why.
        char stopped[160];
        std::snprintf(stopped, sizeof stopped, "the recording into %s stopped after %u reports: %s",
                      m_Path.c_str(), m_Lines, std::strerror(errno));
        m_Stopped = stopped;
        TRACE_HID("%s\n", m_Stopped.c_str());
        CloseLocked();
    }

private:
    static std::string EnvironmentPath() {
        const char* path = std::getenv("KORVEX_HID_RECORD");
        return path != nullptr ? path : "";
    }

    std::string OpenLocked(std::string path) {
        m_Path = std::move(path);
        m_Lines = 0;
        m_Stopped.clear();
        if (m_Path.empty()) return {};
        const std::string refused = OpenRecording(m_Path, m_Fd);
        return refused.empty() ? refused : m_Path + ": " + refused;
    }

    void CloseLocked() {
        if (m_Fd >= 0) CloseRecording(m_Fd);
        m_Fd = -1;
    }

    mutable std::mutex m_Mutex;
    // A recording was started, or KORVEX_HID_RECORD looked at.
    bool m_Chosen = false;
    std::string m_Path;
    int m_Fd = -1;
    unsigned m_Lines = 0;
    std::string m_Stopped;
    std::optional<std::chrono::steady_clock::time_point> m_Previous;
};

Recorder& TheRecorder() {
    static Recorder recorder;
    return recorder;
}

class RecordedConnection final : public HidConnection {
public:
    RecordedConnection(std::unique_ptr<HidConnection> inner, HidInterfaceInfo pad,
                       std::string iface)
        : m_Inner(std::move(inner)), m_Pad(std::move(pad)), m_Interface(std::move(iface)) {}

    bool Write(std::span<const std::uint8_t> report) override {
        // A report the platform refused never reached the pad: nothing to replay.
        const bool written = m_Inner->Write(report);
        if (written) TheRecorder().Append(m_Pad, m_Interface, "write", report);
        return written;
    }

    ReadOutcome Read(std::span<std::uint8_t> report, int timeoutMs, bool numberedReports) override {
        const ReadOutcome outcome = m_Inner->Read(report, timeoutMs, numberedReports);
        if (outcome == ReadOutcome::Report)
            TheRecorder().Append(m_Pad, m_Interface, "read", report);
        return outcome;
    }

private:
    std::unique_ptr<HidConnection> m_Inner;
    HidInterfaceInfo m_Pad;
    std::string m_Interface;
};

class RecordedBackendImpl final : public HidBackend {
public:
    explicit RecordedBackendImpl(std::unique_ptr<HidBackend> inner) : m_Inner(std::move(inner)) {}

    std::vector<HidInterfaceInfo> Enumerate() override {
        std::vector<HidInterfaceInfo> found = m_Inner->Enumerate();
        std::lock_guard lock(m_Mutex);
        for (const HidInterfaceInfo& info : found) m_Known[info.path] = info;
        return found;
    }

    std::unique_ptr<HidConnection> Open(const std::string& path, std::string* error) override {
        std::unique_ptr<HidConnection> opened = m_Inner->Open(path, error);
        if (!opened) return opened;
        HidInterfaceInfo pad{path, 0, 0};
        {
            std::lock_guard lock(m_Mutex);
            const auto known = m_Known.find(path);
            if (known != m_Known.end()) pad = known->second;
        }
        // Where the pad is attached stays when it re-enumerates under another
        // path, so a replay keeps each pad of a run apart and whole.
        std::string iface = m_Inner->Attachment(path);
        if (iface.empty()) iface = path;
        return std::make_unique<RecordedConnection>(std::move(opened), std::move(pad),
                                                    std::move(iface));
    }

    std::string Attachment(const std::string& path) override { return m_Inner->Attachment(path); }
    std::string EmulatorDirectory() const override { return m_Inner->EmulatorDirectory(); }

private:
    std::unique_ptr<HidBackend> m_Inner;
    std::mutex m_Mutex;
    std::map<std::string, HidInterfaceInfo> m_Known;  // the ids of each path enumerated
};

}  // namespace

std::string StartHidRecording(std::string path) {
    return TheRecorder().Start(std::move(path));
}

void EndHidRecording() {
    TheRecorder().End();
}

std::string HidRecordingStopped() {
    return TheRecorder().Stopped();
}

std::unique_ptr<HidBackend> RecordedBackend(std::unique_ptr<HidBackend> backend) {
    if (!TheRecorder().Recording()) return backend;
    return std::make_unique<RecordedBackendImpl>(std::move(backend));
}
