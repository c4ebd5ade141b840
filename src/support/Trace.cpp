#include "support/Trace.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

std::atomic<bool> g_LogEnabled{false};

namespace {

std::mutex& TraceMutex() {
    static std::mutex mutex;
    return mutex;
}

// Guarded by TraceMutex().
std::function<void(const TraceRecord&)>& Sink() {
    static std::function<void(const TraceRecord&)> sink;
    return sink;
}
bool g_TraceToStderr = true;
// Whether anything shows trace output (standard error or a sink): read without
// the lock, so that a trace nobody sees costs no formatting on the hot paths
// (each application-mode block traces several lines).
std::atomic<bool> g_TraceShown{true};
bool g_AtLineStart = true;
// The tagged line that the last output left open, and the thread that wrote it.
const char* g_OpenUnit = nullptr;
std::thread::id g_OpenThread;

std::string FormatV(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size <= 0) return {};
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return std::string(buffer.data(), static_cast<std::size_t>(size));
}

void Emit(const char* unit, int line, std::string text) {
    std::lock_guard lock(TraceMutex());
    if (g_TraceToStderr) {
        // A hex dump arrives one byte per output: it continues the tagged line
        // its own thread left open. Any other trace output starts a tagged line
        // of its own, after a line end if plain output or another thread left
        // the terminal mid-line.
        const bool continues = unit != nullptr && unit == g_OpenUnit &&
                               g_OpenThread == std::this_thread::get_id() && !g_AtLineStart;
        if (unit != nullptr && !continues) {
            if (!g_AtLineStart) std::fputc('\n', stderr);
            std::fprintf(stderr, "%s(%d): ", unit, line);
            g_AtLineStart = false;
        }
        std::fwrite(text.data(), 1, text.size(), stderr);
        if (!text.empty()) g_AtLineStart = text.back() == '\n';
        g_OpenUnit = g_AtLineStart ? nullptr : unit;
        g_OpenThread = std::this_thread::get_id();
    }
    if (Sink()) Sink()(TraceRecord{unit, line, std::move(text)});
}

}  // namespace

void SetTraceSink(std::function<void(const TraceRecord&)> sink) {
    std::lock_guard lock(TraceMutex());
    Sink() = std::move(sink);
    g_TraceShown.store(g_TraceToStderr || Sink());
}

void SetTraceToStderr(bool enabled) {
    std::lock_guard lock(TraceMutex());
    g_TraceToStderr = enabled;
    g_TraceShown.store(g_TraceToStderr || Sink());
}

void Trace(const char* unit, int line, const char* format, ...) {
    if (!g_TraceShown.load(std::memory_order_relaxed)) return;
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    Emit(unit, line, std::move(text));
}

void TraceHexDump(const char* unit, int line, const char* title, const std::uint8_t* bytes,
                  std::uint16_t count) {
    if (!g_TraceShown.load(std::memory_order_relaxed)) return;
    if (title != nullptr) Trace(unit, line, "%s", title);
    for (std::uint16_t i = 0; i < count; ++i) Trace(unit, line, "%02X ", bytes[i]);
    Trace(unit, line, "\n");
}

std::string FormatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    return text;
}

void DebugOutput(const char* format, ...) {
    if (!g_TraceShown.load(std::memory_order_relaxed)) return;
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    Emit(nullptr, 0, std::move(text));
}

void InitLogSwitch() {
    if (std::FILE* file = std::fopen("log.txt", "r")) {
        g_LogEnabled = true;
        std::fclose(file);
    }
}

void LogLine(const char* format, ...) {
    if (!g_LogEnabled) return;
    // One writer at a time: pads updated at once log from their own workers,
    // and an append is one write only where the C library makes it so.
    static std::mutex logMutex;
    std::lock_guard lock(logMutex);
    // Opened and closed for every line, so the file is complete on disk after each
    // one and a file removed meanwhile is simply created again.
    std::FILE* file = std::fopen("log.txt", "a+");
    if (file == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fclose(file);
}

void LogTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    if (!g_LogEnabled) return;
    LogLine("%04d-%02d-%02d %02d:%02d:%02d\n", local.tm_year + 1900, local.tm_mon + 1,
            local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}
