// The copy beside the scan, for the chunked pass (chunked_pass.h), which
// waits for it before it writes a path field.
#ifndef SLOTPATCH_COPY_AHEAD_H
#define SLOTPATCH_COPY_AHEAD_H

#include "field_writer.h"
#include "platform/file.h"
#include "platform/io.h"
#include "slot_patch.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// The input's data copied into the new file inside the system by a thread
// of its own, from the start of the pass, while the scan reads beside it.
// Holes are passed over: the new file, at its full length from the start,
// keeps them. Progress is told in file order, holes included.
class CopyAhead : public CopyInProgress {
public:
    CopyAhead(const platform::File& in, const platform::File& out, std::uint64_t size)
        : in_(in), out_(out), size_(size) {}
    CopyAhead(const CopyAhead&) = delete;
    CopyAhead& operator=(const CopyAhead&) = delete;
    ~CopyAhead() override {
        stop();
    }

    // Gives the new file its length and copies the first bytes here, which
    // tells whether the system copies between these files at all, then
    // starts the thread for the rest. not_offered where it does not, where
    // no thread can be had, or where the input's data cannot be found (the
    // streaming pass then writes every byte again, and meets that read's
    // fault itself). failed with errno: the new file takes no length or no
    // copy.
    platform::Copy start();

    bool wait_until(std::uint64_t end) override;
    PatchStatus status() const override {
        return status_;
    }
    int error_number() const override {
        return error_number_;
    }

    // Stops the copy where it is, and waits for its thread.
    void stop();
    // Waits for the copy to end; true where it copied the input at least up
    // to `end`, where the scan found it to end.
    bool finish(std::uint64_t end);

private:
    void copy_rest(std::uint64_t data_end);
    bool reached(std::uint64_t end);
    bool copy_piece(std::uint64_t offset, std::uint64_t length, bool& ended);
    void advance(std::uint64_t to);
    void end(PatchStatus status, int error_number);

    const platform::File& in_;
    const platform::File& out_;
    std::uint64_t size_;
    std::vector<unsigned char> buffer_; // where the system stops copying
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable moved_;
    std::uint64_t done_ = 0; // every byte before it copied, or a hole
    bool ended_ = false;     // no more to come: done_ is where the input ended
    bool stopping_ = false;
    PatchStatus status_ = PatchStatus::ok; // once ended_
    int error_number_ = 0;
};

#endif
