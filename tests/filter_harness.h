// Runs patch_stream on bytes held in memory, through real stdio streams
// (temporary files, so it works alike on every system), and collects what
// it wrote.
#ifndef SLOTPATCH_TESTS_FILTER_HARNESS_H
#define SLOTPATCH_TESTS_FILTER_HARNESS_H

#include "slot_patch.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

struct FilterRun {
    PatchResult result;
    std::string output;
    std::string notices;
};

inline std::string read_back(std::FILE* file) {
    std::string bytes;
    std::rewind(file);
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.append(chunk, got);
    }
    return bytes;
}

inline std::FILE* temporary_stream(std::string_view content = {}) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        throw std::runtime_error("tmpfile failed");
    }
    if (!content.empty() &&
        std::fwrite(content.data(), 1, content.size(), file) != content.size()) {
        throw std::runtime_error("writing the test input failed");
    }
    std::rewind(file);
    return file;
}

inline FilterRun run_filter(std::string_view input, std::string_view path, std::size_t block_size) {
    std::FILE* in = temporary_stream(input);
    std::FILE* out = temporary_stream();
    std::FILE* notices = temporary_stream();
    FilterRun run;
    run.result = patch_stream(in, out, path, notices, block_size);
    std::fflush(out);
    std::fflush(notices);
    run.output = read_back(out);
    run.notices = read_back(notices);
    std::fclose(in);
    std::fclose(out);
    std::fclose(notices);
    return run;
}

// The filter's behaviour stated the simplest way: the whole input in memory,
// every position tried in turn, a found slot skipped as a whole. Returns the
// output and counts the slots; `cut_short` tells whether the input ended
// inside a slot (the output then holds the path bytes that fit).
inline std::string reference_patch(std::string_view input, std::string_view path,
                                   std::uint64_t& slots, bool& cut_short) {
    const std::string_view keyword(patch_keyword, KEYWORD_SIZE);
    std::string output(input);
    slots = 0;
    cut_short = false;
    std::size_t at = 0;
    while (at + KEYWORD_SIZE <= input.size()) {
        if (input.substr(at, KEYWORD_SIZE) != keyword) {
            ++at;
            continue;
        }
        ++slots;
        const std::string field = std::string(path) + '\0';
        const std::size_t field_at = at + KEY_FIELD_SIZE;
        if (field_at + field.size() > input.size()) {
            cut_short = true;
            if (field_at < input.size()) {
                output.replace(field_at, input.size() - field_at, field, 0,
                               input.size() - field_at);
            }
            return output;
        }
        output.replace(field_at, field.size(), field);
        at = field_at + field.size();
    }
    return output;
}

#endif
