// emplacer-call [--library PATH] NAME ARG... [-- NAME ARG...]...
//
// Calls one export of the deployment library by name with the arguments
// given and prints its result, its output values and then the recorder's
// error code, user text and combined text, one a line, with CR, LF, tab
// and backslash written as C escapes. Further calls, each after "--", run
// in order in the same process, so that they share the library's state;
// each call's lines begin with a line "call: NAME". Text arguments are taken as they
// stand; "-" reads the argument as one line from standard input (so that a
// password need not stand on the command line), and "@null" passes a null
// pointer. Byte arguments of the cipher exports are text, or hex:DIGITS.
// The library is bin/../lib/libemplacer.so unless --library names another.
#include <dlfcn.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "Emplacer.h"

namespace {

std::string Escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out;
}

std::string Hex(const uint8_t* bytes, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

[[noreturn]] void Usage(const char* why) {
    std::fprintf(stderr, "emplacer-call: %s\nusage: emplacer-call [--library PATH] NAME ARG...\n", why);
    std::exit(2);
}

class Arguments {
public:
    Arguments(std::vector<std::string> args) : m_args(std::move(args)) {}
    void Expect(size_t count) const {
        if (m_args.size() != count) Usage(("this export takes " + std::to_string(count) + " arguments").c_str());
    }
    const char* Text(size_t i) {
        if (m_args[i] == "@null") return nullptr;
        if (m_args[i] == "-") {
            std::string line;
            std::getline(std::cin, line);
            m_args[i] = line;
        }
        return m_args[i].c_str();
    }
    int32_t Int(size_t i) const {
        char* end = nullptr;
        long long value = std::strtoll(m_args[i].c_str(), &end, 0);
        if (m_args[i].empty() || *end || value < INT32_MIN || value > UINT32_MAX) Usage("a number is expected");
        return static_cast<int32_t>(value);
    }
    std::vector<uint8_t> Bytes(size_t i) const {
        const std::string& a = m_args[i];
        if (a.rfind("hex:", 0) != 0) return std::vector<uint8_t>(a.begin(), a.end());
        std::vector<uint8_t> bytes;
        if (a.size() % 2) Usage("hex: needs an even number of digits");
        for (size_t p = 4; p + 1 < a.size(); p += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(a.substr(p, 2), nullptr, 16)));
        return bytes;
    }

private:
    std::vector<std::string> m_args;
};

void* g_library = nullptr;

template <typename F>
F Resolve(const char* name) {
    void* symbol = dlsym(g_library, name);
    if (!symbol) Usage((std::string("the library has no export ") + name).c_str());
    return reinterpret_cast<F>(symbol);
}

void ProgressPrinter(uint32_t context, uint32_t progress) {
    std::printf("progress: %" PRIu32 " %" PRIu32 "\n", context, progress);
}

void PrintRecorder() {
    std::printf("error code: %" PRIu32 "\n", Resolve<uint32_t (*)()>("KtGetErrorCode")());
    std::vector<char> buffer(8192, 0);
    int32_t n = Resolve<int32_t (*)(char*, uint32_t)>("KtGetUserMsgEx")(buffer.data(), buffer.size());
    std::printf("user text: %s\n", Escaped(std::string(buffer.data(), n > 0 ? n : 0)).c_str());
    n = Resolve<int32_t (*)(char*, uint32_t)>("KtGetCatMsgEx")(buffer.data(), buffer.size());
    std::printf("combined text: %s\n", Escaped(std::string(buffer.data(), n > 0 ? n : 0)).c_str());
}

std::string DefaultLibrary(const char* argv0) {
    char self[PATH_MAX] = {0};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, n) : std::string(argv0);
    std::string dir = path.substr(0, path.find_last_of('/') + 1);
    return dir + "../lib/libemplacer.so";
}

