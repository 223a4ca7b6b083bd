// The reader tests' file proxy: files held in memory, looked up by the
// proxy's file numbers (0 the primary data file, 1 and up the online log
// files) and, for the data-file requests, by data-file id. It counts its
// reads, can fail every read after a number of them, and records every
// request in the order it came.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "log/FileProxy.h"
#include "log/LogFormat.h"
#include "log/SorbexFrame.h"

namespace SorbexTesting {

class MemoryFileProxy : public IFileProxy {
public:
    MemoryFileProxy() {
        m_valid = true;
        m_numberOfFiles = 1;
    }

    std::map<uint32_t, std::vector<uint8_t>> files;      // by file number
    std::map<uint32_t, std::vector<uint8_t>> dataFiles;  // by data-file id
    uint32_t reads = 0;                                  // log-file reads
    int failAfter = -1;  // log-file reads that succeed before every one fails; -1 none
    std::vector<std::string> calls;

    // Reads a file from the disk as file `number`; false when it cannot.
    bool Load(uint32_t number, const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        files[number].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    }

    int Attach(const char*, const char*, uint32_t) override { return 0; }
    int Detach() override { return 0; }
    int ReadLogFile(uint32_t fileNumber, uint64_t offset, uint32_t length, void* buffer,
                    uint32_t* bytesRead) override {
        calls.push_back("log " + std::to_string(fileNumber) + " " + std::to_string(offset) + " " +
                        std::to_string(length));
        *bytesRead = 0;
        ++reads;
        if (failAfter >= 0 && reads > static_cast<uint32_t>(failAfter)) {
            SbxSetLastErrorMsg("ReadFile() failed");
            return 0;
        }
        auto it = files.find(fileNumber);
        if (it == files.end()) return 0;
        return Copy(it->second, offset, length, buffer, bytesRead);
    }
    int GetHandle() override { return -1; }
    // The page at pageNumber * 8192 of the data file; only a whole page.
    int ReadPage(uint16_t fileId, uint32_t pageNumber, uint32_t objectId, BYTE** page) override {
        calls.push_back("page " + std::to_string(fileId) + " " + std::to_string(pageNumber) + " " +
                        std::to_string(objectId));
        auto it = dataFiles.find(fileId);
        const uint64_t offset = static_cast<uint64_t>(pageNumber) * kSqlPageSize;
        if (it == dataFiles.end() || offset + kSqlPageSize > it->second.size()) return 0;
        *page = it->second.data() + offset;
        return 1;
    }
    int ReadDataFile(uint32_t fileId, uint64_t offset, uint32_t length, void* buffer, uint32_t* bytesRead) override {
        calls.push_back("data " + std::to_string(fileId) + " " + std::to_string(offset) + " " +
                        std::to_string(length));
        *bytesRead = 0;
        auto it = dataFiles.find(fileId);
        if (it == dataFiles.end()) return 0;
        return Copy(it->second, offset, length, buffer, bytesRead);
    }
    void SetReadAhead(int mode) override { calls.push_back("readahead " + std::to_string(mode)); }
    void FlushCache() override { calls.push_back("flush"); }
    int ReadData(uint32_t, uint32_t, uint64_t, uint32_t, void*, uint32_t* bytesRead) override {
        *bytesRead = 0;
        return 0;
    }

private:
    // What lies at offset, up to length bytes; nothing past the end.
    static int Copy(const std::vector<uint8_t>& file, uint64_t offset, uint32_t length, void* buffer,
                    uint32_t* bytesRead) {
        if (offset >= file.size()) return 1;
        const uint64_t n = std::min<uint64_t>(length, file.size() - offset);
        std::memcpy(buffer, file.data() + offset, n);
        *bytesRead = static_cast<uint32_t>(n);
        return 1;
    }
};

}  // namespace SorbexTesting
