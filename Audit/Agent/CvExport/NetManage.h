// Windows group membership through the network-management calls: one
// object stands for a domain, reached through its first domain controller,
// or for one computer and its local groups. Objects are plain values.
#pragma once

#include <cstdint>
#include <string>

#include "CvException.h"

namespace corvNetManage {

class Exception : public CvAppException {
public:
    explicit Exception(const char* message) : CvAppException(message) {}
    Exception(const char* message, uint32_t errorCode) : CvAppException(message), m_errorCode(errorCode) {}
    Exception(const Exception&) = default;
    CvException* Clone() const override { return new Exception(*this); }
    uint32_t getErrCode() const { return m_errorCode; }

private:
    uint32_t m_errorCode = 0;
};

class Domain {
public:
    Domain() = default;
    // isComputer: the computer's local groups, no network call. Otherwise
    // the domain's controller is looked up; throws Exception when none.
    Domain(const std::string& name, bool isComputer);
    Domain(const Domain&) = default;
    Domain& operator=(const Domain&) = default;
    ~Domain() = default;

    bool isValid() const { return !m_controller.empty(); }
    std::u16string getDomainName() const { return m_domainName; }
    bool isComputer() const { return m_computer; }
    const std::u16string& getController() const { return m_controller; }

    // group: DOMAIN\NAME (or BUILTIN\NAME); user: DOMAIN\NAME or NAME.
    // Throws Exception when the group look-up fails.
    bool checkGroupMemebership(const std::string& group, const std::string& user) const;

private:
    std::u16string m_localComputerName;
    std::u16string m_domainName;
    std::u16string m_controller;
    bool m_computer = false;
};

}  // namespace corvNetManage