void Call(const std::string& name, Arguments a) {
    std::printf("call: %s\n", name.c_str());
    using S = const char*;
    long long result = 0;
    bool hasResult = true;

    if (name == "SetupLog" || name == "WriteToLog") {
        a.Expect(1);
        Resolve<void (*)(S)>(name.c_str())(a.Text(0));
        hasResult = false;
    } else if (name == "SetupInstallSlave") {
        a.Expect(4);
        Resolve<void (*)(S, S, S, S)>(name.c_str())(a.Text(0), a.Text(1), a.Text(2), a.Text(3));
        hasResult = false;
    } else if (name == "DestroyWindows" || name == "KtFinishUpgrade") {
        a.Expect(0);
        result = Resolve<int32_t (*)()>(name.c_str())();
    } else if (name == "KtGetErrorCode") {
        a.Expect(0);
        result = Resolve<uint32_t (*)()>(name.c_str())();
    } else if (name == "KtGetUserMsg" || name == "KtGetCatMsg") {
        a.Expect(0);
        std::vector<char> buffer(KT_LEGACY_TEXT_BUFFER, 0);
        int32_t n = Resolve<int32_t (*)(char*)>(name.c_str())(buffer.data());
        result = n;
        std::printf("text: %s\n", Escaped(std::string(buffer.data(), n > 0 ? n : 0)).c_str());
    } else if (name == "KtGetUserMsgEx" || name == "KtGetCatMsgEx") {
        a.Expect(1);
        uint32_t size = static_cast<uint32_t>(a.Int(0));
        std::vector<char> buffer(size + 1, '#');
        int32_t n = Resolve<int32_t (*)(char*, uint32_t)>(name.c_str())(buffer.data(), size);
        result = n;
        std::printf("text: %s\n", Escaped(std::string(buffer.data(), n > 0 ? n : 0)).c_str());
    } else if (name == "KtCopyFiles") {
        a.Expect(4);
        result = Resolve<int32_t (*)(S, S, int32_t, int32_t)>(name.c_str())(a.Text(0), a.Text(1), a.Int(2), a.Int(3));
    } else if (name == "KtRemoveFiles" || name == "KtStartService" || name == "KtStopService" ||
               name == "KtUnloadService" || name == "KtGrantServicePrivilege") {
        a.Expect(2);
        result = Resolve<int32_t (*)(S, S)>(name.c_str())(a.Text(0), a.Text(1));
    } else if (name == "KtCreateDir") {
        a.Expect(1);
        result = Resolve<uint32_t (*)(S)>(name.c_str())(a.Text(0));
    } else if (name == "KtCheckAdminPriv") {
        a.Expect(1);
        result = Resolve<int32_t (*)(S)>(name.c_str())(a.Text(0));
    } else if (name == "KtLoadService") {
        a.Expect(6);
        result = Resolve<uint32_t (*)(S, S, S, S, S, S)>(name.c_str())(a.Text(0), a.Text(1), a.Text(2), a.Text(3),
                                                                      a.Text(4), a.Text(5));
    } else if (name == "KtQueryService") {
        a.Expect(2);
        uint32_t state = 0;
        result = Resolve<int32_t (*)(S, uint32_t*, S)>(name.c_str())(a.Text(0), &state, a.Text(1));
        std::printf("state: %" PRIu32 "\n", state);
    } else if (name == "KtChangeServiceLogin") {
        a.Expect(4);
        result = Resolve<int32_t (*)(S, S, S, S)>(name.c_str())(a.Text(0), a.Text(1), a.Text(2), a.Text(3));
    } else if (name == "KtChangeStartType") {
        a.Expect(3);
        result = Resolve<int32_t (*)(S, S, int32_t)>(name.c_str())(a.Text(0), a.Text(1), a.Int(2));
    } else if (name == "KtSSPLogonUser") {
        a.Expect(3);
        result = Resolve<int32_t (*)(S, S, S)>(name.c_str())(a.Text(0), a.Text(1), a.Text(2));
    } else if (name == "KtInstallServer" || name == "KtUnInstallServer") {
        a.Expect(3);
        result = Resolve<uint32_t (*)(S, S, S)>(name.c_str())(a.Text(0), a.Text(1), a.Text(2));
    } else if (name == "KtEncryptUser" || name == "KtEncryptPwd") {
        a.Expect(2);
        std::vector<uint8_t> source = a.Bytes(0);
        std::vector<uint8_t> out(KT_LEGACY_CIPHER_BUFFER, 0);
        int32_t n = Resolve<int32_t (*)(const uint8_t*, int32_t, uint8_t*, int32_t)>(name.c_str())(
            source.data(), static_cast<int32_t>(source.size()), out.data(), a.Int(1));
        result = n;
        std::printf("bytes: %s\n", Hex(out.data(), n > 0 ? static_cast<size_t>(n) : 0).c_str());
    } else if (name == "KtEncryptUserEx" || name == "KtEncryptPwdEx") {
        a.Expect(3);
        std::vector<uint8_t> source = a.Bytes(0);
        uint32_t size = static_cast<uint32_t>(a.Int(1));
        std::vector<uint8_t> out(size + 1, 0xEE);
        int32_t n = Resolve<int32_t (*)(const uint8_t*, int32_t, uint8_t*, uint32_t, int32_t)>(name.c_str())(
            source.data(), static_cast<int32_t>(source.size()), out.data(), size, a.Int(2));
        result = n;
        std::printf("bytes: %s\n", Hex(out.data(), n > 0 ? static_cast<size_t>(n) : 0).c_str());
    } else if (name == "KtGetClusteredNode") {
        a.Expect(1);
        std::vector<char> buffer(1024, 0);
        result = Resolve<int32_t (*)(S, char*)>(name.c_str())(a.Text(0), buffer.data());
        std::printf("text: %s\n", Escaped(std::string(buffer.data(), strnlen(buffer.data(), buffer.size()))).c_str());
    } else if (name == "KtGetClusterSharedDisks") {
        a.Expect(2);
        uint32_t size = static_cast<uint32_t>(a.Int(1));
        // The export measures the buffer by the text it holds: SIZE blanks.
        std::vector<char> buffer(size + 1, ' ');
        buffer[size] = '\0';
        result = Resolve<int32_t (*)(S, char*)>(name.c_str())(a.Text(0), buffer.data());
        std::printf("text: %s\n", Escaped(std::string(buffer.data(), strnlen(buffer.data(), buffer.size()))).c_str());
    } else if (name == "KtPrepareForUpgrade") {
        a.Expect(4);
        result = Resolve<int32_t (*)(S, S, S, S)>(name.c_str())(a.Text(0), a.Text(1), a.Text(2), a.Text(3));
    } else if (name == "KtPrepareForAgentUpgrade") {
        a.Expect(3);
        int32_t steps = 0;
        result = Resolve<int32_t (*)(int32_t, S, KtProgressCallback, uint32_t, int32_t*)>(name.c_str())(
            a.Int(0), a.Text(1), ProgressPrinter, static_cast<uint32_t>(a.Int(2)), &steps);
        std::printf("steps: %" PRId32 "\n", steps);
    } else if (name == "KtUpdateAgent") {
        a.Expect(4);
        result = Resolve<uint32_t (*)(int32_t, S, S, uint32_t)>(name.c_str())(a.Int(0), a.Text(1), a.Text(2),
                                                                             static_cast<uint32_t>(a.Int(3)));
    } else {
        Usage(("unknown export " + name).c_str());
    }
    if (hasResult) std::printf("result: %lld\n", result);
    PrintRecorder();
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    std::string library;
    if (argc > 2 && std::strcmp(argv[1], "--library") == 0) {
        library = argv[2];
        first = 3;
    }
    if (argc <= first) Usage("no export named");
    if (library.empty()) library = DefaultLibrary(argv[0]);
    g_library = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!g_library) {
        std::fprintf(stderr, "emplacer-call: %s\n", dlerror());
        return 2;
    }
    std::vector<std::string> call;
    for (int i = first; i <= argc; ++i) {
        if (i == argc || std::strcmp(argv[i], "--") == 0) {
            if (call.empty()) Usage("no export named");
            Call(call[0], Arguments(std::vector<std::string>(call.begin() + 1, call.end())));
            call.clear();
        } else {
            call.push_back(argv[i]);
        }
    }
    std::fflush(stdout);
    return 0;
}
