// The writer on its own, on real files: windows with changed blocks, windows
// of zeros standing for a hole, stretches given no window at all, with the
// system's copy and without it. Both ways must give the same bytes.
#include "file_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t BLOCK = 4096;

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    }
    return bytes;
}

std::string read_all(const fs::path& name) {
    std::FILE* file = std::fopen(name.string().c_str(), "rb");
    std::string bytes;
    if (file == nullptr) {
        return bytes;
    }
    char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.append(chunk, got);
    }
    std::fclose(file);
    return bytes;
}

// A window to give the writer: its offset, its size, whether it stands for
// a hole, and the changes made in it.
struct Piece {
    std::size_t offset, size;
    bool zeros;
    std::vector<std::pair<std::size_t, std::size_t>> changes; // offset in window, size
};

// The window of `piece` in `buffer`: the input's bytes there (or zeros),
// with its changes made and marked, and made in `expected` too.
Window window_of(const Piece& piece, const std::string& input, std::vector<unsigned char>& buffer,
                 std::string& expected) {
    Window window;
    window.offset = piece.offset;
    window.size = piece.size;
    window.zeros = piece.zeros;
    window.data = buffer.data();
    for (std::size_t i = 0; i < piece.size; ++i) {
        buffer[i] = piece.zeros ? 0 : static_cast<unsigned char>(input[piece.offset + i]);
    }
    for (const auto& [at, count] : piece.changes) {
        for (std::size_t i = at; i < at + count; ++i) {
            buffer[i] = static_cast<unsigned char>('A' + i % 26);
            expected[piece.offset + i] = static_cast<char>('A' + i % 26);
        }
        mark_changed(window, piece.offset + at, count, BLOCK);
    }
    return window;
}

class FileWriterTest : public ::testing::TestWithParam<bool> {
protected:
    const fs::path dir = fs::path(testing::TempDir()) /
                         ("file_writer_test_" + std::to_string(GetParam()) + "_" +
                          testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        fs::remove_all(dir);
    }
};

TEST_P(FileWriterTest, GivesTheWindowsBytesAndTheInputsElsewhere) {
    const std::size_t size = 1024 * 1024 + 100;
    const std::string input = pattern(size);
    {
        std::FILE* file = std::fopen((dir / "in").string().c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(input.data(), 1, input.size(), file), input.size());
        ASSERT_EQ(std::fclose(file), 0);
    }
    platform::File in = platform::open_for_reading((dir / "in").string());
    platform::File out = platform::create_exclusive((dir / "out").string());
    ASSERT_TRUE(in.is_open() && out.is_open());

    std::string expected = input;
    FileWriter writer(in, out, GetParam());
    std::vector<unsigned char> buffer(256 * 1024);
    // Four windows of 256 KiB and the last 100 bytes: the second gets
    // changed bytes in two places, the third stands for a hole (zeros,
    // one changed block), [768 KiB, 896 KiB) gets no window (the rest of
    // the hole), the last changes its final bytes.
    const std::vector<Piece> pieces = {
        {0, 256 * 1024, false, {}},
        {256 * 1024, 256 * 1024, false, {{10, 30}, {3 * BLOCK - 5, 20}}},
        {512 * 1024, 256 * 1024, true, {{BLOCK + 100, 50}}},
        {896 * 1024, 128 * 1024, false, {}},
        {1024 * 1024, 100, false, {{60, 40}}},
    };
    expected.replace(512 * 1024, 512 * 1024, std::string(512 * 1024, '\0'));
    expected.replace(896 * 1024, 128 * 1024, input.substr(896 * 1024, 128 * 1024));
    for (const Piece& piece : pieces) {
        const Window window = window_of(piece, input, buffer, expected);
        ASSERT_TRUE(writer.put(window)) << writer.error_number();
        ASSERT_TRUE(writer.copy_held_back());
    }
    ASSERT_TRUE(writer.finish(size));
    // Without the system's copy every byte is written; with it, that
    // depends on the system (Windows copies nothing).
    if (!GetParam()) {
        EXPECT_EQ(writer.mode(), FileWriter::Mode::writing);
    }
    ASSERT_TRUE(in.close() && out.close());
    const std::string written = read_all(dir / "out");
    ASSERT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
}

TEST(MarkChanged, WholeBlocksMergedAndCutAtTheWindowsEnd) {
    Window window;
    window.offset = 8192;
    window.size = 3 * BLOCK + 10;
    mark_changed(window, 8192 + 5, 3, BLOCK);
    mark_changed(window, 8192 + BLOCK - 1, 2, BLOCK); // joins the first
    mark_changed(window, 8192 + 3 * BLOCK + 2, 3, BLOCK);
    using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(window.changed, (Ranges {{0, 2 * BLOCK}, {3 * BLOCK, 3 * BLOCK + 10}}));
}

INSTANTIATE_TEST_SUITE_P(ShareOrCopy, FileWriterTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                             return param_info.param ? "Offered" : "WritesOnly";
                         });

} // namespace
