// The rows of a SQL Server 2000 trace read back as events: the input is a
// sequence of fields (column id and data length as little-endian 32-bit
// values, a null flag byte, then that many data bytes, cut at the input's
// end). Every event read holds no more values than its EVENT_BEGIN
// promised; damaged rows are refused with an exception, never a fault.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "CvException.h"
#include "QuietLogger.h"
#include "Trace.h"

namespace {

class FuzzRowset : public CvS2::Sql80TraceMonitorBase {
public:
    FuzzRowset(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

protected:
    bool NextField(CvS2::TraceField& field) override {
        if (m_size - m_at < 9) return false;
        int32_t column, length;
        std::memcpy(&column, m_data + m_at, 4);
        std::memcpy(&length, m_data + m_at + 4, 4);
        field.isNull = (m_data[m_at + 8] & 1) != 0;
        m_at += 9;
        field.columnId = column;
        field.length = length;
        size_t n = length < 0 ? 0 : static_cast<size_t>(length);
        if (n > m_size - m_at) n = m_size - m_at;
        field.bytes.assign(reinterpret_cast<const char*>(m_data + m_at), n);
        m_at += n;
        return true;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::SilenceLogger();
    FuzzRowset rows(data, size);
    TraceEvent event;
    try {
        for (int i = 0; i < 1000 && rows.ReadEvent(event); ++i) {
            if (event.Values().size() > 0xFFFF) std::abort();
            for (const TraceColumnValue& v : event.Values())
                if (v.Type == TRACE_COLTYPE_WSTRING) v.GetWString();
            CvS2::NormalizeSql70Event(event);
        }
    } catch (const CvException&) {
        // Refused.
    }
    return 0;
}
