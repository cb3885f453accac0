// A private directory for one test's files, removed with what is in it when the test is done;
// files are read and written whole, as bytes.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace brv_test {

class ScratchDir {
public:
    ScratchDir() {
        char tmpl[] = "/tmp/brvtest-XXXXXX";
        if (mkdtemp(tmpl)) path_ = tmpl;
    }
    ~ScratchDir() {
        for (const auto& f : Files()) unlink((path_ + "/" + f).c_str());
        rmdir(path_.c_str());
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // "" when no directory could be made.
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // The names in the directory (not "." and ".."), sorted.
    std::vector<std::string> Files() const {
        std::vector<std::string> out;
        // readdir64: the 32-bit builds run under an emulator on a 64-bit file system, whose
        // directory offsets plain readdir cannot hold there.
        if (DIR* d = opendir(path_.c_str())) {
            while (dirent64* e = readdir64(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    static void Write(const std::string& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary) << bytes;
    }
    // The file's bytes, or "<absent>".
    static std::string Read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return "<absent>";
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string path_;
};

}  // namespace brv_test
