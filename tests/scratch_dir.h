// A folder of a test's own under /tmp, removed with everything in it when the test is done.
#pragma once
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace testdir {

struct ScratchDir {
    std::string path;
    // `tag` names the folder (/tmp/exboard-TAG-XXXXXX), so one left by a crash says whose it is.
    explicit ScratchDir(const std::string& tag) {
        std::string t = "/tmp/exboard-" + tag + "-XXXXXX";
        if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed for " + t);
        path = t;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Writes a file into the folder and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const {
        const std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        return write(name, std::string(bytes.begin(), bytes.end()));
    }
};

}  // namespace testdir
