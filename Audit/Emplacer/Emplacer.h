/* The exports of the deployment library, libemplacer.so: plain C functions
 * with undecorated names. Texts are NUL-terminated in the ANSI code page;
 * output texts go into buffers that the caller owns. Most exports return
 * -1 on success and 0 on failure; after a failure KtGetErrorCode,
 * KtGetUserMsgEx and KtGetCatMsgEx give its details until the next call
 * into the library. The library keeps one process-wide state and is called
 * by one thread at a time. */
#ifndef EMPLACER_H
#define EMPLACER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KT_EXPORT __attribute__((visibility("default")))

/* Called with the callback context and the progress count. */
typedef void (*KtProgressCallback)(uint32_t context, uint32_t progress);

KT_EXPORT void SetupLog(const char* logPath);
KT_EXPORT void WriteToLog(const char* text);
KT_EXPORT void SetupInstallSlave(const char* installDir, const char* sourceDir, const char* server,
                                 const char* iniPath);
KT_EXPORT int32_t DestroyWindows(void);

KT_EXPORT uint32_t KtGetErrorCode(void);
/* The size-taking forms: the text is cut, where a character ends, to what
 * the buffer of bufferSize bytes holds with its NUL; the result is the
 * length written, 0 (buffer untouched) when there is no text. */
KT_EXPORT int32_t KtGetUserMsgEx(char* buffer, uint32_t bufferSize);
KT_EXPORT int32_t KtGetCatMsgEx(char* buffer, uint32_t bufferSize);
/* Kept for callers that pass no size: they write at most
 * KT_LEGACY_TEXT_BUFFER bytes, the smallest buffer such callers pass. */
#define KT_LEGACY_TEXT_BUFFER 512
KT_EXPORT int32_t KtGetUserMsg(char* buffer);
KT_EXPORT int32_t KtGetCatMsg(char* buffer);

/* A failed list leaves the destination as it was: every file that the call
 * replaces is kept under its rollback name until the whole list is copied,
 * whatever keepRollback says, and put back when a file fails. */
KT_EXPORT int32_t KtCopyFiles(const char* section, const char* destinationDir, int32_t createDir,
                              int32_t keepRollback);
/* A list that names anything but files of the directory (a separator or
 * "..") is refused, and nothing is deleted. */
KT_EXPORT int32_t KtRemoveFiles(const char* section, const char* directory);
KT_EXPORT uint32_t KtCreateDir(const char* directory);

KT_EXPORT uint32_t KtLoadService(const char* serviceName, const char* displayName, const char* machine,
                                 const char* programPath, const char* account, const char* password);
KT_EXPORT int32_t KtStartService(const char* serviceName, const char* machine);
KT_EXPORT int32_t KtStopService(const char* serviceName, const char* machine);
KT_EXPORT int32_t KtUnloadService(const char* serviceName, const char* machine);
KT_EXPORT int32_t KtQueryService(const char* serviceName, uint32_t* state, const char* machine);
KT_EXPORT int32_t KtChangeServiceLogin(const char* serviceName, const char* machine, const char* account,
                                       const char* password);
KT_EXPORT int32_t KtChangeStartType(const char* machine, const char* serviceName, int32_t startType);
KT_EXPORT int32_t KtGrantServicePrivilege(const char* machine, const char* account);

KT_EXPORT int32_t KtCheckAdminPriv(const char* server);
KT_EXPORT int32_t KtSSPLogonUser(const char* domain, const char* user, const char* password);

/* Enciphering (direction nonzero) and deciphering (0) of stored logins
 * (KtEncryptUser) and passwords (KtEncryptPwd): length 1 to 256; the result
 * is the length raised to a multiple of 8, 0 on bad input. The size-taking
 * forms refuse a destination smaller than the result and write the NUL
 * after it only when the destination has room; the forms without a size
 * take the destination for 256 bytes. */
#define KT_LEGACY_CIPHER_BUFFER 256
KT_EXPORT int32_t KtEncryptUserEx(const uint8_t* source, int32_t length, uint8_t* destination,
                                  uint32_t destinationSize, int32_t direction);
KT_EXPORT int32_t KtEncryptPwdEx(const uint8_t* source, int32_t length, uint8_t* destination,
                                 uint32_t destinationSize, int32_t direction);
KT_EXPORT int32_t KtEncryptUser(const uint8_t* source, int32_t length, uint8_t* destination, int32_t direction);
KT_EXPORT int32_t KtEncryptPwd(const uint8_t* source, int32_t length, uint8_t* destination, int32_t direction);

KT_EXPORT uint32_t KtInstallServer(const char* server, const char* login, const char* password);
KT_EXPORT uint32_t KtUnInstallServer(const char* server, const char* login, const char* password);

/* The buffer must hold the whole node list, every name (at most 15
 * characters) followed by ';', and its NUL. */
KT_EXPORT int32_t KtGetClusteredNode(const char* server, char* buffer);
/* The buffer's capacity is the length of the text it holds on entry. */
KT_EXPORT int32_t KtGetClusterSharedDisks(const char* server, char* buffer);

KT_EXPORT int32_t KtPrepareForUpgrade(const char* installDir, const char* sourceDir, const char* logPath,
                                      const char* iniPath);
KT_EXPORT int32_t KtPrepareForAgentUpgrade(int32_t agentKind, const char* agentMachine, KtProgressCallback callback,
                                           uint32_t callbackContext, int32_t* steps);
KT_EXPORT uint32_t KtUpdateAgent(int32_t agentKind, const char* agentMachine, const char* text, uint32_t value);
KT_EXPORT int32_t KtFinishUpgrade(void);

#ifdef __cplusplus
}
#endif

#endif
