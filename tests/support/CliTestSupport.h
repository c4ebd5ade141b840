/*
 * Drives RunCli inside the test process and gives back its status with everything it wrote. A test
 * builds images from Header and Payload, joins them with PackageBytes, stores them through
 * WriteBytes under a PathIn path, and passes that path to RunCapturedCli. CliTest holds LANGUAGE
 * fixed while a test runs, and CliPadsTest adds emulated pads in the same directory.
 */
#pragma once

// Running korvex-update-cli in-process with captured streams, and packages
// written byte by byte, independent of the pack command under test.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "PadEmulator.h"
#include "cli/CliApp.h"
#include "package/Package.h"
#include "support/TestEnvironment.h"

struct CliResult {
    int status = -1;
    std::string out;
    std::string err;
};

// stdin holds `input`; inIsTerminal says whether someone could answer.
inline CliResult RunCapturedCli(const std::vector<std::string>& args, const std::string& input = {},
                                bool inIsTerminal = false, bool errIsTerminal = false) {
    char* outBuffer = nullptr;
    char* errBuffer = nullptr;
    std::size_t outSize = 0;
    std::size_t errSize = 0;
    std::FILE* out = ::open_memstream(&outBuffer, &outSize);
    std::FILE* err = ::open_memstream(&errBuffer, &errSize);
    std::FILE* in = std::tmpfile();
    std::fputs(input.c_str(), in);
    // fputs leaves the position at the end, so without this the tool would meet end of file at
    // once.
    std::rewind(in);
    korvex::cli::CliIo io{out, err, in, errIsTerminal, inIsTerminal};
    CliResult result;
    result.status = korvex::cli::RunCli(args, io);
    // The memory streams bring their buffer pointer and size up to date only on a flush or close,
    // so both are closed before the buffers are read. The buffers then belong to this function and
    // are freed after copying.
    std::fclose(out);
    std::fclose(err);
    std::fclose(in);
    result.out.assign(outBuffer, outSize);
    result.err.assign(errBuffer, errSize);
    std::free(outBuffer);
    std::free(errBuffer);
    return result;
}

inline std::vector<std::uint8_t> Payload(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = 0x9E3779B9u * (seed + 1u);
    for (auto& byte : bytes) {
        // The arithmetic wraps at 32 bits, so a seed gives the same bytes on every run. The top
        // byte is taken because the low byte of such a sequence repeats after 256 steps.
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

inline FirmwareImageHeader Header(std::uint32_t version, std::uint32_t desAddress,
                                  std::uint32_t desLen, std::uint16_t pid = 0) {
    FirmwareImageHeader header;
    header.version = version;
    header.desAddress = desAddress;
    // Taken as given and not checked against any payload, so a header can announce a length that
    // differs from the bytes following it.
    header.desLen = desLen;
    header.pid = pid;
    return header;
}

inline void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    // A file that cannot be opened yields an empty vector, just as an empty file does.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Images back to back: each header followed by its payload.
inline std::vector<std::uint8_t> PackageBytes(
    const std::vector<std::pair<FirmwareImageHeader, std::vector<std::uint8_t>>>& images) {
    std::vector<std::uint8_t> bytes;
    for (const auto& [header, payload] : images) {
        const auto encoded = header.Encode();
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
        bytes.insert(bytes.end(), payload.begin(), payload.end());
    }
    return bytes;
}

inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    // Room for two digits, the space and the terminating zero; bytes 0A FF become "0a ff " with
    // the trailing space kept.
    char digits[4];
    for (const std::uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x ", byte);
        text += digits;
    }
    return text;
}

inline std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The emulator directory fixture, with English texts.
class CliTest : public EmulatorDirTest {
protected:
    void SetUp() override {
        EmulatorDirTest::SetUp();
        // Copied before setenv can invalidate the pointer. An empty optional means the variable
        // was unset, and TearDown then removes it again.
        if (const char* language = std::getenv("LANGUAGE")) m_OldLanguage = language;
        ::setenv("LANGUAGE", "en_US", 1);
    }
    void TearDown() override {
        if (m_OldLanguage)
            ::setenv("LANGUAGE", m_OldLanguage->c_str(), 1);
        else
            ::unsetenv("LANGUAGE");
        EmulatorDirTest::TearDown();
    }
    std::string PathIn(const std::string& name) const { return Dir() + "/" + name; }

    std::optional<std::string> m_OldLanguage;
};

// A command-line test with emulated pads, each served until the test ends.
class CliPadsTest : public CliTest {
protected:
    pademu::PadEmulator& StartPad(pademu::PadOptions options) {
        // Held by pointer, so references returned earlier stay valid when the vector grows.
        m_Pads.push_back(std::make_unique<pademu::PadEmulator>(Dir(), std::move(options)));
        std::string error;
        EXPECT_TRUE(m_Pads.back()->Start(&error)) << error;
        return *m_Pads.back();
    }

    std::vector<std::unique_ptr<pademu::PadEmulator>> m_Pads;
};
