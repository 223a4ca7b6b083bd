// One event of the alerts trace through the alert generator and the
// database map: the input gives the event class (two little-endian bytes)
// and then columns, each a column id byte (1 to 44), a kind byte (odd: a
// text of the next length byte's UTF-16 units, even: a 32-bit integer).
// Every event gives an alert or none, never a fault; the object names of
// CREATE texts come from the statement text of the input.
#include <cstdint>
#include <cstring>

#include "AlertConfiguration.h"
#include "AlertGenerator.h"
#include "QuietLogger.h"
#include "TraceEvent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (Fuzz::SilenceLogger(), true);
    (void)quiet;
    if (size < 2) return 0;
    TraceEvent event;
    event.Clear(static_cast<WORD>(data[0] | (data[1] << 8)));
    size_t at = 2;
    while (size - at >= 2) {
        WORD column = static_cast<WORD>(data[at] % 44 + 1);
        bool text = data[at + 1] & 1;
        at += 2;
        if (text) {
            if (at >= size) break;
            size_t units = data[at++];
            if (units * 2 > size - at) units = (size - at) / 2;
            std::u16string value(units, u'\0');
            std::memcpy(value.data(), data + at, units * 2);
            at += units * 2;
            event.AddWString(column, value);
        } else {
            DWORD value = 0;
            size_t n = size - at < 4 ? size - at : 4;
            std::memcpy(&value, data + at, n);
            at += n;
            event.AddUInt32(column, value);
        }
    }
    CvS2::AlertConfiguration configuration;
    CvS2::AlertConfiguration::Contents contents;
    contents.databases.Add(1, u"Sales", 7);
    contents.databases.Add(2, u"Stock", -1);
    contents.databases.Sort();
    configuration.Install(std::move(contents));
    for (int kind : {1, 2}) {
        CvS2::AlertGenerator generator;
        generator.SetServerName(u"HOST");
        generator.SetServerKind(kind);
        generator.SetConfiguration(&configuration);
        generator.SetNameLookup([](const std::u16string&, long) { return std::u16string(u"name"); });
        CvS2::Alert alert;
        if (generator.TranslateEvent(event, alert) && alert.GetStrings().size() < 5) __builtin_trap();
    }
    std::u16string text = event.GetWString(1);
    (void)CvS2::NameFromCreateText(text);
    return 0;
}
