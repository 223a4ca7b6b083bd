// The alert record and the alert message library: the texts of alert
// bodies, subjects and the e-mail framing texts live in the message
// catalogue CvAlertMsg.mc of the install directory.
#pragma once

#include <string>
#include <vector>

#include "CvTypes.h"

namespace CvS2 {

constexpr char16_t kAlertsLibraryName[] = u"CvAlertMsg.mc";
constexpr DWORD kAlertMessageBase = 0x41000000;
constexpr DWORD kAlertSubjectOffset = 5000;
// E-mail framing texts.
constexpr DWORD kMsgEmailFrame = kAlertMessageBase + 9000;          // %1 body, %2 computer
constexpr DWORD kMsgOverflowSubject = kAlertMessageBase + 9002;     // %1 instance
constexpr DWORD kMsgOverflowBody = kAlertMessageBase + 9003;        // %1 instance
constexpr DWORD kMsgBatchSubject = kAlertMessageBase + 9004;        // %1 instance, %2 count
constexpr DWORD kMsgBatchBody = kAlertMessageBase + 9005;           // %1 instance, %2 count

class Alert {
public:
    Alert() = default;
    explicit Alert(int type) : m_type(type) {}

    int GetType() const { return m_type; }
    void SetType(int type) { m_type = type; }
    int GetDatabaseId() const { return m_databaseId; }
    void SetDatabaseId(int id) { m_databaseId = id; }

    void AddString(const std::u16string& text) { m_strings.push_back(text); }
    const std::vector<std::u16string>& GetStrings() const { return m_strings; }
    // The second insertion string, empty with fewer than two.
    std::u16string GetDatabaseName() const { return m_strings.size() >= 2 ? m_strings[1] : std::u16string(); }

    std::u16string BodyText(unsigned maxLineWidth) const;
    // Trimmed of " \t\v\r\n" at both ends.
    std::u16string SubjectText() const;

private:
    int m_type = 0;         // alert type; 0 before translation
    int m_databaseId = -1;  // -1: none
    std::vector<std::u16string> m_strings;
};

// Loads <dir>\CvAlertMsg.mc, replacing the library loaded before.
// CvAppException when the directory is too long or the file cannot be read.
void InitAlertsLibrary(const std::u16string& installDirectory);
// Frees the library (at process end, and for tests).
void FreeAlertsLibrary();
// "<message not available>" without a library.
std::u16string FormatAlertMessage(DWORD id, const std::vector<std::u16string>& strings, unsigned maxLineWidth);

// Trims " \t\v\r\n" from both ends.
std::u16string TrimBlanks(const std::u16string& text);

}  // namespace CvS2
