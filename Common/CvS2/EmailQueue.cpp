#include "EmailQueue.h"

#include <atomic>
#include <ctime>
#include <memory>

#include "Alert.h"
#include "CvException.h"
#include "CvFormat.h"
#include "CvS2Config.h"
#include "Email.h"
#include "Logger.h"
#include "StringUtil.h"

namespace CvS2 {

namespace {

std::u16string InstanceName() {
    auto config = Config::GetCurrent();
    return config ? config->GetInstance().GetFullName() : std::u16string();
}

std::string Utf8(const std::u16string& text) { return StrEncode(text, 65001); }
std::u16string FromUtf8(const std::string& text) { return StrDecode(text, 65001); }

std::string TrimEnd(std::string text) {
    while (!text.empty() && std::string(" \t\v\r\n").find(text.back()) != std::string::npos) text.pop_back();
    return text;
}

}  // namespace

std::string StripLineBreaks(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '\r' && c != '\n' && c != '\0') out += c;
    return out;
}

EmailQueue::EmailQueue() : EmailQueue([] { return static_cast<int64_t>(std::time(nullptr)); }) {}

EmailQueue::EmailQueue(Clock clock) : m_clock(std::move(clock)) {}

void EmailQueue::QueueEmail(EmailMessage message) {
    std::lock_guard<std::mutex> hold(m_mutex);
    int64_t now = m_clock();
    if (m_closed) return;
    if (m_state == kEmailSuspended) {
        for (int i = 0; i + 1 < kAttemptTimes; ++i) m_attempts[i] = m_attempts[i + 1];
        m_attempts[kAttemptTimes - 1] = now;
        if (now >= m_attempts[0] + kResumeSeconds) m_state = kEmailNormal;
        if (m_state == kEmailSuspended) return;
    }
    if (m_count >= kOverflowAt) {
        Overflow(now);
        m_available.notify_all();
        return;
    }
    message.queued = now;
    m_queues[message.recipient].push_back(std::move(message));
    ++m_count;
    if (m_state == kEmailNormal && m_count > kBatchingAbove) m_state = kEmailBatching;
    m_available.notify_one();
}

void EmailQueue::Overflow(int64_t now) {
    m_state = kEmailSuspended;
    for (int64_t& t : m_attempts) t = now;
    std::vector<std::u16string> strings = {InstanceName()};
    std::u16string subject = TrimBlanks(FormatAlertMessage(kMsgOverflowSubject, strings, 0));
    std::u16string body = TrimBlanks(FormatAlertMessage(kMsgOverflowBody, strings, 0));
    CvError(u"%ls", body.c_str());
    for (auto& [recipient, queue] : m_queues) {
        if (queue.empty()) continue;
        EmailMessage notice;
        notice.sender = queue.front().sender;
        notice.recipient = recipient;
        notice.subject = Utf8(subject);
        notice.body = Utf8(body);
        notice.queued = now;
        m_count -= static_cast<uint32_t>(queue.size());
        queue.clear();
        queue.push_back(std::move(notice));
        ++m_count;
    }
}

bool EmailQueue::DequeueEmail(EmailMessage& message) {
    std::unique_lock<std::mutex> hold(m_mutex);
    m_available.wait(hold, [this] { return m_count > 0 || m_closed; });
    if (m_count == 0) {
        CV_ASSERT(m_closed);
        return false;
    }
    if (m_state == kEmailBatching && m_count < kNormalBelow) m_state = kEmailNormal;
    std::deque<EmailMessage>* chosen = nullptr;
    for (auto& [recipient, queue] : m_queues)
        if (!queue.empty() && (!chosen || queue.front().queued < chosen->front().queued)) chosen = &queue;
    CV_ASSERT(chosen != nullptr);  // "bFound"
    uint32_t n = m_count / 8;
    if (n < 25) n = 25;
    if (n > 100) n = 100;
    if (n > chosen->size()) n = static_cast<uint32_t>(chosen->size());
    if (m_state == kEmailNormal || n == 1) {
        message = std::move(chosen->front());
        chosen->pop_front();
        n = 1;
    } else {
        std::vector<std::u16string> strings = {InstanceName(), CvFormat(u"%lu", static_cast<unsigned long>(n))};
        EmailMessage batch;
        batch.sender = chosen->front().sender;
        batch.recipient = chosen->front().recipient;
        batch.queued = chosen->front().queued;
        batch.subject = Utf8(TrimBlanks(FormatAlertMessage(kMsgBatchSubject, strings, 0)));
        batch.body = Utf8(FormatAlertMessage(kMsgBatchBody, strings, 0));
        for (uint32_t i = 0; i < n; ++i) {
            EmailMessage& one = chosen->front();
            batch.body += "\r\n\r\n*** " + one.subject + "\r\n" + one.body;
            chosen->pop_front();
        }
        batch.body = TrimEnd(batch.body);
        message = std::move(batch);
    }
    m_count -= n;
    hold.unlock();

    message.subject = "Vantrel - " + message.subject;
    auto config = Config::GetCurrent();
    std::u16string computer = config && !config->GetInstance().IsLocal() ? config->GetInstance().GetComputer() : u"";
    std::vector<std::u16string> frame = {FromUtf8(message.body), computer};
    message.body = Utf8(FormatAlertMessage(kMsgEmailFrame, frame, 72));
    return true;
}

