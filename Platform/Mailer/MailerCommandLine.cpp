#include "MailerCommandLine.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace Platform {
namespace Mailer {

namespace {

bool HasLineBreakOrNul(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// "a@x, b@y" -> {"a@x", "b@y"}; "Name <a@x>" gives its bracketed address.
bool SplitRecipients(const std::string& list, std::vector<std::string>& recipients, std::string& error) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string item = Trim(list.substr(start, comma - start));
        start = comma + 1;
        if (item.empty()) continue;
        size_t open = item.rfind('<');
        if (open != std::string::npos && item.back() == '>') item = item.substr(open + 1, item.size() - open - 2);
        if (!IsPlainAddress(item)) {
            error = "The recipient \"" + item + "\" is not a valid e-mail address.";
            return false;
        }
        recipients.push_back(item);
    }
    if (recipients.empty()) {
        error = "No recipient was given (-to).";
        return false;
    }
    return true;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::string& bytes) {
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        if (i + 1 < bytes.size()) v |= (unsigned char)bytes[i + 1] << 8;
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

bool IsPlainAddress(const std::string& address) {
    size_t at = address.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == address.size()) return false;
    for (unsigned char c : address) {
        if (c <= ' ' || c == 0x7f) return false;
        if (std::strchr("\"<>()[],;:\\", c)) return false;
    }
    return address[0] != '-';
}

bool ParseCommandLine(const std::vector<std::string>& arguments, MailRequest& request, std::string& error) {
    request = MailRequest();
    bool haveBody = false, haveServer = false, haveTo = false, haveFromHeader = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (arg.empty() || arg[0] != '-') {
            if (haveBody) {
                error = "Only one message file may be given; \"" + arg + "\" is a second one.";
                return false;
            }
            request.bodyFile = arg;
            haveBody = true;
            continue;
        }
        const char* name = arg.c_str() + 1;
        if (!strcasecmp(name, "q") || !strcasecmp(name, "qe")) {
            request.quiet = true;
            continue;
        }
        if (!strcasecmp(name, "noh") || !strcasecmp(name, "noh2")) {
            if (!strcasecmp(name, "noh2")) request.mailerHeader = false;
            continue;
        }
        static const char* const kValued[] = {"server", "port", "f", "i", "to", "subject"};
        const char* option = nullptr;
        for (const char* candidate : kValued)
            if (!strcasecmp(name, candidate)) option = candidate;
        if (!option) {
            error = "Unknown option \"" + arg + "\".";
            return false;
        }
        if (i + 1 >= arguments.size()) {
            error = "The option \"" + arg + "\" needs a value.";
            return false;
        }
        const std::string& value = arguments[++i];
        if (HasLineBreakOrNul(value)) {
            error = "The value of \"" + arg + "\" holds a line break or a NUL character.";
            return false;
        }
        if (!strcmp(option, "server")) {
            request.server = value;
            haveServer = !value.empty();
        } else if (!strcmp(option, "port")) {
            char* end = nullptr;
            unsigned long port = std::strtoul(value.c_str(), &end, 10);
            if (value.empty() || *end || port < 1 || port > 65535) {
                error = "The port \"" + value + "\" is not a number from 1 to 65535.";
                return false;
            }
            request.port = (unsigned)port;
        } else if (!strcmp(option, "f")) {
            if (!value.empty() && !IsPlainAddress(value)) {
                error = "The sender \"" + value + "\" is not a valid e-mail address.";
                return false;
            }
            request.envelopeSender = value;
        } else if (!strcmp(option, "i")) {
            request.fromHeader = value;
            haveFromHeader = true;
        } else if (!strcmp(option, "to")) {
            if (!SplitRecipients(value, request.recipients, error)) return false;
            haveTo = true;
        } else {
            request.subject = value;
        }
    }
    if (!haveBody) {
        error = "No message file was given.";
        return false;
    }
    if (!haveServer) {
        error = "No SMTP server was given (-server).";
        return false;
    }
    if (!haveTo) {
        error = "No recipient was given (-to).";
        return false;
    }
    if (!haveFromHeader) request.fromHeader = request.envelopeSender;
    return true;
}

std::string EncodeHeaderText(const std::string& text) {
    bool plain = text.size() <= 900;
    for (unsigned char c : text)
        if (c < ' ' || c >= 0x7f) plain = false;
    if (plain) return text;
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = std::min(text.size(), i + 45);
        while (end < text.size() && end > i && ((unsigned char)text[end] & 0xc0) == 0x80) --end;
        if (end == i) end = std::min(text.size(), i + 45);
        if (!out.empty()) out += "\n ";
        out += "=?UTF-8?B?" + Base64(text.substr(i, end - i)) + "?=";
        i = end;
    }
    return out;
}

std::string ComposeMessage(const MailRequest& request, const std::string& body, const std::string& date,
                           const std::string& messageId) {
    std::string message;
    message += "From: " + request.fromHeader + "\n";
    message += "To: ";
    for (size_t i = 0; i < request.recipients.size(); ++i) {
        if (i) message += ", ";
        message += request.recipients[i];
    }
    message += "\n";
    message += "Subject: " + EncodeHeaderText(request.subject) + "\n";
    message += "Date: " + date + "\n";
    message += "Message-ID: <" + messageId + ">\n";
    message += "MIME-Version: 1.0\n";
    message += "Content-Type: text/plain; charset=UTF-8\n";
    message += "Content-Transfer-Encoding: 8bit\n";
    if (request.mailerHeader) message += "X-Mailer: Vantrel mailer\n";
    message += "\n";
    message += body;
    if (!body.empty() && body.back() != '\n') message += "\n";
    return message;
}

std::vector<std::string> MsmtpArguments(const MailRequest& request) {
    std::vector<std::string> args = {
        "msmtp",
        "--file=/dev/null",  // no user or system account is read
        "--host=" + request.server,
        "--port=" + std::to_string(request.port),
        "--auth=off",
        "--tls=off",
        "--timeout=60",
        "--from=" + request.envelopeSender,
        "--",
    };
    args.insert(args.end(), request.recipients.begin(), request.recipients.end());
    return args;
}

}  // namespace Mailer
}  // namespace Platform
