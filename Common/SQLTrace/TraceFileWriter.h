// Writes trace files in the layout of SqlTraceFile.h: for the trcgen tool,
// the tests' fixtures and the benchmarks. Damaged files are made by writing
// raw records or cutting the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CvTypes.h"
#include "TraceFileReader.h"

class TraceFileWriter {
public:
    explicit TraceFileWriter(TraceFileLayout layout = TraceFileLayout::Sql2000);

    // Starts an event; its column count (or, in the later layout, its byte
    // length) is filled in by EndEvent.
    void BeginEvent(WORD eventClass);
    void EndEvent();

    // One column record; `longLength` writes the 255 form whatever the length.
    void Column(WORD id, const void* data, uint32_t length, bool longLength = false);
    void UInt32(WORD id, DWORD value);
    void Timestamp(WORD id, const SYSTEMTIME& value);
    void WString(WORD id, const std::u16string& value);
    void Repeated(const std::vector<WORD>& ids);

    // A trace stop record; in the later layout inside an event of its own.
    void Stop();
    void Zeros(size_t count);
    void Raw(const std::string& bytes);

    const std::string& Bytes() const { return m_bytes; }
    // Writes the bytes to the file; false when it cannot be written.
    bool Save(const std::string& diskPath) const;

private:
    TraceFileLayout m_layout;
    std::string m_bytes;
    size_t m_eventBeginAt = 0;  // offset of the open event's EVENT_BEGIN data
    size_t m_eventColumns = 0;
    bool m_inEvent = false;
};
