#include "AlertListeners.h"

#include <cerrno>
#include <cstring>

#include "CodePage.h"
#include "CvException.h"
#include "CvS2Config.h"
#include "EmailQueue.h"
#include "EventLog.h"
#include "Logger.h"
#include "StringUtil.h"

namespace CvS2 {

void EmailAlertListener::OnAlert(const Alert& alert) {
    std::u16string instance;
    if (auto config = Config::GetCurrent()) instance = config->GetInstance().GetFullName();
    std::u16string subject = TrimBlanks(instance + u" - " + alert.SubjectText());
    std::u16string body = TrimBlanks(alert.BodyText(0));
    EmailMessage message;
    message.sender = m_sender;
    message.recipient = m_recipient;
    message.subject = StrEncode(subject, CP_UTF8);
    message.body = StrEncode(body, CP_UTF8);
    try {
        QueueEmail(message);
    } catch (const CvException& e) {
        throw CvAppException(
            std::string("While putting an e-mail alert in queue to be sent, the following error occurred:\n    ") +
            e.GetMessage());
    }
}

WORD EventLogTypeOf(int alertType) {
    return (alertType == 1101 || alertType % 100 >= 50) ? EVENTLOG_AUDIT_FAILURE : EVENTLOG_AUDIT_SUCCESS;
}

EventLogAlertListener::EventLogAlertListener(const std::u16string& machine) {
    std::string name = StrEncode(machine, CP_UTF8);
    m_source = Platform::EventLog::Register(name.c_str(), kAlertsEventSource);
    if (!m_source)
        throw CvWin32Exception((std::string("RegisterEventSourceW: ") + std::strerror(errno)).c_str());
}

EventLogAlertListener::~EventLogAlertListener() {
    if (m_source) Platform::EventLog::Deregister(m_source);
}

void EventLogAlertListener::OnAlert(const Alert& alert) {
    std::vector<std::string> strings;
    for (const auto& s : alert.GetStrings()) strings.push_back(StrEncode(s, CP_UTF8));
    if (!Platform::EventLog::Report(m_source, EventLogTypeOf(alert.GetType()), 1,
                                    kAlertMessageBase + static_cast<DWORD>(alert.GetType()), strings))
        throw CvWin32Exception((std::string("ReportEvent: ") + std::strerror(errno)).c_str());
}

}  // namespace CvS2
