// Trace events of the alerts trace built column by column, and an alert
// listener that records what it is given.
#pragma once

#include <string>
#include <vector>

#include "AlertConfiguration.h"
#include "SqlTypes.h"
#include "TraceEvent.h"

struct EventColumn {
    WORD column;
    bool isText;
    int64_t integer;
    std::u16string text;
    EventColumn(WORD c, int64_t v) : column(c), isText(false), integer(v) {}
    EventColumn(WORD c, std::u16string t) : column(c), isText(true), integer(0), text(std::move(t)) {}
};

inline TraceEvent MakeEvent(WORD eventClass, const std::vector<EventColumn>& columns) {
    TraceEvent event;
    event.Clear(eventClass);
    for (const auto& c : columns) {
        if (c.isText)
            event.AddWString(c.column, c.text);
        else
            event.AddUInt32(c.column, static_cast<DWORD>(c.integer));
    }
    return event;
}

inline TIMESTAMP_STRUCT Stamp(int year, int month, int day, int hour, int minute, int second, int ms) {
    TIMESTAMP_STRUCT t{};
    t.year = static_cast<decltype(t.year)>(year);
    t.month = static_cast<decltype(t.month)>(month);
    t.day = static_cast<decltype(t.day)>(day);
    t.hour = static_cast<decltype(t.hour)>(hour);
    t.minute = static_cast<decltype(t.minute)>(minute);
    t.second = static_cast<decltype(t.second)>(second);
    t.fraction = static_cast<decltype(t.fraction)>(ms) * 1000000u;
    return t;
}

class RecordingListener : public CvS2::AlertListener {
public:
    explicit RecordingListener(std::vector<std::pair<std::string, int>>* log, std::string name)
        : m_log(log), m_name(std::move(name)) {}
    void OnAlert(const CvS2::Alert& alert) override { m_log->emplace_back(m_name, alert.GetType()); }

private:
    std::vector<std::pair<std::string, int>>* m_log;
    std::string m_name;
};
