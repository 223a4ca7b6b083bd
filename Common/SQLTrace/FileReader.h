// Sequential reading of a file through one buffer: 64 KiB at first, always a
// multiple of 64 KiB, grown only for a request larger than it. A keep mark
// holds bytes in the buffer so that the caller can step back to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>


class FileReader {
public:
    static constexpr size_t kBufferUnit = 64 * 1024;

    FileReader() = default;
    ~FileReader() { Close(); }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Opens an existing file for reading, shared with other readers, and
    // fills the buffer. Throws Win32::Exception ("CreateFileW").
    void Open(const std::u16string& fileName);
    void Close();

    // `count` bytes at the current position, which moves past them. At the
    // end of the file: null when not required, CvAppException "End of file
    // reached." when required. Valid until the next call.
    const uint8_t* Read(size_t count, bool required);
    void Seek(uint64_t offset);
    // The bytes left in the buffer, or after one refill those the file
    // gives next; null (and 0) at the end of the file.
    const uint8_t* TakeRemaining(size_t& count);

    void SetKeepMark() { m_keep = m_position; m_hasKeep = true; }
    void ClearKeepMark() { m_hasKeep = false; }
    // Back to the keep mark, which is cleared.
    void RewindToKeepMark();

    uint64_t Tell() const { return m_bufferOffset + m_position; }
    uint64_t GetFileSize() const { return m_fileSize; }
    // Bytes of the file after the current position.
    uint64_t Remaining() const { return m_fileSize > Tell() ? m_fileSize - Tell() : 0; }

private:
    // One read from the file into the free part of the buffer.
    size_t Fill();

    int m_file = -1;
    std::u16string m_name;
    std::unique_ptr<uint8_t[]> m_buffer;
    size_t m_capacity = 0;
    size_t m_dataEnd = 0;       // bytes of the buffer that hold file data
    size_t m_position = 0;      // next byte to give
    size_t m_keep = 0;          // bytes from here on stay in the buffer, while m_hasKeep
    bool m_hasKeep = false;
    uint64_t m_bufferOffset = 0;  // file offset of the buffer's first byte
    uint64_t m_fileSize = 0;
};
