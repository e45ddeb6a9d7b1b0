// A temporary directory for one test on Windows, with the file helpers the
// slotpatch.exe tests need. Removed with everything in it when the test
// ends, read-only files included.
#ifndef SLOTPATCH_TESTS_WINDOWS_WORK_DIR_H
#define SLOTPATCH_TESTS_WINDOWS_WORK_DIR_H

#include <map>
#include <string>

class WorkDir {
public:
    WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    ~WorkDir();

    // Where the files under test live (the child's working directory).
    const std::string& path() const {
        return work_;
    }
    // Where nothing under test lives: capture files and the like.
    const std::string& scratch() const {
        return scratch_;
    }
    std::string operator/(const std::string& name) const {
        return work_ + "\\" + name;
    }

    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;
    void make_directory(const std::string& name) const;

    // Every file and directory under path(), by relative name ("sub\\" for a
    // directory, mapped to ""), with its bytes.
    std::map<std::string, std::string> snapshot() const;

private:
    std::string root_;
    std::string work_;
    std::string scratch_;
};

// The directory holding this test program (and the programs it runs).
std::string program_directory();

#endif
