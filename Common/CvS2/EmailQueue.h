// Alert e-mail: a queue per recipient served by two sender threads through
// the outside mailer. Under load a recipient's alerts are sent in batches
// (state 2); when 2000 are waiting, every backlog is replaced by one notice
// and alert mail is suspended (state 3) until alerts slow down. Error
// e-mails bypass the queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CvTypes.h"

namespace CvS2 {

struct EmailMessage {
    std::string sender;
    std::string recipient;
    std::string subject;  // UTF-8
    std::string body;     // UTF-8
    int64_t queued = 0;   // seconds since 1970
};

enum EmailLoadState { kEmailNormal = 1, kEmailBatching = 2, kEmailSuspended = 3 };

class EmailQueue {
public:
    static constexpr uint32_t kBatchingAbove = 200;
    static constexpr uint32_t kNormalBelow = 100;
    static constexpr uint32_t kOverflowAt = 2000;
    static constexpr int kAttemptTimes = 5;
    static constexpr int kResumeSeconds = 25;

    using Clock = std::function<int64_t()>;
    EmailQueue();
    explicit EmailQueue(Clock clock);

    // Queues one alert e-mail, or drops it (suspended, overflow).
    void QueueEmail(EmailMessage message);
    // Waits for a message; false once the queue is closed and empty.
    bool DequeueEmail(EmailMessage& message);
    // Closes the queue and discards what waits in it.
    void Close();
    // For a restart of the e-mail system within one process.
    void Reopen();

    EmailLoadState GetState();
    uint32_t GetCount();
    size_t CountFor(const std::string& recipient);

private:
    void Overflow(int64_t now);

    Clock m_clock;
    std::mutex m_mutex;                   // guards everything below
    std::condition_variable m_available;  // signalled while messages wait or the queue is closed
    bool m_closed = false;
    EmailLoadState m_state = kEmailNormal;
    int64_t m_attempts[kAttemptTimes] = {};
    std::map<std::string, std::deque<EmailMessage>> m_queues;
    uint32_t m_count = 0;
};

// The process's queue.
EmailQueue& GetEmailQueue();

void StartEmailSystem();
void StopEmailSystem();
bool IsEmailSystemRunning();
void QueueEmail(const EmailMessage& message);
// Sends "Vantrel - Error on server ..." to the configured error recipient
// now, on the caller's thread.
void SendErrorEmail(const std::string& text);
// Sends one message with the current configuration's mailer settings.
void SendOne(EmailMessage message);

// Removes CR, LF and NUL: a subject or address goes into one argument of
// the mailer and into one mail header.
std::string StripLineBreaks(const std::string& text);

// How long a mailer may run before it is ended and the failure reported: a
// sender thread must not hang for good, nor the call thread that sends error
// e-mails (the parent gives each call 5 minutes).
constexpr unsigned kCvS2MailerWaitMs = 60000;
void SetMailerWaitLimit(unsigned milliseconds);

}  // namespace CvS2
