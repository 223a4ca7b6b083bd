// The account checks of the deployment: whether a Windows account and its
// password are valid, and whether every node of a machine (or of its
// cluster) can be administered through its administrative share.
#pragma once

#include <cstdint>

class CErrorMsg;
class CKtCluster;

class CKtAccountChecks {
public:
    CKtAccountChecks(CErrorMsg& recorder, CKtCluster& cluster) : m_recorder(recorder), m_cluster(cluster) {}

    // -1 when the credentials are accepted; records nothing.
    int32_t KtSSPLogonUser(const char* domain, const char* user, const char* password);
    // -1 when a test file can be written and deleted in the Common Files
    // directory of every node; else 0 with the first failure recorded.
    int32_t KtCheckAdminPriv(const char* server);

private:
    CErrorMsg& m_recorder;
    CKtCluster& m_cluster;
};
