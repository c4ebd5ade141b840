#pragma once

// A temporary directory per test, the emulator directory variable pointed at it,
// the working directory moved into it (for log.txt), and the process-wide values
// reset; everything restored afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "support/Clock.h"
#include "support/Trace.h"
#include "update/UpdateController.h"

class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "korvex-test-XXXXXX").string();
        m_Path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_Path, ignored);
    }
    const std::filesystem::path& Path() const { return m_Path; }

private:
    std::filesystem::path m_Path;
};

class EmulatorDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_LogEnabled = false;
        m_OldCwd = std::filesystem::current_path();
        std::filesystem::current_path(m_Dir.Path());
        ::setenv("KORVEX_HID_EMULATOR_DIR", m_Dir.Path().c_str(), 1);
        SetPauseScale(0.01);
    }
    void TearDown() override {
        std::filesystem::current_path(m_OldCwd);
        ::unsetenv("KORVEX_HID_EMULATOR_DIR");
        SetPauseScale(1.0);
        SetTraceSink(nullptr);
        g_LogEnabled = false;
    }
    std::string Dir() const { return m_Dir.Path().string(); }

    TempDir m_Dir;
    std::filesystem::path m_OldCwd;
};

// Collects every trace output, tagged or plain, as one text while it lives, and
// keeps them off standard error meanwhile.
class TraceCapture {
public:
    TraceCapture() {
        SetTraceToStderr(false);
        SetTraceSink([this](const TraceRecord& record) {
            std::lock_guard lock(m_Mutex);
            m_Text += record.text;
        });
    }
    ~TraceCapture() {
        SetTraceSink(nullptr);
        SetTraceToStderr(true);
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::string Text() const {
        std::lock_guard lock(m_Mutex);
        return m_Text;
    }

private:
    mutable std::mutex m_Mutex;
    std::string m_Text;
};
