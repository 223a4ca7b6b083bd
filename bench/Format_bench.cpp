// Value texts per second as the log reader formats stored values of int,
// decimal(38), datetime, nvarchar(100) and float, each against snprintf of a
// number whose text has the same width, in the same run. The figure to quote
// is the ratio of each pair's items per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "ByteIo.h"
#include "rows/column.h"
#include "rows/format.h"

namespace {

constexpr size_t kValues = 1024;
// The row decoders' text buffer.
constexpr uint32_t kTextBytes = 32768;

struct Stored {
    CColumn column;
    uint32_t length = 0;
    std::vector<uint8_t> bytes;  // kValues values of length bytes
};

CColumn Column(uint8_t xtype, uint16_t length, uint8_t precision = 0, uint8_t scale = 0) {
    CColumn c;
    c.name = u"v";
    c.xtype = xtype;
    c.length = length;
    c.xprec = precision;
    c.xscale = scale;
    return c;
}

Stored Make(int kind) {
    std::mt19937_64 random(42 + kind);
    Stored s;
    switch (kind) {
        case 0:
            s.column = Column(XType::kInt, 4);
            break;
        case 1:
            s.column = Column(XType::kDecimal, 17, 38, 0);
            break;
        case 2:
            s.column = Column(XType::kDateTime, 8);
            break;
        case 3:
            s.column = Column(XType::kNVarChar, 200);
            break;
        default:
            s.column = Column(XType::kFloat, 8);
            break;
    }
    s.length = s.column.length;
    s.bytes.resize(kValues * s.length);
    for (size_t i = 0; i < kValues; ++i) {
        uint8_t* v = &s.bytes[i * s.length];
        switch (kind) {
            case 0:
                ByteIo::PutU32(v, static_cast<uint32_t>(random()));
                break;
            case 1: {
                // 38 digits: a top word from 0x0C000000 keeps the value above
                // 10^37, below 0x4B000000 under 10^38.
                v[0] = static_cast<uint8_t>(random() & 1);
                for (int w = 0; w < 3; ++w) ByteIo::PutU32(v + 1 + 4 * w, static_cast<uint32_t>(random()));
                ByteIo::PutU32(v + 13, 0x0C000000u + static_cast<uint32_t>(random() % 0x3F000000u));
                break;
            }
            case 2:
                ByteIo::PutU32(v, static_cast<uint32_t>(random() % 25920000));
                ByteIo::PutU32(v + 4, static_cast<uint32_t>(random() % 80000));
                break;
            case 3:
                for (uint32_t k = 0; k < 100; ++k) ByteIo::PutU16(v + 2 * k, static_cast<uint16_t>('a' + random() % 26));
                break;
            default: {
                const double d = std::uniform_real_distribution<double>(-1e6, 1e6)(random);
                uint64_t bits;
                std::memcpy(&bits, &d, 8);
                ByteIo::PutU64(v, bits);
                break;
            }
        }
    }
    return s;
}

void BM_FormatColumnValue(benchmark::State& state) {
    const Stored s = Make(static_cast<int>(state.range(0)));
    std::vector<char> text(kTextBytes);
    size_t i = 0;
    for (auto _ : state) {
        uint8_t type = s.column.xtype;
        const int ok = FormatColumnValue(s.column, &s.bytes[i * s.length], s.length, text.data(), kTextBytes, 0, 0,
                                         &type);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(text.data());
        i = (i + 1) % kValues;
    }
    state.SetItemsProcessed(state.iterations());
}

// The reference: snprintf of a number whose text is as wide as the type's
// value text: "%d" of the same ints, "%.0f" of a 38-digit number, "%.3f"
// of a number of 19 integer digits (23 characters, as "YYYY-MM-DD
// hh:mm:ss.mmm"), a 100-digit zero-padded integer, and "%.17g" of the same
// doubles.
void BM_SnprintfSameWidth(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const Stored s = Make(kind);
    std::vector<double> numbers(kValues);
    std::mt19937_64 random(7);
    for (size_t i = 0; i < kValues; ++i) {
        if (kind == 1) numbers[i] = std::uniform_real_distribution<double>(1e37, 9e37)(random);
        if (kind == 2) numbers[i] = std::uniform_real_distribution<double>(1e18, 9e18)(random);
        if (kind == 4) {
            uint64_t bits = ByteIo::GetU64(&s.bytes[i * s.length]);
            std::memcpy(&numbers[i], &bits, 8);
        }
    }
    std::vector<char> text(kTextBytes);
    size_t i = 0;
    for (auto _ : state) {
        int n = 0;
        switch (kind) {
            case 0:
                n = std::snprintf(text.data(), kTextBytes, "%d",
                                  static_cast<int32_t>(ByteIo::GetU32(&s.bytes[i * s.length])));
                break;
            case 1:
                n = std::snprintf(text.data(), kTextBytes, "%.0f", numbers[i]);
                break;
            case 2:
                n = std::snprintf(text.data(), kTextBytes, "%.3f", numbers[i]);
                break;
            case 3:
                n = std::snprintf(text.data(), kTextBytes, "%0100d", static_cast<int>(i));
                break;
            default:
                n = std::snprintf(text.data(), kTextBytes, "%.17g", numbers[i]);
                break;
        }
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(text.data());
        i = (i + 1) % kValues;
    }
    state.SetItemsProcessed(state.iterations());
}

void Types(benchmark::internal::Benchmark* b) {
    b->ArgName("type");
    for (int kind = 0; kind < 5; ++kind) b->Arg(kind);
}

}  // namespace

// type: 0 int, 1 decimal(38), 2 datetime, 3 nvarchar(100), 4 float.
BENCHMARK(BM_FormatColumnValue)->Apply(Types);
BENCHMARK(BM_SnprintfSameWidth)->Apply(Types);
