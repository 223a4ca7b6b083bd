// The library frame: start-up, handles, the last error text, the export
// guard, the status state and the diagnostic log.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CSorbex.h"
#include "SorbexApi.h"
#include "CvException.h"
#include "DB.h"
#include "ExceptionReport.h"
#include "history/RollbackCacheMM.h"
#include "Sorbex.h"
#include "SorbexApi.h"
#include "log/SorbexFrame.h"
#include "log/SorbexPools.h"
#include "StrPool.h"
#include "log/StatusCallback.h"

namespace fs = std::filesystem;

namespace {

// A fresh process state for each test: as after loading the library.
class SorbexFrameTest : public ::testing::Test {
protected:
    // Tests share process-wide state, so each one starts by detaching and attaching again.
    // SecondInitializeKeepsTheFirstCacheSizes depends on this: it asserts that g_CvRollbackCacheMM
    // is null before its first Initialize, although earlier tests have built the cache.
    void SetUp() override {
        SorbexProcessDetach();
        SorbexProcessAttach(CurrentModuleImage(), false);
        g_SorbexSettings.diagnostic = 0;
        g_StatusCallback.Set(nullptr);
        g_StatusCallback.SetClock(nullptr);
        g_StatusCallback.Reset();
        SbxSetLastErrorMsg("");
    }
    // Takes out the callback and the clock so that a later test cannot be reported to through
    // them, and closes the log file before DiagnosticLogTest removes the directory that holds it.
    void TearDown() override {
        g_StatusCallback.Set(nullptr);
        g_StatusCallback.SetClock(nullptr);
        g_StatusCallback.Reset();
        TheDiagLogger.CloseLogFile();
    }
};

// Frees its handle at scope end, so a failed ASSERT, which returns from the test early, still
// releases it. The pointer may be null, as after a refused Allocate; Free(nullptr) is exercised in
// FreedHandleFailsLikeAnyBadHandle.
struct Handle {
    CSorbex* h;
    explicit Handle(CSorbex* handle) : h(handle) {}
    ~Handle() { SorbexApi::Free(h); }
};

TEST_F(SorbexFrameTest, AllocateNeedsBothWordsAndAnInitialize) {
    struct Case {
        const char* name;
        bool initialize;
        const char* maker;
        const char* product;
        bool handle;
    } cases[] = {
        {"before initialise", false, nullptr, nullptr, false},
        {"collection task's words", true, "CORVANE", "VANTREL", true},
        {"empty product word", true, "CORVANE", "", false},
        {"empty maker word", true, "", "VANTREL", false},
        {"null product word", true, "CORVANE", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Attaches again for each row, so a row starts from a new attach and not from the words
        // the row before gave to Initialize.
        SorbexProcessAttach(CurrentModuleImage(), false);
        if (c.initialize) {
            // Initialize answers 1 even for an empty or null word. The refusal comes later, from
            // Allocate, so a caller cannot take this result as proof that a handle will follow.
            EXPECT_EQ(1, SorbexApi::Initialize(c.maker, c.product, 0, 201326592, 1073741824, 0));
        }
        // Emptied first so that the check below can show that a refused Allocate leaves no error
        // text behind; a caller has only the null handle to go by.
        SbxSetLastErrorMsg("");
        Handle handle(SorbexApi::Allocate());
        EXPECT_EQ(c.handle, handle.h != nullptr);
        if (!c.handle) {
            EXPECT_EQ("", SbxGetLastErrorMsg());
        }
    }
}

TEST_F(SorbexFrameTest, AllocateNeedsTheVersionTexts) {
    ASSERT_EQ(1, SorbexApi::Initialize("CORVANE", "VANTREL", 0, 1, 1, 0));
    // Both words are right here, so the cleared product version is the one thing left that can
    // make Allocate return null.
    g_SorbexSettings.productVersion.clear();
    Handle handle(SorbexApi::Allocate());
    EXPECT_EQ(nullptr, handle.h);
}

TEST_F(SorbexFrameTest, SecondInitializeKeepsTheFirstCacheSizes) {
    ASSERT_EQ(nullptr, g_CvRollbackCacheMM);
    ASSERT_EQ(1, SorbexApi::Initialize("CORVANE", "VANTREL", 0, 201326592, 1073741824, 0));
    ASSERT_NE(nullptr, g_CvRollbackCacheMM);
    RollbackCacheMM* first = g_CvRollbackCacheMM;
    // The second call succeeds but its 4096 and 8192 are dropped. The cache object stays the one
    // the first call built, with 201326592 bytes (192 MiB) of cache and a limit of 1073741824
    // bytes (1 GiB), while the words and the mode come from the latest call.
    EXPECT_EQ(1, SorbexApi::Initialize("OTHER", "PRODUCT", 3, 4096, 8192, 0));
    EXPECT_EQ(first, g_CvRollbackCacheMM);
    EXPECT_EQ(201326592u, g_CvRollbackCacheMM->GetCacheBytes());
    EXPECT_EQ(1073741824u, g_CvRollbackCacheMM->GetTempSpaceLimit());
    // The words and the mode are replaced.
    EXPECT_EQ("PRODUCT", g_SorbexSettings.product);
    EXPECT_EQ(3, g_SorbexSettings.mode);
}

TEST_F(SorbexFrameTest, AllocateEmptiesTheLastErrorText) {
    ASSERT_EQ(1, SorbexApi::Initialize("CORVANE", "VANTREL", 0, 1, 1, 0));
    Handle first(SorbexApi::Allocate());
    ASSERT_NE(nullptr, first.h);
    // Sets the text directly, without a failing export, to show that GetErrorTxt on a good handle
    // hands back whatever text is current.
    SbxSetLastErrorMsg("Log is not attached.");
    EXPECT_STREQ("Log is not attached.", SorbexApi::GetErrorTxt(first.h));
    // Reading does not clear it.
    EXPECT_STREQ("Log is not attached.", SorbexApi::GetErrorTxt(first.h));
    // Allocating a second handle empties the text that is then read through the first one: the
    // text is not kept per handle, so it has to be read before the next Allocate.
    Handle second(SorbexApi::Allocate());
    ASSERT_NE(nullptr, second.h);
    EXPECT_STREQ("", SorbexApi::GetErrorTxt(first.h));
    // A null handle gets a fixed message as the return value, unlike a freed handle, for which
    // GetErrorTxt returns null.
    EXPECT_STREQ("Sbx_GetErrorTxt: hSbx is NULL", SorbexApi::GetErrorTxt(nullptr));
}

TEST_F(SorbexFrameTest, FreedHandleFailsLikeAnyBadHandle) {
    ASSERT_EQ(1, SorbexApi::Initialize("CORVANE", "VANTREL", 0, 1, 1, 0));
    CSorbex* handle = SorbexApi::Allocate();
    ASSERT_NE(nullptr, handle);
    EXPECT_TRUE(CSorbex::IsLive(handle));
    SorbexApi::Free(handle);
    EXPECT_FALSE(CSorbex::IsLive(handle));
    // GetErrorTxt itself fails on the freed handle, so its text cannot be fetched through it. The
    // test reads the stored text with SbxGetLastErrorMsg, where the guard has left the export's
    // name.
    EXPECT_EQ(nullptr, SorbexApi::GetErrorTxt(handle));
    EXPECT_EQ("Unexpected Error: Sbx_GetErrorTxt", SbxGetLastErrorMsg());
    SorbexApi::Free(handle);  // a second free is left alone
    SorbexApi::Free(nullptr);
}

TEST_F(SorbexFrameTest, GuardTurnsEveryExceptionIntoTheExportsFailure) {
    struct Case {
        const char* name;
        // Chooses what the guard leaves as the last error text: ExportName gives "Unexpected
        // Error: " and the export's name whatever was thrown, Report keeps the exception's own
        // text with a line end.
        GuardText text;
        void (*thrower)();
        const char* expected;
    } cases[] = {
        {"application exception", GuardText::ExportName, [] { throw CvAppException("bad page"); },
         "Unexpected Error: Sbx_GetNextLogRecord"},
        {"translated processor exception", GuardText::ExportName,
         [] { throw CvWin32Exception("Access Violation at 0x10"); }, "Unexpected Error: Sbx_GetNextLogRecord"},
        {"out of memory", GuardText::ExportName, [] { throw std::bad_alloc(); },
         "Unexpected Error: Sbx_GetNextLogRecord"},
        {"something else", GuardText::ExportName, [] { throw 42; }, "Unexpected Error: Sbx_GetNextLogRecord"},
        {"auditing export keeps the report", GuardText::Report,
         [] { throw CvWin32Exception("Access Violation at 0x10"); }, "Access Violation at 0x10\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_StatusCallback.Reset();
        // A marker value: EndOperation would set it to 0, so finding 7 afterwards shows that the
        // bookkeeping was skipped.
        g_StatusCallback.Current().recordCount = 7;
        // The second argument, 0, is the value RunExport must return when the body throws. The
        // body's own 1 is never reached, so a result of 0 can only come from the guard.
        int result = RunExport<int>("Sbx_GetNextLogRecord", 0, StatusBookkeeping::EndOperation, c.text, [&]() -> int {
            c.thrower();
            return 1;
        });
        EXPECT_EQ(0, result);
        EXPECT_EQ(c.expected, SbxGetLastErrorMsg());
        // No bookkeeping after an exception.
        EXPECT_EQ(7u, g_StatusCallback.Current().recordCount);
    }
}

TEST_F(SorbexFrameTest, BookkeepingRunsAfterABodyThatReturned) {
    struct Case {
        const char* name;
        StatusBookkeeping bookkeeping;
        uint32_t kind;
        uint32_t recordCount;
    } cases[] = {
        {"none", StatusBookkeeping::None, 5, 7},
        {"end of operation keeps the kind", StatusBookkeeping::EndOperation, 5, 0},
        {"reset clears everything", StatusBookkeeping::Reset, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both fields start non-zero so that the three kinds of bookkeeping can be told apart:
        // None leaves 5 and 7, EndOperation gives 5 and 0, Reset gives 0 and 0.
        g_StatusCallback.Current().kind = 5;
        g_StatusCallback.Current().recordCount = 7;
        EXPECT_EQ(1, RunExport<int>("Sbx_Test", 0, c.bookkeeping, GuardText::ExportName, [] { return 1; }));
        EXPECT_EQ(c.kind, g_StatusCallback.Current().kind);
        EXPECT_EQ(c.recordCount, g_StatusCallback.Current().recordCount);
    }
}

// Answers 0, which asks for a cancel, on every call.
int32_t CancellingCallback(STATUS*) { return 0; }

// An export refused with "Log is not attached." did no work: the counters
// and the cancel flag of the operation under way stay; an export that ran
// ends the operation.
TEST_F(SorbexFrameTest, ARefusedExportKeepsTheCountersAndTheCancelFlag) {
    g_StatusCallback.Set(&CancellingCallback);
    // Puts an operation under way that has counted 7 records and has been cancelled. Reset comes
    // first because it would wipe the count and because it lets the next Report reach the callback
    // at once, without the two-second wait.
    auto begin = [] {
        g_StatusCallback.Reset();
        g_StatusCallback.Current().recordCount = 7;
        g_StatusCallback.Report();
        ASSERT_EQ(1u, g_StatusCallback.GetCancelFlag());
    };
    begin();
    EXPECT_EQ(0, RunExport<int>("Sbx_Test", 0, StatusBookkeeping::EndOperation, GuardText::ExportName, [] {
                  // This call, and not the 0 returned after it, is what keeps the counters: in
                  // CallbackReturningZeroCancelsUntilTheOperationEnds a body that returns 0
                  // without it still has its operation ended.
                  RefuseNotAttached();
                  return 0;
              }));
    EXPECT_EQ("Log is not attached.", SbxGetLastErrorMsg());
    EXPECT_EQ(7u, g_StatusCallback.Current().recordCount);
    EXPECT_EQ(1u, g_StatusCallback.GetCancelFlag());
    // A real export on a handle that is not attached.
    CSorbex handle;
    int32_t count = 5;
    EXPECT_EQ(0, Sbx_ExtractToSql("(local)", "db", "l", "p", "base", 0, 0, 0, 0, 0, &count, &handle));
    EXPECT_EQ("Log is not attached.", SbxGetLastErrorMsg());
    EXPECT_EQ(7u, g_StatusCallback.Current().recordCount);
    EXPECT_EQ(1u, g_StatusCallback.GetCancelFlag());
    // The next export that runs ends the operation.
    EXPECT_EQ(1, RunExport<int>("Sbx_Test", 0, StatusBookkeeping::EndOperation, GuardText::ExportName, [] { return 1; }));
    EXPECT_EQ(0u, g_StatusCallback.Current().recordCount);
    EXPECT_EQ(0u, g_StatusCallback.GetCancelFlag());
    g_StatusCallback.Set(nullptr);
    g_StatusCallback.Reset();
}

// The callback's counters and its answer are atomic because FourThreadsEachReadBackTheirOwnFailure
// installs the callback while several threads run. The plain g_now is used only by the
// single-threaded clock test.
std::atomic<int> g_calls{0};
std::atomic<uint32_t> g_lastKind{0};
std::atomic<int32_t> g_answer{1};
time_t g_now = 1000;

int32_t CountingCallback(STATUS* status) {
    ++g_calls;
    g_lastKind = status->kind;
    return g_answer.load();
}

TEST_F(SorbexFrameTest, ReportCallsTheCallbackAtMostOnceInTwoSeconds) {
    struct Case {
        const char* name;
        time_t second;
        int calls;
    } cases[] = {
        {"same second", 1000, 1},
        {"next second", 1001, 1},
        {"two seconds later", 1002, 2},
    };
    g_StatusCallback.Set(&CountingCallback);
    // The clock reads g_now, so the test moves time by assigning to it and needs no sleep.
    g_StatusCallback.SetClock([] { return g_now; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Besides the record, Reset must forget when the callback was last called. Otherwise the
        // second row, which goes back to second 1000, would have its first report held back by the
        // call made in the row before, and would count 0 calls where 1 is expected.
        g_StatusCallback.Reset();
        g_calls = 0;
        g_answer = 1;
        STATUS status{};
        status.kind = 1;
        status.message = "first";
        g_now = 1000;
        g_StatusCallback.Report(&status);
        status.kind = 2;
        status.message = "second";
        g_now = c.second;
        // The first report, at 1000, always calls. At 1001 only one second has passed, so the
        // callback is not called and the count stays 1; at 1002 two have passed and it becomes 2.
        // The current record is replaced in both cases.
        g_StatusCallback.Report(&status);
        EXPECT_EQ(c.calls, g_calls.load());
        // The current record is always the newest one.
        EXPECT_EQ(2u, g_StatusCallback.Current().kind);
        EXPECT_STREQ("second", g_StatusCallback.Current().message);
        // Only in the row with two calls has the callback seen the second record; in the others
        // the last kind it was given is still 1.
        if (c.calls == 2) {
            EXPECT_EQ(2u, g_lastKind.load());
        }
    }
}

TEST_F(SorbexFrameTest, CallbackReturningZeroCancelsUntilTheOperationEnds) {
    g_StatusCallback.Set(&CountingCallback);
    g_calls = 0;
    // A reading export: reports per record and stops when cancelled.
    auto read = [] {
        return RunExport<int>("Sbx_GetNextLogRecord", 0, StatusBookkeeping::EndOperation, GuardText::ExportName,
                              []() -> int {
                                  for (int record = 0; record < 3; ++record) {
                                      ++g_StatusCallback.Current().recordCount;
                                      g_StatusCallback.Report();
                                      if (g_StatusCallback.CheckCancelled()) return 0;
                                  }
                                  return 1;
                              });
    };
    g_answer = 0;
    EXPECT_EQ(0, read());
    EXPECT_EQ("Operation was cancelled.", SbxGetLastErrorMsg());
    EXPECT_EQ(1, g_calls.load());
    EXPECT_EQ(0u, g_StatusCallback.GetCancelFlag());
    EXPECT_EQ(0u, g_StatusCallback.Current().recordCount);
    g_answer = 1;
    SbxSetLastErrorMsg("");
    EXPECT_EQ(1, read());
    // One call from the cancelled read and one from this one. Ending the first operation lets the
    // first report of the next through without a wait, and the reports for the other two records
    // then fall within its two seconds.
    EXPECT_EQ(2, g_calls.load());
    EXPECT_EQ("", SbxGetLastErrorMsg());
}

TEST_F(SorbexFrameTest, NoCallbackNeverReportsOrCancels) {
    g_calls = 0;
    // Set to 0 so that a callback called by mistake would also raise the cancel flag.
    g_answer = 0;
    STATUS status{};
    status.kind = kStatusWarning;
    status.message = "warning";
    g_StatusCallback.Report(&status);
    g_StatusCallback.Poll(&status);
    EXPECT_EQ(0, g_calls.load());
    EXPECT_EQ(0u, g_StatusCallback.GetCancelFlag());
    EXPECT_FALSE(g_StatusCallback.CheckCancelled());
    // Poll asks at once, with the caller's record, whatever the clock says.
    g_StatusCallback.Set(&CountingCallback);
    g_StatusCallback.Poll(&status);
    g_StatusCallback.Poll(&status);
    EXPECT_EQ(2, g_calls.load());
    EXPECT_EQ(kStatusWarning, g_lastKind.load());
    EXPECT_EQ(1u, g_StatusCallback.GetCancelFlag());
}

// Four handles on four threads, as the collection task runs them: each fails
// differently at the same moment and reads back its own text, and a cancel
// on one thread stops nothing on the others.
TEST_F(SorbexFrameTest, FourThreadsEachReadBackTheirOwnFailure) {
    // Initialize runs once, before the threads start, because Allocate gives no handle without it.
    ASSERT_EQ(1, SorbexApi::Initialize("CORVANE", "VANTREL", 0, 1, 1, 0));
    g_StatusCallback.Set(&CountingCallback);
    g_answer = 0;
    constexpr int kThreads = 4;
    // Used twice by each thread: once so that all handles exist before any thread fails, and once
    // so that all have failed before any reads. A text or flag shared between threads would by
    // then have been overwritten and the comparison would show it.
    std::barrier sync(kThreads);
    // Sized in advance, so each thread writes only its own element and needs no lock; the results
    // are read after the joins.
    std::vector<std::string> texts(kThreads);
    std::vector<uint32_t> cancels(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Allocated before the failure is made, because Allocate empties the last error text.
            Handle handle(SorbexApi::Allocate());
            if (!handle.h) return;
            sync.arrive_and_wait();
            switch (i) {
                case 0:
                    SbxSetLastErrorMsg("Log is not attached.");
                    break;
                case 1:
                    RunExport<int>("Sbx_Connect", 0, StatusBookkeeping::Reset, GuardText::ExportName,
                                   []() -> int { throw CvAppException("login failed"); });
                    break;
                case 2:
                    // Formatted text from SbxLog is stored with a line end added, which is why
                    // this is the one expected text that ends in a newline.
                    SbxLog(LogError, "Cannot open the backup '%s'", "db2.trn");
                    break;
                case 3:
                    g_StatusCallback.Report();  // the callback cancels this thread's operation
                    g_StatusCallback.CheckCancelled();
                    break;
            }
            // Read on the thread itself, since the flag is kept per thread: only thread 3, whose
            // Report got the answer 0, may see 1.
            cancels[i] = g_StatusCallback.GetCancelFlag();
            sync.arrive_and_wait();  // every thread has failed before any reads
            texts[i] = SorbexApi::GetErrorTxt(handle.h);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ("Log is not attached.", texts[0]);
    EXPECT_EQ("Unexpected Error: Sbx_Connect", texts[1]);
    EXPECT_EQ("Cannot open the backup 'db2.trn'\n", texts[2]);
    EXPECT_EQ("Operation was cancelled.", texts[3]);
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 1}), cancels);
}

// A text given as it is logs and becomes the last error text as SbxLog of
// "%s" with it does: the logger's last message, the thread's last error
// (with its line end), and nothing at all below every output's threshold.
TEST_F(SorbexFrameTest, LoggedTextIsWhatSbxLogOfItMakes) {
    const uint32_t debugThreshold = logger.GetDebugOutputThreshold();
    // Turns the debug output off for the test and puts the saved threshold back at the end, as the
    // logger is shared by the whole process.
    logger.SetDebugOutputThreshold(LogOff);
    // The texts cover a line end in the middle, one already at the end, no text at all, and a
    // percent sign that would be taken for a conversion if SbxLogText used the text as a format.
    for (const char* text : {"AllocCacheMem() failed\n (File \"x.cpp\", line 489)", "ends in a line end\n", "", "50% done"}) {
        SCOPED_TRACE(text);
        SbxSetLastErrorMsg("before");
        logger.SetLastErrorMsg("before");
        SbxLog(LogError, "%s", text);
        // Copied into strings before both texts are set back to "before", so that the two
        // functions start from the same state and only their results are compared.
        const std::string error = SbxGetLastErrorMsg();
        const std::string message = logger.GetLastErrorMsg();
        SbxSetLastErrorMsg("before");
        logger.SetLastErrorMsg("before");
        SbxLogText(LogError, text);
        EXPECT_EQ(error, SbxGetLastErrorMsg());
        EXPECT_EQ(message, logger.GetLastErrorMsg());
    }
    ASSERT_GT(static_cast<uint32_t>(LogDebugError), static_cast<uint32_t>(LogDebugInfo));
    // The check makes sense only when LogDebugInfo lies below the lowest severity the logger
    // takes; with a lower minimum the message would rightly replace "kept".
    if (logger.GetMinimum() > LogDebugInfo) {
        SbxSetLastErrorMsg("kept");
        logger.SetLastErrorMsg("kept");
        SbxLogText(LogDebugInfo, "not taken");
        EXPECT_EQ("kept", SbxGetLastErrorMsg());
        EXPECT_EQ("kept", logger.GetLastErrorMsg());
    }
    logger.SetDebugOutputThreshold(debugThreshold);
}

TEST_F(SorbexFrameTest, GetDllVersionCopiesIntoBuffersOfTheGivenSize) {
    const std::string version = g_SorbexSettings.fileVersion;
    ASSERT_EQ("1.0.0.0.0", version);
    struct Case {
        const char* name;
        uint32_t size;
        int32_t result;
        std::string text;
    } cases[] = {
        {"room to spare", 64, 1, version},
        {"exactly the text and its NUL", static_cast<uint32_t>(version.size() + 1), 1, version},
        {"one byte short", static_cast<uint32_t>(version.size()), 0, version.substr(0, version.size() - 1)},
        {"only the NUL", 1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Eight extra bytes filled with 'x' lie behind the size that is passed, so a write one
        // byte too far changes file[c.size] without leaving the vector.
        std::vector<char> file(c.size + 8, 'x'), product(c.size + 8, 'x');
        EXPECT_EQ(c.result, SorbexApi::GetDllVersion(file.data(), c.size, product.data(), c.size));
        EXPECT_EQ(c.text, std::string(file.data()));
        EXPECT_EQ(c.text, std::string(product.data()));
        EXPECT_EQ('x', file[c.size]);  // nothing written past the buffer
    }
    char buffer[64];
    // One missing buffer makes the result 0, but the other is still filled in full, so the two
    // copies do not depend on each other.
    EXPECT_EQ(0, SorbexApi::GetDllVersion(nullptr, 64, buffer, sizeof buffer));
    EXPECT_EQ(version, std::string(buffer));
    EXPECT_EQ(0, SorbexApi::GetDllVersion(buffer, 0, nullptr, 0));
}

// The file version is the library file's own, from its version record; the
// product version is the product's, whatever version the file carries.
TEST_F(SorbexFrameTest, FileAndProductVersionsHaveTheirOwnSources) {
    void* probe = dlopen((std::string(VANTREL_LIB_DIR) + "/libsorbex-version-probe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, probe) << dlerror();
    // Any address inside a loaded module identifies it. Attaching with this one makes the settings
    // take the file version from the probe library, while the product version stays the same.
    void* inside = dlsym(probe, "SorbexVersionProbe");
    ASSERT_NE(nullptr, inside);
    SorbexProcessAttach(inside, false);
    EXPECT_EQ("2.3.4.5.6", g_SorbexSettings.fileVersion);
    EXPECT_EQ("1.0.0.0.0", g_SorbexSettings.productVersion);
    // Goes back to the test's own module while the probe is still mapped; once it is closed, the
    // address in inside is no longer valid.
    SorbexProcessAttach(CurrentModuleImage(), false);
    EXPECT_EQ(0, dlclose(probe));
}

// An exception that is no translated structured exception gets its report
// made by the guard: the exception line, the dump it attempted, then the
// exception's message, logged through `logger` at severity 10. The auditing
// exports keep that report as their last error text.
TEST_F(SorbexFrameTest, GuardWritesTheExceptionReportAndAttemptsADump) {
    const fs::path dumps = fs::temp_directory_path() / ("sorbex-dumps-" + std::to_string(::getpid()));
    fs::remove_all(dumps);
    fs::create_directories(dumps);
    // Exception tracking is process-wide: it is switched on here with the dump directory and
    // switched off after the loop, before the directory is removed.
    ResetExceptionTrackingDefaults(kExceptionModeLog, true, dumps.u16string().c_str());
    struct Case {
        const char* name;
        GuardText text;
    } cases[] = {{"auditing export", GuardText::Report}, {"other export", GuardText::ExportName}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row so that the report read below is the one this row's exception made.
        logger.SetLastErrorMsg("");
        EXPECT_EQ(0, RunExport<int>("Sbx_Audit_Attach", 0, StatusBookkeeping::None, c.text, []() -> int {
                      throw CvAppException("bad page");
                  }));
        const std::string report = logger.GetLastErrorMsg();
        EXPECT_EQ(0u, report.find("Unknown(e06d7363) Exception Occurred: at address 0")) << report;
        EXPECT_NE(std::string::npos, report.find("Dump file created: " + dumps.string() + "/")) << report;
        EXPECT_NE(std::string::npos, report.find("bad page")) << report;
        // Both rows log the same kind of report. Only the auditing form also hands it to the
        // caller, with a line end added if it has none; the other form gives just the export's
        // name.
        if (c.text == GuardText::Report)
            EXPECT_EQ(report + (report.back() == '\n' ? "" : "\n"), SbxGetLastErrorMsg());
        else
            EXPECT_EQ("Unexpected Error: Sbx_Audit_Attach", SbxGetLastErrorMsg());
    }
    ResetExceptionTrackingDefaults(0, false);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dumps)) files += entry.path().extension() == ".dmp";
    EXPECT_GE(files, 1u);
    fs::remove_all(dumps);
}

TEST_F(SorbexFrameTest, SetOdbcDriverReturnsTheStoredCopy) {
    std::string name = "SQL Server";
    const char* stored = SorbexApi::SetOdbcDriver(name.c_str(), nullptr);
    ASSERT_NE(nullptr, stored);
    // A different address shows that the driver name was copied, so the caller's string need not
    // outlive the call.
    EXPECT_NE(name.c_str(), stored);
    EXPECT_STREQ("SQL Server", stored);
    EXPECT_STREQ("SQL Server", DB::GetOdbcDriver());
}

TEST_F(SorbexFrameTest, DumpMemoryUsagePrintsEveryPoolInOrder) {
    ASSERT_EQ(1, SorbexApi::Initialize("CORVANE", "VANTREL", 0, 1, 1, 0));
    // A buffer is taken so that this pool has memory to show, and it is given back only after the
    // output is captured, so that the figure read beforehand still matches the printed one.
    void* descriptor = TheTdescPool.getBuf();
    ASSERT_NE(nullptr, descriptor);
    const uint64_t tdescBytes = PoolBytes(TheTdescPool);
    testing::internal::CaptureStdout();
    SorbexApi::DumpMemoryUsage();
    std::string out = testing::internal::GetCapturedStdout();
    TheTdescPool.freeBuf(descriptor);

    std::istringstream lines(out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    const char* names[] = {"TheTmpBufPool", "TheSqlBufPool", "TheIndexValueBufPool", "TheIndexKeyBufPool",
                           "TheNamesPool", "TheColumnPool", "TheColDescPool", "TheDataParserPool",
                           "TheDatarowPool", "TheModrowPool", "TheCopyBufPool", "TheLoginPool",
                           "TheRowRevPool", "TheTblStatsPool", "TheTimeStatsPool", "TheTdescPool",
                           "g_CvRollbackCacheMM", "TheStrPool"};
    // One title line and the 18 names, so the line of names[i] is got[i + 1]: TheTdescPool is
    // names[15] and got[16], TheStrPool is names[17] and got[18]. A pool added or moved changes
    // these indexes too.
    ASSERT_EQ(19u, got.size()) << out;
    EXPECT_EQ("##### Sorbex Memory Usage Summary #####", got[0]);
    for (size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(0u, got[i + 1].rfind(std::string(names[i]) + "        ", 0)) << got[i + 1];
    // Sizes are printed in hexadecimal without a prefix after eight spaces; 176 bytes would show
    // as b0.
    std::ostringstream hex;
    hex << std::hex << tdescBytes;
    EXPECT_EQ(std::string("TheTdescPool        ") + hex.str(), got[16]);
    EXPECT_GE(tdescBytes, 176u);
    EXPECT_EQ(0u, tdescBytes % 176);
    std::ostringstream strPool;
    strPool << std::hex << TheStrPool.GetByteCount();
    EXPECT_NE(0u, TheStrPool.GetByteCount());  // its first block, at least
    EXPECT_EQ(std::string("TheStrPool        ") + strPool.str(), got[18]);
}

class DiagnosticLogTest : public SorbexFrameTest {
protected:
    // The directory and VANTREL_LOG_DIR must be ready before a test calls Initialize, which opens
    // the log file. The log files already in the working directory are counted so that a test can
    // show that none was added there.
    void SetUp() override {
        SorbexFrameTest::SetUp();
        m_dir = fs::temp_directory_path() / ("sorbex-diag-" + std::to_string(getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_cwdBefore = CountFiles(fs::current_path());
        setenv("VANTREL_LOG_DIR", m_dir.c_str(), 1);
    }
    // The base fixture closes the log file first; only then is its directory removed.
    void TearDown() override {
        SorbexFrameTest::TearDown();
        unsetenv("VANTREL_LOG_DIR");
        fs::remove_all(m_dir);
    }
    static size_t CountFiles(const fs::path& dir) {
        size_t n = 0;
        for (const auto& entry : fs::directory_iterator(dir)) n += entry.path().filename().string().rfind("sorbex_diag_", 0) == 0;
        return n;
    }
    std::vector<fs::path> LogFiles() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(m_dir)) files.push_back(entry.path());
        return files;
    }
    fs::path m_dir;
    size_t m_cwdBefore = 0;
};

TEST_F(DiagnosticLogTest, SwitchOnCreatesAPrivateFileInTheLogDirectory) {
    ASSERT_EQ(1, SorbexApi::Initialize("CORVANE", "VANTREL", 0, 1, 1, 1));
    std::vector<fs::path> files = LogFiles();
    ASSERT_EQ(1u, files.size());
    std::string name = files[0].filename().string();
    EXPECT_EQ(0u, name.rfind("sorbex_diag_", 0)) << name;
    EXPECT_EQ(name.size() - 4, name.rfind(".log")) << name;
    struct stat st;
    // lstat does not follow a symbolic link, so a link in place of the file would fail the
    // regular-file check. The mode 0600 lets only the owner read and write.
    ASSERT_EQ(0, lstat(files[0].c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(m_cwdBefore, CountFiles(fs::current_path()));

    struct Case {
        const char* text;
        const char* line;
    } cases[] = {{"plain text", "plain text\n"}, {"ends with a line\n", "ends with a line\n"}, {"", "\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The size before the call marks where the new entry starts. The file is read while the
        // logger still has it open, so the entry must have reached it by the time DiagPrint
        // returns.
        std::uintmax_t before = fs::file_size(files[0]);
        EXPECT_EQ(1, DiagPrint(LogDebugInfo, "%s", c.text));
        std::ifstream in(files[0]);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string added = all.substr(before);
        // An entry is its header line, the message (with exactly one line
        // end) and an empty line.
        size_t header = added.find(" - Debug Info\n");
        ASSERT_NE(std::string::npos, header) << added;
        // The text searched for is 14 characters long, so this is what follows the header line:
        // "plain text" gives "plain text\n\n", and an empty message gives "\n\n".
        EXPECT_EQ(std::string(c.line) + "\n", added.substr(header + 14)) << added;
    }
}

TEST_F(DiagnosticLogTest, SwitchOffCreatesNoFileAndWritesNothing) {
    ASSERT_EQ(1, SorbexApi::Initialize("CORVANE", "VANTREL", 0, 1, 1, 0));
    // DiagPrint returns 1 although nothing is written, so its result does not tell whether a log
    // file is open.
    EXPECT_EQ(1, DiagPrint(LogDebugError, "not written"));
    EXPECT_TRUE(LogFiles().empty());
    EXPECT_FALSE(TheDiagLogger.IsLogFileOpen());
}

TEST_F(DiagnosticLogTest, UnusableLogDirectoryStillInitializes) {
    // A regular file stands where a parent directory would have to be, so the log directory cannot
    // be created, whatever rights the test runs with.
    fs::path blocker = m_dir / "not-a-directory";
    std::ofstream(blocker) << "x";
    setenv("VANTREL_LOG_DIR", (blocker / "log").c_str(), 1);
    EXPECT_EQ(1, SorbexApi::Initialize("CORVANE", "VANTREL", 0, 1, 1, 1));
    EXPECT_FALSE(TheDiagLogger.IsLogFileOpen());
    EXPECT_EQ(1, DiagPrint(LogDebugError, "nowhere to go"));
    EXPECT_EQ(1u, LogFiles().size());  // only the blocker
}

// The built library, as the collection task loads it.
TEST(SorbexLibraryTest, LoadsAndShowsOnlyItsExports) {
    std::string path = std::string(VANTREL_LIB_DIR) + "/libsorbex.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    const char* exports[] = {"Sbx_Initialize",    "Sbx_Allocate",      "Sbx_Free",
                             "Sbx_GetErrorTxt",   "Sbx_GetDllVersion", "Sbx_SetOdbcDriver",
                             "Sbx_SetStatusCallback", "Sbx_DumpMemoryUsage"};
    for (const char* name : exports) EXPECT_NE(nullptr, dlsym(library, name)) << name;
    // C++ functions have to be looked up by their mangled names, which include the parameter
    // types. When one of these signatures changes, its entry must change too, or the lookup
    // returns null just because the name no longer exists.
    const char* hidden[] = {"logger", "g_CvRollbackCacheMM", "_Z19InitRollbackCacheMMPKmS0_",
                            "_Z18SbxSetLastErrorMsgPKc", "_Z19SorbexProcessAttachPvb"};
    for (const char* name : hidden) EXPECT_EQ(nullptr, dlsym(library, name)) << name;

    // The pointer types come from the header's declarations, so a changed export signature shows
    // up here at compile time; decltype does not call or link to the function.
    auto initialize = reinterpret_cast<decltype(&Sbx_Initialize)>(dlsym(library, "Sbx_Initialize"));
    auto allocate = reinterpret_cast<decltype(&Sbx_Allocate)>(dlsym(library, "Sbx_Allocate"));
    auto release = reinterpret_cast<decltype(&Sbx_Free)>(dlsym(library, "Sbx_Free"));
    auto errorText = reinterpret_cast<decltype(&Sbx_GetErrorTxt)>(dlsym(library, "Sbx_GetErrorTxt"));
    auto dllVersion = reinterpret_cast<decltype(&Sbx_GetDllVersion)>(dlsym(library, "Sbx_GetDllVersion"));
    ASSERT_TRUE(initialize && allocate && release && errorText && dllVersion);

    // The loaded library must start with state of its own: the Initialize calls that other tests
    // made in this process do not count for it.
    EXPECT_EQ(nullptr, allocate());  // before Sbx_Initialize
    EXPECT_EQ(1, initialize("CORVANE", "VANTREL", 0, 201326592ull, 1073741824ull, 0));
    CSorbex* handle = allocate();
    ASSERT_NE(nullptr, handle);
    EXPECT_STREQ("", errorText(handle));
    EXPECT_STREQ("Sbx_GetErrorTxt: hSbx is NULL", errorText(nullptr));
    char file[32], product[32];
    EXPECT_EQ(1, dllVersion(file, sizeof file, product, sizeof product));
    EXPECT_STREQ("1.0.0.0.0", file);
    EXPECT_STREQ("1.0.0.0.0", product);
    // The handle goes back through the library's own function, and before dlclose, after which
    // none of the pointers taken from it may be called.
    release(handle);
    EXPECT_EQ(0, dlclose(library));
}

}  // namespace
