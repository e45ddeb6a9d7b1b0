// Runs patch_stream on bytes held in memory, through real stdio streams
// (files in the temporary directory, so it works alike on every system), and
// collects what it wrote.
#ifndef SLOTPATCH_TESTS_FILTER_HARNESS_H
#define SLOTPATCH_TESTS_FILTER_HARNESS_H

#include "chunk_scan.h"
#include "slot_patch.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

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

// A stream on a file of its own in the system's temporary directory, removed
// again with the object. Not std::tmpfile: the Windows C runtime creates
// those in the root of the current drive, where ordinary users may not write,
// and under Wine it fails now and then when test processes run in parallel.
class TemporaryStream {
public:
    explicit TemporaryStream(std::string_view content = {}) {
        static std::random_device random;
        static unsigned counter = 0;
        const std::string unique = std::to_string(random()) + "_" + std::to_string(random()) + "_" +
                                   std::to_string(++counter);
        path_ = std::filesystem::temp_directory_path() / ("slot_patch_stream_" + unique);
        file_ = std::fopen(path_.string().c_str(), "w+b");
        if (file_ == nullptr) {
            throw std::runtime_error("cannot create " + path_.string());
        }
        if (!content.empty() &&
            std::fwrite(content.data(), 1, content.size(), file_) != content.size()) {
            std::fclose(file_);
            std::filesystem::remove(path_);
            throw std::runtime_error("writing the test input failed");
        }
        std::rewind(file_);
    }
    TemporaryStream(const TemporaryStream&) = delete;
    TemporaryStream& operator=(const TemporaryStream&) = delete;
    ~TemporaryStream() {
        std::fclose(file_);
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    std::FILE* get() const {
        return file_;
    }

private:
    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
};

// Closes the descriptor under `file` but keeps the stream, so that its next
// read fails in the system call (EBADF). A stream merely opened for writing
// does not do on every C library: Wine's returns end of file.
inline void close_descriptor_under(std::FILE* file) {
#ifdef _WIN32
    _close(_fileno(file));
#else
    close(fileno(file));
#endif
}

inline FilterRun run_filter(std::string_view input, std::string_view path, std::size_t read_step) {
    const TemporaryStream in(input);
    const TemporaryStream out;
    const TemporaryStream notices;
    FilterRun run;
    run.result = patch_stream(in.get(), out.get(), path, notices.get(), read_step);
    std::fflush(out.get());
    std::fflush(notices.get());
    run.output = read_back(out.get());
    run.notices = read_back(notices.get());
    return run;
}

// The scanner as the pass over a file drives it: pieces of at most `piece`
// bytes, and every run of at least `min_hole` zeros taken for a hole, of
// which only the bytes bytes_before_rest() asks for are scanned and the
// rest skipped. The output is the input with only the bytes the scanner
// reported changed taken from what it scanned, so that a change it did not
// report shows as a difference.
struct ScanRun {
    std::string output;
    std::uint64_t slots = 0;    // slot_found calls
    bool in_order = true;       // slots and changes came in the order of their offsets
    bool cut_short = false;     // inside a slot at the end
    bool position_right = true; // position() was the input's size at the end
    bool too_long = false;      // stopped at a slot whose field is too small
    std::uint64_t slot_offset = 0;
    std::uint64_t room = 0;
};

inline ScanRun scan_in_pieces(std::string_view input, std::string_view path, std::size_t piece,
                              std::size_t min_hole) {
    struct Sink : SlotSink {
        ScanRun& run;
        const unsigned char* base = nullptr; // the piece being scanned
        std::uint64_t base_offset = 0;
        std::uint64_t last_slot = 0;
        std::uint64_t changed_to = 0;
        explicit Sink(ScanRun& r) : run(r) {}
        SinkResult slot_found(std::uint64_t offset) override {
            run.in_order = run.in_order && (run.slots == 0 || offset > last_slot);
            last_slot = offset;
            ++run.slots;
            return SinkResult::go_on;
        }
        void bytes_changed(std::uint64_t offset, std::size_t size) override {
            run.in_order = run.in_order && offset >= changed_to && offset >= base_offset;
            changed_to = offset + size;
            run.output.replace(static_cast<std::size_t>(offset), size,
                               reinterpret_cast<const char*>(base + (offset - base_offset)), size);
        }
    };
    ScanRun run;
    run.output = std::string(input);
    Sink sink(run);
    SlotScanner scanner(path);
    std::string buffer;
    const auto scan = [&](std::size_t at, std::size_t size) {
        buffer.assign(input.substr(at, size));
        sink.base = reinterpret_cast<const unsigned char*>(buffer.data());
        sink.base_offset = at;
        scanner.scan(reinterpret_cast<unsigned char*>(buffer.data()), size, sink);
    };
    std::size_t at = 0;
    while (at < input.size() && !scanner.too_long()) {
        std::size_t zeros = 0;
        while (at + zeros < input.size() && input[at + zeros] == '\0') {
            ++zeros;
        }
        if (zeros >= min_hole) {
            std::size_t left = zeros;
            while (left > 0 && scanner.bytes_before_rest() > 0) {
                const auto size = static_cast<std::size_t>(
                    std::min<std::uint64_t>({scanner.bytes_before_rest(), left, piece}));
                scan(at + zeros - left, size);
                left -= size;
            }
            scanner.skip_zeros(left);
            at += zeros;
            continue;
        }
        // Up to the next hole, a piece at most.
        std::size_t size = std::min(piece, input.size() - at);
        for (std::size_t k = 0, run_of_zeros = 0; k < size; ++k) {
            run_of_zeros = input[at + k] == '\0' ? run_of_zeros + 1 : 0;
            if (run_of_zeros >= min_hole && k + 1 > run_of_zeros) {
                size = k + 1 - run_of_zeros;
                break;
            }
        }
        scan(at, size);
        at += size;
    }
    run.too_long = scanner.too_long();
    if (run.too_long) {
        run.slot_offset = scanner.too_long_slot();
        run.room = scanner.room();
        return run;
    }
    run.cut_short = scanner.inside_slot();
    run.position_right = scanner.position() == input.size();
    return run;
}

// Where the reference stopped at a slot too small for the path.
struct TooLong {
    bool found = false;
    std::uint64_t slot_offset = 0;
    std::uint64_t room = 0;
};

// The filter's behaviour stated the simplest way: the whole input in memory,
// every position tried in turn, a found slot skipped as a whole. Returns the
// output and counts the slots; `cut_short` tells whether the input ended
// inside a slot (the output then holds the path bytes that fit); `too_long`,
// where given, whether a slot's end mark starts among the bytes the path
// replaces (counted, and the output is then of no account).
inline std::string reference_patch(std::string_view input, std::string_view path,
                                   std::uint64_t& slots, bool& cut_short,
                                   TooLong* too_long = nullptr) {
    const std::string_view keyword(patch_keyword, KEYWORD_SIZE);
    const std::string_view mark(reinterpret_cast<const char*>(END_MARK), END_MARK_SIZE);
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
        for (std::size_t start = field_at; start < field_at + field.size(); ++start) {
            if (start + END_MARK_SIZE <= input.size() &&
                input.substr(start, END_MARK_SIZE) == mark) {
                if (too_long != nullptr) {
                    *too_long = {true, at, start - field_at};
                }
                return output;
            }
        }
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

// An input in memory as a chunked scan reads it: every run of at least
// `min_hole` zeros is a hole (0: none), reads are positioned.
class MemorySource : public ChunkSource {
public:
    MemorySource(std::string_view bytes, std::size_t min_hole) : bytes_(bytes) {
        if (min_hole == 0) {
            return;
        }
        for (std::size_t at = 0; at < bytes.size();) {
            if (bytes[at] != '\0') {
                ++at;
                continue;
            }
            const std::size_t end = std::min(bytes.find_first_not_of('\0', at), bytes.size());
            if (end - at >= min_hole) {
                holes_.emplace_back(at, end);
            }
            at = end;
        }
    }
    bool read_at(std::uint64_t offset, unsigned char* buffer, std::size_t size,
                 std::size_t& got) const override {
        got = offset >= bytes_.size()
                  ? 0
                  : std::min<std::size_t>(size, bytes_.size() - static_cast<std::size_t>(offset));
        std::copy_n(bytes_.data() + offset, got, buffer);
        return true;
    }
    bool next_data(std::uint64_t offset, std::uint64_t length, std::uint64_t& start,
                   std::uint64_t& end) const override {
        start = std::min(offset, length);
        end = length;
        for (const auto& [hole_start, hole_end] : holes_) {
            if (hole_end <= start) {
                continue;
            }
            if (hole_start <= start) {
                start = std::min<std::uint64_t>(hole_end, length);
                continue;
            }
            end = std::min<std::uint64_t>(hole_start, length);
            break;
        }
        end = std::max(start, end);
        return true;
    }

private:
    std::string_view bytes_;
    std::vector<std::pair<std::size_t, std::size_t>> holes_;
};

// What a chunked scan of an input in memory made of it: the input with the
// path written where it said, and whether it told in file order.
struct ChunkedRun {
    ChunkScanResult scan;
    std::string output;
    bool in_order = true;
};

inline ChunkedRun scan_memory_in_chunks(std::string_view input, std::string_view path,
                                        const ChunkPlan& plan, std::size_t min_hole = 0) {
    class Sink : public ChunkSink {
    public:
        Sink(ChunkedRun& run, std::string_view path) : run_(run), path_(path) {}
        SinkResult slot_found(std::uint64_t offset) override {
            run_.in_order = run_.in_order && (last_ == 0 || offset > last_);
            last_ = offset + 1;
            return SinkResult::go_on;
        }
        SinkResult path_at(std::uint64_t offset) override {
            run_.in_order = run_.in_order && offset + 1 > last_;
            run_.output.replace(static_cast<std::size_t>(offset), path_.size() + 1,
                                std::string(path_) + '\0');
            return SinkResult::go_on;
        }

    private:
        ChunkedRun& run_;
        std::string_view path_;
        std::uint64_t last_ = 0;
    };
    ChunkedRun run;
    run.output = std::string(input);
    const MemorySource source(input, min_hole);
    Sink sink(run, path);
    run.scan = scan_in_chunks(source, input.size(), path, sink, plan);
    return run;
}

#endif
