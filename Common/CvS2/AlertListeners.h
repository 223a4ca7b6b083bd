// The notification targets of alerts: an e-mail recipient (through the
// e-mail queue) and the event log of a named machine.
#pragma once

#include <string>

#include "AlertConfiguration.h"

namespace Platform {
namespace EventLog {
struct Source;
}
}  // namespace Platform

namespace CvS2 {

class EmailAlertListener : public AlertListener {
public:
    EmailAlertListener(std::string sender, std::string recipient)
        : m_sender(std::move(sender)), m_recipient(std::move(recipient)) {}
    void OnAlert(const Alert& alert) override;
    const std::string& GetRecipient() const { return m_recipient; }

private:
    std::string m_sender;
    std::string m_recipient;
};

// The event log's record type of an alert: audit failure for a failed
// login and for every variant 50 to 99, audit success otherwise.
WORD EventLogTypeOf(int alertType);

constexpr char kAlertsEventSource[] = "Corvane Vantrel Alerts";

class EventLogAlertListener : public AlertListener {
public:
    // Registers the event source on the machine; CvWin32Exception
    // "RegisterEventSourceW" when it cannot.
    explicit EventLogAlertListener(const std::u16string& machine);
    ~EventLogAlertListener() override;
    EventLogAlertListener(const EventLogAlertListener&) = delete;
    EventLogAlertListener& operator=(const EventLogAlertListener&) = delete;
    void OnAlert(const Alert& alert) override;

private:
    Platform::EventLog::Source* m_source = nullptr;
};

}  // namespace CvS2
