// Every file of the answer fuzzers' corpora, findings included, through the
// fuzzers' own entry points.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "AnswerFuzzEntry.h"

namespace {

using Entry = bool (*)(const std::uint8_t*, std::size_t, std::string&);

void ReplayCorpus(const std::filesystem::path& directory, Entry entry) {
    unsigned files = 0;
    for (const auto& file : std::filesystem::directory_iterator(directory)) {
        // Subdirectories are neither entered nor counted.
        if (!file.is_regular_file()) continue;
        std::ifstream stream(file.path(), std::ios::binary);
        // The parentheses around the first argument keep this from being read as a function
        // declaration.
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(stream)),
                                              std::istreambuf_iterator<char>());
        std::string why;
        // EXPECT rather than ASSERT, so one failing input does not hide the files after it.
        EXPECT_TRUE(entry(bytes.data(), bytes.size(), why))
            << file.path().filename() << ": " << why;
        ++files;
    }
    // An empty directory would otherwise pass without checking anything; a missing one already
    // throws in the iterator.
    EXPECT_GT(files, 0u) << "the corpus is missing";
}

TEST(AnswerCorpusTest, BootResponsesReplay) {
    ReplayCorpus(std::filesystem::path(KORVEX_FUZZ_CORPUS) / "boot_response",
                 CheckBootResponseInput);
}

TEST(AnswerCorpusTest, AppFramesReplay) {
    ReplayCorpus(std::filesystem::path(KORVEX_FUZZ_CORPUS) / "app_frame", CheckAppFrameInput);
}

}  // namespace