void EmailQueue::Close() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_closed = true;
    m_queues.clear();
    m_count = 0;
    m_available.notify_all();
}

void EmailQueue::Reopen() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_closed = false;
    m_state = kEmailNormal;
}

EmailLoadState EmailQueue::GetState() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_state;
}

uint32_t EmailQueue::GetCount() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_count;
}

size_t EmailQueue::CountFor(const std::string& recipient) {
    std::lock_guard<std::mutex> hold(m_mutex);
    auto it = m_queues.find(recipient);
    return it == m_queues.end() ? 0 : it->second.size();
}

EmailQueue& GetEmailQueue() {
    static EmailQueue queue;
    return queue;
}

namespace {

std::atomic<unsigned> g_mailerWaitMs{kCvS2MailerWaitMs};
std::mutex g_sendersLock;  // guards g_senders
std::vector<std::thread> g_senders;

void SenderLoop() {
    EmailMessage message;
    while (GetEmailQueue().DequeueEmail(message)) SendOne(std::move(message));
}

}  // namespace

void SetMailerWaitLimit(unsigned milliseconds) { g_mailerWaitMs = milliseconds; }

void SendOne(EmailMessage message) {
    try {
        auto config = Config::GetCurrent();
        if (!config || !config->IsEmailConfigured()) {
            CvDebug("Error - can't send e-mail because the necessary configuration details aren't all present.");
            return;
        }
        message.sender = StripLineBreaks(config->GetSmtpSender());
        message.recipient = StripLineBreaks(message.recipient);
        message.subject = StripLineBreaks(message.subject);
        std::string mailer = LocalDiskPath(Path(config->GetInstallDirectory(), u"blat.exe"));
        ::EmailMessage out{message.sender, message.recipient, message.subject, message.body};
        ::EmailSend(mailer.c_str(), out, StripLineBreaks(config->GetSmtpHost()).c_str(), config->GetSmtpPort(),
                    g_mailerWaitMs.load());
    } catch (const CvException& e) {
        CvError("Error sending e-mail:  %s", e.GetMessage());
    } catch (...) {
        CvError("Error sending e-mail:  unexpected exception");
    }
}

void SendErrorEmail(const std::string& text) {
    try {
        auto config = Config::GetCurrent();
        EmailMessage message;
        message.subject = config ? WideStringToTString(CvFormat(u"Vantrel - Error on server \"%ls\"",
                                                                config->GetInstance().GetFullName().c_str()))
                                 : std::string("Vantrel - Error");
        message.recipient = config ? config->GetErrorRecipient() : std::string();
        message.body = text;
        SendOne(std::move(message));
    } catch (const CvException& e) {
        CvDebug("Error while sending email alert:  %s", e.GetMessage());
    }
}

void StartEmailSystem() {
    std::lock_guard<std::mutex> hold(g_sendersLock);
    if (!g_senders.empty()) return;
    GetEmailQueue().Reopen();
    try {
        for (int i = 0; i < 2; ++i) g_senders.emplace_back(SenderLoop);
    } catch (const std::system_error&) {
        GetEmailQueue().Close();
        for (std::thread& t : g_senders) t.join();
        g_senders.clear();
        throw CvWin32Exception("ResumeThread");
    }
}

void StopEmailSystem() {
    GetEmailQueue().Close();
    std::lock_guard<std::mutex> hold(g_sendersLock);
    // A sender ends as soon as its mailer has; the mailer itself is bounded
    // by kCvS2MailerWaitMs.
    for (std::thread& t : g_senders)
        if (t.joinable()) t.join();
    g_senders.clear();
}

bool IsEmailSystemRunning() {
    std::lock_guard<std::mutex> hold(g_sendersLock);
    return !g_senders.empty();
}

void QueueEmail(const EmailMessage& message) { GetEmailQueue().QueueEmail(message); }

}  // namespace CvS2
