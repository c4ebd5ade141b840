#pragma once

// The two diagnostic outputs: the trace (standard error, tagged with the source
// unit and line) and the optional "log.txt" in the working directory.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

extern std::atomic<bool> g_LogEnabled;

// mingw's plain "printf" checks Microsoft's formats; its C99 runtime (which the
// Windows build uses) takes the GNU ones, %zu included.
#if defined(_WIN32)
#define KORVEX_PRINTF_FORMAT(index, first) __attribute__((format(gnu_printf, index, first)))
#else
#define KORVEX_PRINTF_FORMAT(index, first) __attribute__((format(printf, index, first)))
#endif

// One trace output. unit is nullptr for plain debugger output (no tag).
struct TraceRecord {
    const char* unit;
    int line;
    std::string text;
};

void Trace(const char* unit, int line, const char* format, ...) KORVEX_PRINTF_FORMAT(3, 4);
void TraceHexDump(const char* unit, int line, const char* title, const std::uint8_t* bytes,
                  std::uint16_t count);
// printf into a string, for texts that are shown as well as traced.
std::string FormatText(const char* format, ...) KORVEX_PRINTF_FORMAT(1, 2);
// A finished line to the debugger output, without source tag.
void DebugOutput(const char* format, ...) KORVEX_PRINTF_FORMAT(1, 2);

#define TRACE_HID(...) ::Trace("Hid", __LINE__, __VA_ARGS__)
#define TRACE_DLG(...) ::Trace("updateDlg", __LINE__, __VA_ARGS__)
#define TRACE_DUMP_DLG(title, bytes, count) \
    ::TraceHexDump("updateDlg", __LINE__, title, bytes, count)

// Tests and front ends may observe every trace output; the sink is called under
// a lock, in output order. Passing nullptr removes it.
void SetTraceSink(std::function<void(const TraceRecord&)> sink);
// Whether trace outputs are also written to standard error (default: yes).
void SetTraceToStderr(bool enabled);

// Log switch: sets g_LogEnabled when "log.txt" can be opened for reading now.
void InitLogSwitch();
void LogLine(const char* format, ...) KORVEX_PRINTF_FORMAT(1, 2);
void LogTimestamp();
