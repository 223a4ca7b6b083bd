// The CSLD section of a database without an audited table that resolves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ICvPushFile.h"
#include "LogDataExport.h"
#include "LogReader.h"
#include "Reporting.h"
#include "SessionFilter.h"
#include "Win32Error.h"

namespace {

TEST(LogDataExportTest, NoResolvedTableWritesAnEmptySectionWithoutReadingTheLog) {
    char dir[] = "/tmp/logdata-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/out.psh";
    // A reader without a log reader handle: every read would fail.
    CLogReader reader("mssql");
    EXPECT_EQ(AddAuditedTable(&reader, "dbo.missing", "", "", ""), 0);
    EXPECT_EQ(reader.GetFilteredTableCount(), 0u);
    ICvPushFile* file = nullptr;
    ASSERT_TRUE(_AllocationCvPFInterface(&file));
    ASSERT_TRUE(file->OpenFile(path.c_str(), 1));
    ASSERT_TRUE(file->Initialize(eCvPFMachineTypeDefault, eCvPFServerTypeDefault, "SRV", "db", "R"));
    sessFilter filter;
    const SYSTEMTIME start{2024, 3, 0, 5, 10, 0, 0, 0}, end{2024, 3, 0, 5, 11, 0, 0, 0};
    ASSERT_EQ(DoLogDataExport(&reader, file, filter, start, end), 1) << GetLastErrorString();
    ASSERT_TRUE(file->CloseFile());
    file->Release();

    ICvPushFile* in = nullptr;
    ASSERT_TRUE(_AllocationCvPFInterface(&in));
    ASSERT_TRUE(in->OpenFile(path.c_str(), 0));
    DWORD count = 99;
    int notFound = 1;
    ASSERT_TRUE(in->OpenSection("CSLD", count, notFound));
    EXPECT_EQ(notFound, 0);
    EXPECT_EQ(count, 0u);
    in->Release();
    std::remove(path.c_str());
    rmdir(dir);
}

// A section that cannot be written to the disk fails with the file's own
// error, which the report then names ("There is not enough space on the
// disk."): the file's descriptor is replaced by /dev/full, which refuses
// every write with ENOSPC.
TEST(LogDataExportTest, AWriteThatFailsCarriesTheFilesError) {
    char dir[] = "/tmp/logdata-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/out.psh";
    CLogReader reader("mssql");
    ICvPushFile* file = nullptr;
    ASSERT_TRUE(_AllocationCvPFInterface(&file));
    ASSERT_TRUE(file->OpenFile(path.c_str(), 1));
    ASSERT_TRUE(file->Initialize(eCvPFMachineTypeDefault, eCvPFServerTypeDefault, "SRV", "db", "R"));
    int handle = -1;
    ASSERT_TRUE(file->GetFileHandle(handle));
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ASSERT_EQ(dup2(full, handle), handle);
    close(full);
    ClearLastError();
    sessFilter filter;
    const SYSTEMTIME start{2024, 3, 0, 5, 10, 0, 0, 0}, end{2024, 3, 0, 5, 11, 0, 0, 0};
    EXPECT_EQ(DoLogDataExport(&reader, file, filter, start, end), 0);
    EXPECT_EQ(std::string(GetLastErrorString()), "PrepareForExport(),CreateSection() FAILED!!!\n");
    EXPECT_EQ(LastErrorCode(), static_cast<DWORD>(ERROR_DISK_FULL));
    ClearLastError();
    file->DeleteFile();
    file->Release();
    std::remove(path.c_str());
    rmdir(dir);
}

}  // namespace
