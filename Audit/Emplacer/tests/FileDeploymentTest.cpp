// File deployment through the exports, into AGENT1's administrative share
// from a redistribution directory of this computer.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

#include "EmplacerTestSupport.h"

using namespace EmplacerTest;

namespace {

const char kShare[] = "\\\\AGENT1\\C$\\Program Files\\Corvane\\Vantrel";

class FileDeployment : public ::testing::Test {
protected:
    FileDeployment() : m_agent(m_machines.AddMachine("AGENT1")), m_redist(m_machines.Base() + "/redist") {
        mkdir(m_redist.c_str(), 0755);
        m_target = m_agent + "/drives/C/Program Files/Corvane/Vantrel";
    }

    void Source(const std::string& name, const std::string& bytes, time_t mtime = 1700000000) {
        WriteWithTime(m_redist + "/" + name, bytes, mtime);
    }
    void Target(const std::string& name, const std::string& bytes, time_t mtime) {
        std::filesystem::create_directories(m_target);
        WriteWithTime(m_target + "/" + name, bytes, mtime);
    }
    static void WriteWithTime(const std::string& path, const std::string& bytes, time_t mtime) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        struct utimbuf times{mtime, mtime};
        utime(path.c_str(), &times);
    }
    void Ini(const std::string& text) { std::ofstream(m_redist + "/Emplacer.ini") << text; }

