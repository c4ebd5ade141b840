/*
 * Checks the log file and the trace from two sides: a sink that keeps each output as its own
 * record, and the bytes that reach standard error. The fixture moves each of its tests into a
 * temporary directory, because the log is opened under the relative name log.txt. Whether that
 * file exists when InitLogSwitch runs decides if later lines are written, so a test creates or
 * omits it first, then sets the switch, then logs. The last test needs no fixture and captures
 * descriptor 2 instead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestEnvironment.h"
#include "support/Trace.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

class TraceLog : public ::testing::Test {
protected:
    void SetUp() override {
        m_OldCwd = std::filesystem::current_path();
        std::filesystem::current_path(m_Dir.Path());
        g_LogEnabled = false;
        SetTraceSink([this](const TraceRecord& record) {
            // Plain output carries a null unit, which a std::string must not be built from; it is
            // stored as "".
            m_Records.push_back({record.unit ? record.unit : "", record.line, record.text});
        });
    }
    void TearDown() override {
        // The sink captured this fixture's address, so it has to go before the fixture does.
        SetTraceSink(nullptr);
        g_LogEnabled = false;
        // Leave before m_Dir is deleted: the next SetUp asks for the current directory, which
        // fails once that directory is gone.
        std::filesystem::current_path(m_OldCwd);
    }
    struct Record {
        std::string unit;
        int line;
        std::string text;
    };
    TempDir m_Dir;
    std::filesystem::path m_OldCwd;
    std::vector<Record> m_Records;
};

TEST_F(TraceLog, NoLogFileAtStartMeansNoLogAtAll) {
    InitLogSwitch();
    EXPECT_FALSE(g_LogEnabled);
    LogLine("Updating...\n");
    LogTimestamp();
    EXPECT_FALSE(std::filesystem::exists("log.txt"));
}

TEST_F(TraceLog, AnExistingLogGetsEveryLineAppendedAndIsRecreatedWhenRemoved) {
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // switch looks.
    std::ofstream("log.txt") << "earlier run\n";
    InitLogSwitch();
    ASSERT_TRUE(g_LogEnabled);
    LogLine("pid=0x%04x\n", 0x1a30);
    LogLine("Get device info error");
    EXPECT_EQ(ReadFile("log.txt"), "earlier run\npid=0x1a30\nGet device info error");

    // The switch stays on after the removal, so the next write creates the file again, holding the
    // stamp alone.
    std::filesystem::remove("log.txt");
    LogTimestamp();
    const std::string stamp = ReadFile("log.txt");
    // 2024-03-07 09:05:02 and a line end
    ASSERT_EQ(stamp.size(), 20u) << stamp;
    EXPECT_EQ(stamp[4], '-');
    EXPECT_EQ(stamp[10], ' ');
    EXPECT_EQ(stamp[13], ':');
    EXPECT_EQ(stamp.back(), '\n');
}

TEST_F(TraceLog, AReadOnlyLogDropsLinesSilently) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write a read-only file";
    std::ofstream("log.txt") << "";
    InitLogSwitch();
    ASSERT_TRUE(g_LogEnabled);
    ::chmod("log.txt", 0444);
    LogLine("Set version OK\n");
    EXPECT_EQ(ReadFile("log.txt"), "");
}

TEST_F(TraceLog, AReadOnlyDirectoryDropsLinesOfARemovedLogSilently) {
    // Root ignores permission bits, so the unwritable place is a directory that
    // does not exist any more: the open fails whoever runs the test.
    std::ofstream("log.txt") << "";
    InitLogSwitch();
    const auto inside = m_Dir.Path() / "gone";
    std::filesystem::create_directory(inside);
    std::filesystem::current_path(inside);
    // The process now stands in a directory without a name, where no file can be created.
    std::filesystem::remove(inside);
    LogLine("Set version OK\n");  // must neither crash nor report
    std::filesystem::current_path(m_Dir.Path());
    EXPECT_EQ(ReadFile("log.txt"), "");
}

TEST_F(TraceLog, HexDumpIsOneOutputPerByteWithTitleAndEnd) {
    const std::uint8_t bytes[] = {0x00, 0x05, 0xAB};
    TraceHexDump("updateDlg", 7, "info=", bytes, 3);
    // Title, three bytes and line end make 1 + 3 + 1 = 5 records; with no bytes the title and the
    // end remain, 2.
    ASSERT_EQ(m_Records.size(), 5u);
    EXPECT_EQ(m_Records[0].text, "info=");
    EXPECT_EQ(m_Records[1].text, "00 ");
    EXPECT_EQ(m_Records[3].text, "AB ");
    EXPECT_EQ(m_Records[4].text, "\n");
    for (const auto& record : m_Records) EXPECT_EQ(record.unit, "updateDlg");

    m_Records.clear();
    TraceHexDump("updateDlg", 7, "g_Info=", bytes, 0);
    ASSERT_EQ(m_Records.size(), 2u);
    EXPECT_EQ(m_Records[0].text, "g_Info=");
    EXPECT_EQ(m_Records[1].text, "\n");
}

TEST_F(TraceLog, TraceCarriesUnitAndLinePlainOutputNone) {
    TRACE_HID("My Device detected.\n");
    DebugOutput("m_DevicePath:%s\n", "x");
    ASSERT_EQ(m_Records.size(), 2u);
    EXPECT_EQ(m_Records[0].unit, "Hid");
    EXPECT_GT(m_Records[0].line, 0);
    EXPECT_EQ(m_Records[1].unit, "");
    EXPECT_EQ(m_Records[1].text, "m_DevicePath:x\n");
}

}  // namespace

namespace {

// What the trace writes to standard error, captured through a temporary file.
std::string CaptureStderr(const std::function<void()>& emit) {
    // Text still buffered from earlier would otherwise land in the capture.
    std::fflush(stderr);
    const int saved = ::dup(2);
    std::FILE* capture = std::tmpfile();
    ::dup2(::fileno(capture), 2);
    emit();
    // Must come before descriptor 2 is put back, or buffered output would miss the capture.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string text;
    // The duplicated descriptor shares its file offset with the capture, so the writes left it at
    // the end.
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(capture);
    return text;
}

TEST(TraceOnStderr, EveryTraceLineIsTaggedEvenAfterPlainOutputWithoutLineEnd) {
    const std::uint8_t bytes[] = {0x00, 0x05};
    const std::string text = CaptureStderr([&] {
        ::Trace("Hid", 10, "HVID=%04x\n", 0x6b3e);
        DebugOutput("Korvex Update v2.00");  // text 6 on removal: no line end
        ::Trace("Hid", 11, "My Device not detected.\n");
        // The dump makes four outputs here, yet only the title gets a tag, since the others
        // continue an open line.
        TraceHexDump("updateDlg", 12, "info=", bytes, 2);
    });
    EXPECT_EQ(text,
              "Hid(10): HVID=6b3e\n"
              "Korvex Update v2.00\n"
              "Hid(11): My Device not detected.\n"
              "updateDlg(12): info=00 05 \n");
}

}  // namespace
