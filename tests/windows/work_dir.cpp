/*
 * Gives each WorkDir object its own directory under the temporary directory and deletes it with
 * the object. Inside it, work and scratch are siblings, and snapshot walks only work, so whatever
 * lies in scratch does not show up among the files.
 */
#include "work_dir.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace fs = std::filesystem;

namespace {

// Fails if the directory already exists, so a leftover one is not reused. It makes one level only,
// hence root_ comes before its two subdirectories.
void make_dir(const std::string& name) {
    if (!CreateDirectoryA(name.c_str(), nullptr)) {
        throw std::runtime_error("cannot create " + name + ", error " +
                                 std::to_string(GetLastError()));
    }
}

} // namespace

WorkDir::WorkDir() {
    // Tells apart the objects of one process, as the process id tells apart processes: the second
    // object in process 4321 gets slotpatch-windows-4321-2.
    static unsigned counter = 0;
    char temp[MAX_PATH + 1];
    const DWORD size = GetTempPathA(sizeof temp, temp);
    // A size over MAX_PATH means that the path did not fit the buffer.
    if (size == 0 || size > MAX_PATH) {
        throw std::runtime_error("no temporary directory");
    }
    std::string base(temp, size);
    if (base.back() != '\\') {
        base += '\\';
    }
    root_ = base + "slotpatch-windows-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++counter);
    make_dir(root_);
    work_ = root_ + "\\work";
    scratch_ = root_ + "\\scratch";
    make_dir(work_);
    make_dir(scratch_);
}

WorkDir::~WorkDir() {
    // Read-only files would stop the removal.
    std::error_code error;
    // Uses the error_code forms throughout, because an exception leaving a destructor would end
    // the program.
    for (fs::recursive_directory_iterator it(root_, error), end; !error && it != end;
         it.increment(error)) {
        SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    fs::remove_all(root_, error);
}

void WorkDir::write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(*this / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings out a failed write; the stream's destructor would swallow it. A failed
    // open is caught here as well.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + name);
    }
}

std::string WorkDir::read(const std::string& name) const {
    std::ifstream in(*this / name, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + name);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WorkDir::make_directory(const std::string& name) const {
    make_dir(*this / name);
}

std::map<std::string, std::string> WorkDir::snapshot() const {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(work_)) {
        std::string name = fs::relative(entry.path(), work_).string();
        if (entry.is_directory()) {
            files[name + "\\"] = "";
        } else {
            files[name] = read(name);
        }
    }
    return files;
}

std::string program_directory() {
    char name[MAX_PATH + 1];
    const DWORD size = GetModuleFileNameA(nullptr, name, sizeof name);
    // A name too long for the buffer is cut and returns the full buffer size, MAX_PATH + 1, so it
    // is refused too.
    if (size == 0 || size > MAX_PATH) {
        throw std::runtime_error("cannot find this program's file");
    }
    const std::string file(name, size);
    return file.substr(0, file.find_last_of("\\/"));
}
