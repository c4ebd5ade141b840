#include "device/HidRecorder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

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

// Process-wide by nature: one file, and the time since the previous report runs
// across every channel a session opens (a pad that re-enumerates gets a new one).
class Recorder {
public:
    void SetPath(std::string path) {
        std::lock_guard lock(m_Mutex);
        m_Path = std::move(path);
    }

    std::string Path() const {
        std::lock_guard lock(m_Mutex);
        return m_Path.empty() ? EnvironmentPath() : m_Path;
    }

    void Append(const HidInterfaceInfo& pad, const std::string& iface, const char* direction,
                std::span<const std::uint8_t> report) {
        std::lock_guard lock(m_Mutex);
        const std::string path = m_Path.empty() ? EnvironmentPath() : m_Path;
        if (path.empty()) return;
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
        // Opened per line: a session may run for minutes, and a crash or an unplug
        // must not cost the lines before it.
        std::FILE* file = std::fopen(path.c_str(), "a");
        if (file == nullptr) return;
        std::fprintf(file,
                     "{\"vid\":\"%04x\",\"pid\":\"%04x\",\"dir\":\"%s\",\"us\":%lld,"
                     "\"report\":\"%s\",\"iface\":\"%s\"}\n",
                     pad.vendorId, pad.productId, direction, micros, hex.c_str(),
                     JsonEscaped(iface).c_str());
        std::fclose(file);
    }

private:
    static std::string EnvironmentPath() {
        const char* path = std::getenv("KORVEX_HID_RECORD");
        return path != nullptr ? path : "";
    }

    mutable std::mutex m_Mutex;
    std::string m_Path;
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

void SetHidRecordFile(std::string path) {
    TheRecorder().SetPath(std::move(path));
}

std::unique_ptr<HidBackend> RecordedBackend(std::unique_ptr<HidBackend> backend) {
    if (TheRecorder().Path().empty()) return backend;
    return std::make_unique<RecordedBackendImpl>(std::move(backend));
}
