// Runs a program as a Windows process and collects what it wrote, byte for
// byte: standard output and error go to files, so that the C runtime's text
// mode translation (CR LF) reaches the test unchanged.
#ifndef SLOTPATCH_TESTS_WINDOWS_SPAWN_H
#define SLOTPATCH_TESTS_WINDOWS_SPAWN_H

#include <string>
#include <vector>

struct Launch {
    std::string program;             // the file to start
    std::string argv0;               // what the program receives as its name
    std::vector<std::string> args;   // the arguments after the name
    std::string directory;           // the working directory
    bool stdout_reader_gone = false; // standard output: a pipe nobody reads
};

struct Outcome {
    unsigned long exit_code = 0;
    std::string out; // empty when stdout_reader_gone
    std::string err;
};

// `scratch` is a directory for the capture files; they are removed again.
// Throws std::runtime_error when the process cannot be started.
Outcome run_program(const Launch& launch, const std::string& scratch);

// One command line argument quoted the way the C runtime splits them again.
std::string quote_argument(const std::string& arg);

#endif
