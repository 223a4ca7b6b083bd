#include "LogServerComponent.h"

#include "CvFormat.h"
#include "Logger.h"
#include "StringUtil.h"

namespace ServerComponents {

void LogServerComponent::Start() {
    LoadConfig(GetConfig().GetInstance());
    m_running = true;
}

void LogServerComponent::Stop(bool) { m_running = false; }

void LogServerComponent::SetAddress(DWORD address, DWORD port) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_address = address;
        m_port = port;
    }
    try {
        SaveConfig(GetConfig().GetInstance());
    } catch (const CvException& e) {
        throw CvAppException(
            CvFormat("The new server settings could not be saved in the registry.  %s", e.GetMessage()));
    }
}

void LogServerComponent::GetTCPInfo(DWORD& address, DWORD& port) const {
    std::lock_guard<std::mutex> hold(m_lock);
    address = m_address;
    port = m_port;
}

bool LogServerComponent::Attach(const char*, const char*, const char*, const char*, bool) {
    throw CvAppException("The log server is not part of this build of CvServer; the log cannot be attached.");
}

void LogServerComponent::LoadConfig(const DatabaseInstance& instance) {
    Win32::RegistryKey key;
    instance.OpenKey(key, KEY_READ);
    DWORD port = 0;
    if (key.QueryDWord(u"TCPPort", &port) && port > 0xFFFF) {
        CvError("The TCPPort registry value is incorrect (greater than hex FFFF)");
        port = 0;
    }
    DWORD address = 0;
    std::u16string text;
    if (key.QueryString(u"ServerIP", &text, false) && !ParseIPAddress(WideStringToTString(text).c_str(), &address)) {
        CvError("The ServerIP value in the registry is not an IP address.");
        address = 0;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_address = address;
    m_port = port;
}

void LogServerComponent::SaveConfig(const DatabaseInstance& instance) {
    DWORD address, port;
    GetTCPInfo(address, port);
    Win32::RegistryKey key;
    instance.OpenKey(key, KEY_SET_VALUE);
    std::string ip =
        CvFormat("%u.%u.%u.%u", address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF, (address >> 24) & 0xFF);
    key.SetString("ServerIP", ip.c_str());
    key.SetDWord("TCPPort", port);
}

}  // namespace ServerComponents