    // Sets the context for AGENT1 (the INI from the redistribution
    // directory) and runs the calls after it in one process.
    std::string Run(std::vector<std::string> calls) {
        std::vector<std::string> args = {"SetupInstallSlave", "C:\\Program Files\\Corvane\\Vantrel", m_redist,
                                         "AGENT1", "", "--"};
        args.insert(args.end(), calls.begin(), calls.end());
        return CallExports(args);
    }
    // The recorder's lines of the calls after SetupInstallSlave.
    std::vector<std::string> After(const std::string& out, const std::string& key) {
        std::vector<std::string> v = Field(out, key);
        if (!v.empty()) v.erase(v.begin());
        return v;
    }
    std::vector<std::string> TargetNames() {
        std::vector<std::string> names;
        if (!Exists(m_target)) return names;
        for (const auto& e : std::filesystem::directory_iterator(m_target)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    void MarkBusy(const std::string& name, int code = 170) {
        std::ofstream(m_agent + "/files-in-use", std::ios::app) << code << " " << m_target << "/" << name << "\n";
    }

    Machines m_machines;
    std::string m_agent, m_redist, m_target;
};

TEST_F(FileDeployment, AgentFilesArriveByteForByteWithNoRollbackLeft) {
    Ini("[CAgentFiles]\ncvaudit=1\nNotelib.dll=1\nCvAlertMsg.dll=1\n");
    std::string program(100000, '\0');
    for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 7);
    Source("cvaudit", program, 1700000000);
    chmod((m_redist + "/cvaudit").c_str(), 0755);
    Source("Notelib.dll", "notes");
    Source("CvAlertMsg.dll", "alerts");
    chmod((m_redist + "/CvAlertMsg.dll").c_str(), 0444);
    Target("cvaudit", "old agent", 1600000000);
    std::string out = Run({"KtCopyFiles", "CAgentFiles", kShare, "-1", "0"});
    EXPECT_EQ(LastField(out, "result"), "-1") << out;
    EXPECT_EQ(ReadFile(m_target + "/cvaudit"), program);
    EXPECT_EQ(ReadFile(m_target + "/Notelib.dll"), "notes");
    EXPECT_EQ(TargetNames(), (std::vector<std::string>{"CvAlertMsg.dll", "Notelib.dll", "cvaudit"}));
    struct stat st;
    ASSERT_EQ(stat((m_target + "/cvaudit").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "a program stays a program";
    // Normal attributes: the source's read-only flag is not carried over.
    ASSERT_EQ(stat((m_target + "/CvAlertMsg.dll").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
}

TEST_F(FileDeployment, CopyRule) {
    struct Case {
        const char* name;
        std::string targetBytes;
        time_t targetTime;  // 0: no target
        bool replaced;
    } cases[] = {
        {"newer target skipped", "newer!", 1700000100, false},
        {"same time and size skipped", "SAMELEN", 1700000000, false},
        {"same time, other size replaced", "longer old text", 1700000000, true},
        {"older target replaced", "SAMELEN", 1699999999, true},
        {"missing target copied", "", 0, true},
    };
    Ini("[CAgentFiles]\nfile.bin\n");
    Source("file.bin", "source!", 1700000000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_target);
        if (c.targetTime) Target("file.bin", c.targetBytes, c.targetTime);
        for (const char* keepRollback : {"0", "-1"}) {
            std::string out = Run({"KtCopyFiles", "CAgentFiles", kShare, "-1", keepRollback});
            EXPECT_EQ(LastField(out, "result"), "-1") << out;
            EXPECT_EQ(ReadFile(m_target + "/file.bin"), c.replaced ? "source!" : c.targetBytes);
            EXPECT_EQ(TargetNames(), std::vector<std::string>{"file.bin"});
        }
    }
}

// A failed list puts the target back as it was: the replaced file comes
// back byte for byte (with or without keep-rollback), the new one goes.
TEST_F(FileDeployment, MissingThirdSourceRestoresTheFirstTwo) {
    Ini("[CAgentFiles]\none.dll\ntwo.dll\nthree.dll\n");
    Source("one.dll", "new one");
    Source("two.dll", "new two");
    for (const char* keepRollback : {"0", "-1"}) {
        SCOPED_TRACE(keepRollback);
        std::filesystem::remove_all(m_target);
        Target("one.dll", "the old one, longer", 1600000000);
        std::string out = Run({"KtCopyFiles", "CAgentFiles", kShare, "-1", keepRollback});
        EXPECT_EQ(LastField(out, "result"), "0");
        EXPECT_EQ(LastField(out, "error code"), "2");
        EXPECT_NE(LastField(out, "user text").find("Unable to find source file to install: \"" + m_redist +
                                              "\\\\three.dll\"."),
                  std::string::npos)
            << out;
        EXPECT_EQ(ReadFile(m_target + "/one.dll"), "the old one, longer");
        struct stat st;
        ASSERT_EQ(stat((m_target + "/one.dll").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1600000000);
        EXPECT_EQ(TargetNames(), std::vector<std::string>{"one.dll"});
    }
}

TEST_F(FileDeployment, FilesInUse) {
    Ini("[CAgentFiles]\nfirst.dll\nNOTELIB.DLL\nother.dll\n");
    Source("first.dll", "new first");
    Source("NOTELIB.DLL", "new notes");
    Source("other.dll", "new other");
    Target("first.dll", "old first", 1600000000);
    Target("Notelib.dll", "loaded notes", 1600000000);
    MarkBusy("Notelib.dll");
    std::string out = Run({"KtCopyFiles", "CAgentFiles", kShare, "0", "0"});
    EXPECT_EQ(LastField(out, "result"), "-1") << out;
    EXPECT_EQ(ReadFile(m_target + "/Notelib.dll"), "loaded notes");
    EXPECT_EQ(ReadFile(m_target + "/other.dll"), "new other");

    // Another file in use fails the call with the in-use message, and what
    // the call had copied before it goes back.
    std::filesystem::remove(m_target + "/other.dll");
    Target("first.dll", "old first", 1600000000);
    Target("other.dll", "old other", 1600000000);
    MarkBusy("other.dll", 32);
    out = Run({"KtCopyFiles", "CAgentFiles", kShare, "0", "-1"});
    EXPECT_EQ(LastField(out, "result"), "0");
    EXPECT_EQ(LastField(out, "error code"), "32");
    EXPECT_NE(LastField(out, "user text").find("because it is in use.\\nPlease close any application that may have it "
                                          "open, such as the Event Viewer."),
              std::string::npos)
        << out;
    EXPECT_NE(LastField(out, "user text").find(" on \"AGENT1\""), std::string::npos);
    EXPECT_EQ(ReadFile(m_target + "/first.dll"), "old first");
    EXPECT_EQ(ReadFile(m_target + "/other.dll"), "old other");
    EXPECT_EQ(TargetNames(), (std::vector<std::string>{"Notelib.dll", "first.dll", "other.dll"}));
}

// A replaced file that cannot be kept under its rollback name is not
// overwritten: the file fails before its copy.
TEST_F(FileDeployment, FailedRollbackRenameFailsTheFile) {
    Ini("[CAgentFiles]\nnew.dll\nkept.dll\n");
    Source("new.dll", "new");
    Source("kept.dll", "replacement");
    Target("kept.dll", "original", 1600000000);
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%d", &local);
    // A non-empty directory where the rollback copy would go.
    std::string blocker = m_target + "/kept.dll.corvRollback." + date;
    std::filesystem::create_directories(blocker + "/inside");
    std::string out = Run({"KtCopyFiles", "CAgentFiles", kShare, "0", "0"});
    EXPECT_EQ(LastField(out, "result"), "0");
    EXPECT_NE(LastField(out, "user text").find("could not be kept"), std::string::npos) << out;
    EXPECT_NE(LastField(out, "error code"), "0");
    EXPECT_EQ(ReadFile(m_target + "/kept.dll"), "original");
    EXPECT_FALSE(Exists(m_target + "/new.dll"));
}

TEST_F(FileDeployment, SectionsDirectoriesAndShares) {
    Ini("[CAgentFiles]\n[RAgentFiles]\nx=1\n");
    std::string out = Run({"KtCopyFiles", "CAgentFiles", kShare, "-1", "0", "--", "KtCopyFiles", "NoSuch", kShare,
                           "-1", "0"});
    std::vector<std::string> results = Field(out, "result"), texts = After(out, "user text"),
                             codes = After(out, "error code");
    ASSERT_EQ(results.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(results[i], "0");
        EXPECT_EQ(codes[i], "2");
    }
    EXPECT_EQ(texts[0], "Unable to read File \"" + m_redist + "\\\\Emplacer.ini\" or Section \"CAgentFiles\".");

    std::string transfer = "\\\\AGENT1\\D$\\Transfer\\In";
    out = Run({"KtCreateDir", transfer, "--", "KtCreateDir", transfer, "--", "KtCreateDir", "\\\\NOSUCH\\C$\\x"});
    EXPECT_EQ(Field(out, "result"), (std::vector<std::string>{"0", "0", "53"}));
    EXPECT_TRUE(Exists(m_agent + "/drives/D/Transfer/In"));
    EXPECT_NE(LastField(out, "user text").find("Unable to create directory: \"\\\\\\\\NOSUCH\\\\C$\\\\x\" from machine "
                                          "'AGENT1'."),
              std::string::npos)
        << out;
    EXPECT_NE(ReadFile(m_machines.Root() + "/Emplacer/default.log").find("[KtCreateDir] " + transfer),
              std::string::npos);

    // A share offered read-only takes no directory and no file.
    std::ofstream(m_agent + "/readonly-shares") << "E\n";
    Ini("[CAgentFiles]\na.dll\n");
    Source("a.dll", "a");
    out = Run({"KtCreateDir", "\\\\AGENT1\\E$\\dir", "--", "KtCopyFiles", "CAgentFiles", "\\\\AGENT1\\D$\\Transfer",
               "0", "0", "--", "KtCopyFiles", "CAgentFiles", "\\\\AGENT1\\E$", "0", "0"});
    EXPECT_EQ(Field(out, "result"), (std::vector<std::string>{"5", "-1", "0"}));
    EXPECT_EQ(LastField(out, "error code"), "5");
    EXPECT_FALSE(Exists(m_agent + "/drives/E/dir"));
    EXPECT_FALSE(Exists(m_agent + "/drives/E/a.dll"));
}

TEST_F(FileDeployment, RemoveFiles) {
    Ini("[CAgentFiles]\ncvaudit\ngone.txt\nNotelib.dll\n[Planted]\n..\\..\\..\\Windows\\keep.txt\ncvaudit\n"
        "[Busy]\nbusy.dll\n");
    Target("cvaudit", "agent", 1600000000);
    Target("Notelib.dll", "notes", 1600000000);
    Target("busy.dll", "busy", 1600000000);
    std::filesystem::create_directories(m_agent + "/drives/C/Windows");
    std::ofstream(m_agent + "/drives/C/Windows/keep.txt") << "keep";
    MarkBusy("Notelib.dll");
    MarkBusy("busy.dll");
    std::string out = Run({"KtRemoveFiles", "Planted", std::string(kShare) + "\\", "--", "KtRemoveFiles",
                           "CAgentFiles", std::string(kShare) + "\\", "--", "KtRemoveFiles", "Busy", kShare});
    EXPECT_EQ(Field(out, "result"), (std::vector<std::string>{"0", "-1", "0"}));
    std::vector<std::string> codes = After(out, "error code"), texts = After(out, "user text");
    EXPECT_EQ(codes[0], "123");
    EXPECT_EQ(ReadFile(m_agent + "/drives/C/Windows/keep.txt"), "keep");
    // The refused list deleted nothing, not even its plain names; the
    // second removed the agent and left the library in use.
    EXPECT_EQ(TargetNames(), (std::vector<std::string>{"Notelib.dll", "busy.dll"}));
    EXPECT_EQ(codes[2], "170");
    EXPECT_EQ(texts[2],
              "Failed to delete \"\\\\\\\\AGENT1\\\\C$\\\\Program Files\\\\Corvane\\\\Vantrel\\\\busy.dll\" on \"AGENT1\".");

    // A file of this computer that is in use goes at its next restart; a
    // share of another machine takes no such deletion.
    std::string local = m_machines.Root() + "/drives/C/Vantrel";
    std::filesystem::create_directories(local);
    std::ofstream(local + "/busy.dll") << "busy";
    std::ofstream(m_machines.Root() + "/files-in-use") << "170 " << local << "/busy.dll\n";
    out = Run({"KtRemoveFiles", "Busy", "C:\\Vantrel"});
    EXPECT_EQ(LastField(out, "result"), "-1") << out;
    EXPECT_TRUE(Exists(local + "/busy.dll"));
    EXPECT_EQ(ReadFile(m_machines.Root() + "/delete-at-restart"), local + "/busy.dll\n");
    EXPECT_FALSE(Exists(m_agent + "/delete-at-restart"));
}

}  // namespace
