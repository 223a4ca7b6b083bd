#include "Protocol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace SqlStandin::Wire;

namespace {

bool Same(const Value& a, const Value& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case ValueKind::Null: return true;
    case ValueKind::Int: return a.i == b.i;
    case ValueKind::Real: return std::memcmp(&a.r, &b.r, sizeof(double)) == 0;
    default: return a.bytes == b.bytes;
    }
}

bool Same(const Diag& a, const Diag& b) {
    return a.sqlState == b.sqlState && a.native == b.native && a.severity == b.severity && a.state == b.state &&
           a.line == b.line && a.message == b.message;
}

bool Same(const Column& a, const Column& b) {
    return a.name == b.name && a.sqlType == b.sqlType && a.size == b.size && a.digits == b.digits &&
           a.nullable == b.nullable && a.autoIncrement == b.autoIncrement && a.typeName == b.typeName &&
           a.table == b.table;
}

bool Same(const std::vector<Value>& a, const std::vector<Value>& b);

template <typename T> bool SameVec(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (!Same(a[k], b[k])) return false;
    return true;
}

bool Same(const std::vector<Value>& a, const std::vector<Value>& b) { return SameVec(a, b); }

Value Int(int64_t v) { Value x; x.kind = ValueKind::Int; x.i = v; return x; }
Value Real(double v) { Value x; x.kind = ValueKind::Real; x.r = v; return x; }
Value Text(std::string v) { Value x; x.kind = ValueKind::Text; x.bytes = std::move(v); return x; }
Value Blob(std::string v) { Value x; x.kind = ValueKind::Blob; x.bytes = std::move(v); return x; }

Diag MakeDiag(int32_t native, std::string state, std::string text, int32_t severity = 16) {
    Diag d;
    d.native = native;
    d.sqlState = std::move(state);
    d.message = std::move(text);
    d.severity = severity;
    d.state = 2;
    d.line = 7;
    return d;
}

BatchReply SampleBatch() {
    BatchReply b;
    Result r;
    r.hasRows = true;
    Column c1;
    c1.name = "id";
    c1.sqlType = 4;
    c1.size = 10;
    c1.nullable = false;
    c1.autoIncrement = true;
    c1.typeName = "int identity";
    c1.table = "t";
    Column c2;
    c2.name = "ts";
    c2.sqlType = -2;
    c2.size = 8;
    c2.digits = -3;
    c2.typeName = "timestamp";
    r.columns = {c1, c2};
    r.rows = {{Int(INT64_MIN), Blob(std::string("\0\x01\xff", 3))}, {Int(42), Value{}}};
    r.diags = {MakeDiag(5701, "01000", "Changed database context to 'pubs'.", 10)};
    Result count;
    count.rowCount = 3;
    Result failed;
    failed.error = true;
    failed.diags = {MakeDiag(208, "42S02", "Invalid object name 'nosuch'.")};
    b.results = {r, count, failed};
    b.diags = {MakeDiag(3604, "01000", "Duplicate key was ignored.", 10)};
    b.failed = true;
    b.hasReturnValue = true;
    b.returnValue = Int(-6);
    b.outputs[2] = Text("out \xc3\xa9");
    b.outputs[5] = Real(-0.0);
    b.database = "pubs";
    b.connectionLost = true;
    return b;
}

template <typename M> std::string EncodeToString(const M& m) {
    Encoder e;
    Encode(e, m);
    return e.Data();
}

template <typename M> bool DecodeFrom(const std::string& s, M& m) {
    Decoder d(s.data(), s.size());
    return Decode(d, m);
}

// Every proper prefix of a message, and the message with a byte added, must
// be refused: the decoder reads every field and accepts no leftovers.
template <typename M> void ExpectOnlyWholeDecodes(const M& m, const char* what) {
    std::string full = EncodeToString(m);
    for (size_t n = 0; n < full.size(); ++n) {
        M out;
        std::string cut = full.substr(0, n);
        EXPECT_FALSE(DecodeFrom(cut, out)) << what << " decoded from a prefix of " << n << " of " << full.size();
    }
    M out;
    EXPECT_FALSE(DecodeFrom(full + std::string(1, '\0'), out)) << what << " accepted a trailing byte";
    EXPECT_TRUE(DecodeFrom(full, out)) << what;
    EXPECT_EQ(EncodeToString(out), full) << what << " changed in a round trip";
}

}  // namespace

TEST(SqlStandinWireEncoding, IntegersAreLittleEndianAndTextsLengthPrefixed) {
    Encoder e;
    e.U32(0x01020304u);
    e.I32(-2);
    e.I64(0x1122334455667788LL);
    e.Bytes("ab");
    const std::string expected("\x04\x03\x02\x01"
                               "\xfe\xff\xff\xff"
                               "\x88\x77\x66\x55\x44\x33\x22\x11"
                               "\x02\x00\x00\x00"
                               "ab",
                               22);
    EXPECT_EQ(e.Data(), expected);

    Decoder d(expected.data(), expected.size());
    uint32_t u;
    int32_t i;
    int64_t l;
    std::string s;
    ASSERT_TRUE(d.U32(u) && d.I32(i) && d.I64(l) && d.Bytes(s));
    EXPECT_EQ(u, 0x01020304u);
    EXPECT_EQ(i, -2);
    EXPECT_EQ(l, 0x1122334455667788LL);
    EXPECT_EQ(s, "ab");
    EXPECT_TRUE(d.AtEnd());
    uint8_t b;
    EXPECT_FALSE(d.U8(b));
}

TEST(SqlStandinWireEncoding, TextLengthPastTheEndIsRefusedWithoutReading) {
    // Length 0xFFFFFFFF with two bytes behind it.
    const std::string data("\xff\xff\xff\xff" "ab", 6);
    Decoder d(data.data(), data.size());
    std::string s = "keep";
    EXPECT_FALSE(d.Bytes(s));
    EXPECT_FALSE(d.AtEnd());
}

TEST(SqlStandinWireEncoding, DoublesKeepTheirBits) {
    for (double v : {0.0, -0.0, 1.5, -1e308, 4.9e-324, double(INFINITY)}) {
        Encoder e;
        e.F64(v);
        Decoder d(e.Data().data(), e.Data().size());
        double out = 0;
        ASSERT_TRUE(d.F64(out));
        EXPECT_EQ(std::memcmp(&out, &v, sizeof v), 0) << v;
    }
}

TEST(SqlStandinWireMessages, RoundTripKeepsEveryField) {
    LoginRequest login;
    login.protocolVersion = 9;
    login.attributes = {{"SERVER", "(local)"}, {"UID", "sa"}, {"PWD", ""}, {"DATABASE", "master"}};
    login.osUser = "vantrel";
    LoginRequest login2;
    ASSERT_TRUE(DecodeFrom(EncodeToString(login), login2));
    EXPECT_EQ(login2.protocolVersion, 9u);
    EXPECT_EQ(login2.attributes, login.attributes);
    EXPECT_EQ(login2.osUser, "vantrel");

    LoginReply reply;
    reply.ok = true;
    reply.diags = {MakeDiag(5701, "01000", "Changed database context to 'master'.", 10)};
    reply.spid = 51;
    reply.serverName = "HOST\\INST";
    reply.dbmsName = "Microsoft SQL Server";
    reply.dbmsVersion = "08.00.0194";
    reply.database = "master";
    reply.user = "dbo";
    LoginReply reply2;
    ASSERT_TRUE(DecodeFrom(EncodeToString(reply), reply2));
    EXPECT_TRUE(reply2.ok);
    EXPECT_TRUE(SameVec(reply2.diags, reply.diags));
    EXPECT_EQ(reply2.spid, 51);
    EXPECT_EQ(reply2.serverName, reply.serverName);
    EXPECT_EQ(reply2.dbmsName, reply.dbmsName);
    EXPECT_EQ(reply2.dbmsVersion, reply.dbmsVersion);
    EXPECT_EQ(reply2.database, "master");
    EXPECT_EQ(reply2.user, "dbo");

    ExecRequest exec;
    exec.sql = "insert t values (?, ?, ?)";
    Param p1;
    p1.value = Int(7);
    p1.sqlType = 4;
    Param p2;
    p2.value = Text(std::string("a\0b", 3));
    p2.sqlType = -9;
    p2.output = true;
    Param p3;
    p3.sqlType = 93;
    exec.params = {p1, p2, p3};
    ExecRequest exec2;
    ASSERT_TRUE(DecodeFrom(EncodeToString(exec), exec2));
    EXPECT_EQ(exec2.sql, exec.sql);
    ASSERT_EQ(exec2.params.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_TRUE(Same(exec2.params[k].value, exec.params[k].value)) << k;
        EXPECT_EQ(exec2.params[k].sqlType, exec.params[k].sqlType) << k;
        EXPECT_EQ(exec2.params[k].output, exec.params[k].output) << k;
    }

    BatchReply batch = SampleBatch();
    BatchReply batch2;
    ASSERT_TRUE(DecodeFrom(EncodeToString(batch), batch2));
    ASSERT_EQ(batch2.results.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        const Result& a = batch.results[k];
        const Result& b = batch2.results[k];
        EXPECT_EQ(a.hasRows, b.hasRows) << k;
        EXPECT_TRUE(SameVec(a.columns, b.columns)) << k;
        EXPECT_TRUE(SameVec(a.rows, b.rows)) << k;
        EXPECT_EQ(a.rowCount, b.rowCount) << k;
        EXPECT_EQ(a.error, b.error) << k;
        EXPECT_TRUE(SameVec(a.diags, b.diags)) << k;
    }
    EXPECT_TRUE(SameVec(batch2.diags, batch.diags));
    EXPECT_TRUE(batch2.failed);
    EXPECT_TRUE(batch2.hasReturnValue);
    EXPECT_TRUE(Same(batch2.returnValue, batch.returnValue));
    ASSERT_EQ(batch2.outputs.size(), 2u);
    EXPECT_TRUE(Same(batch2.outputs[2], batch.outputs[2]));
    EXPECT_TRUE(Same(batch2.outputs[5], batch.outputs[5]));
    EXPECT_EQ(batch2.database, "pubs");
    EXPECT_TRUE(batch2.connectionLost);

    DescribeReply describe;
    describe.ok = true;
    describe.columns = batch.results[0].columns;
    describe.paramCount = 3;
    describe.diags = {MakeDiag(102, "42000", "Incorrect syntax near 'x'.")};
    DescribeReply describe2;
    ASSERT_TRUE(DecodeFrom(EncodeToString(describe), describe2));
    EXPECT_TRUE(describe2.ok);
    EXPECT_TRUE(SameVec(describe2.columns, describe.columns));
    EXPECT_EQ(describe2.paramCount, 3u);
    EXPECT_TRUE(SameVec(describe2.diags, describe.diags));

    CatalogRequest cat;
    cat.function = "columns";
    cat.args = {"", "dbo", "t%", ""};
    cat.argNull = {true, false, false, true};
    CatalogRequest cat2;
    ASSERT_TRUE(DecodeFrom(EncodeToString(cat), cat2));
    EXPECT_EQ(cat2.function, "columns");
    EXPECT_EQ(cat2.args, cat.args);
    EXPECT_EQ(cat2.argNull, cat.argNull);

    for (bool v : {false, true}) {
        EndTranRequest t;
        t.commit = v;
        EndTranRequest t2;
        t2.commit = !v;
        ASSERT_TRUE(DecodeFrom(EncodeToString(t), t2));
        EXPECT_EQ(t2.commit, v);
        SetAutocommitRequest a;
        a.on = v;
        SetAutocommitRequest a2;
        a2.on = !v;
        ASSERT_TRUE(DecodeFrom(EncodeToString(a), a2));
        EXPECT_EQ(a2.on, v);
    }

    StatusReply status;
    status.ok = false;
    status.diags = {MakeDiag(3902, "25000", "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.")};
    StatusReply status2;
    ASSERT_TRUE(DecodeFrom(EncodeToString(status), status2));
    EXPECT_FALSE(status2.ok);
    EXPECT_TRUE(SameVec(status2.diags, status.diags));

    PrepareRequest prep;
    prep.sql = "select * from t where id = ?";
    PrepareRequest prep2;
    ASSERT_TRUE(DecodeFrom(EncodeToString(prep), prep2));
    EXPECT_EQ(prep2.sql, prep.sql);
}

TEST(SqlStandinWireMessages, CutOrPaddedMessagesAreRefused) {
    LoginRequest login;
    login.attributes = {{"UID", "sa"}, {"PWD", "x"}};
    login.osUser = "me";
    ExpectOnlyWholeDecodes(login, "LoginRequest");
    LoginReply reply;
    reply.diags = {MakeDiag(18456, "28000", "Login failed for user 'sa'.", 14)};
    ExpectOnlyWholeDecodes(reply, "LoginReply");
    ExecRequest exec;
    exec.sql = "select ?";
    Param p;
    p.value = Text("v");
    exec.params = {p, Param{}};
    ExpectOnlyWholeDecodes(exec, "ExecRequest");
    ExpectOnlyWholeDecodes(PrepareRequest{}, "PrepareRequest");
    ExpectOnlyWholeDecodes(SampleBatch(), "BatchReply");
    DescribeReply describe;
    describe.columns = SampleBatch().results[0].columns;
    ExpectOnlyWholeDecodes(describe, "DescribeReply");
    ExpectOnlyWholeDecodes(EndTranRequest{}, "EndTranRequest");
    ExpectOnlyWholeDecodes(SetAutocommitRequest{}, "SetAutocommitRequest");
    CatalogRequest cat;
    cat.function = "tables";
    cat.args = {"a", "b"};
    cat.argNull = {false, true};
    ExpectOnlyWholeDecodes(cat, "CatalogRequest");
    StatusReply status;
    status.diags = {MakeDiag(1, "HY000", "x")};
    ExpectOnlyWholeDecodes(status, "StatusReply");
}

TEST(SqlStandinWireMessages, DamagedFieldsAreRefused) {
    struct Case {
        const char* name;
        std::function<bool()> decodes;
    };
    const std::vector<Case> cases = {
        {"boolean other than 0 or 1",
         [] {
             std::string s = EncodeToString(EndTranRequest{});
             s[0] = 2;
             EndTranRequest m;
             return DecodeFrom(s, m);
         }},
        {"unknown value kind",
         [] {
             ExecRequest exec;
             exec.params = {Param{}};
             std::string s = EncodeToString(exec);
             // sql (4 bytes of length), count (4), then the value kind.
             s[8] = 9;
             ExecRequest m;
             return DecodeFrom(s, m);
         }},
        {"16-bit SQL type out of range",
         [] {
             ExecRequest exec;
             exec.params = {Param{}};
             std::string s = EncodeToString(exec);
             // kind byte at 8, sqlType from 9: make it 0x00010000.
             s[11] = 1;
             ExecRequest m;
             return DecodeFrom(s, m);
         }},
        {"vector count larger than the frame",
         [] {
             std::string s = EncodeToString(StatusReply{});
             s[1] = s[2] = s[3] = s[4] = '\xff';
             StatusReply m;
             return DecodeFrom(s, m);
         }},
        {"attribute count larger than the frame",
         [] {
             std::string s = EncodeToString(LoginRequest{});
             s[4] = s[5] = s[6] = s[7] = '\x7f';
             LoginRequest m;
             return DecodeFrom(s, m);
         }},
        {"empty frame for a message with fields",
         [] {
             BatchReply m;
             return DecodeFrom(std::string(), m);
         }},
    };
    for (const Case& c : cases) EXPECT_FALSE(c.decodes()) << c.name;
}

ArrayRequest SampleArray() {
    ArrayRequest a;
    a.sql = "insert into t (k, v) values (?, ?)";
    a.paramCount = 2;
    Param key, text;
    key.value = Int(1);
    key.sqlType = 4;
    text.value = Text("first");
    text.sqlType = 12;
    a.sets = {{key, text}, {key, Param{}}, {Param{}, text}};
    return a;
}

TEST(SqlStandinWireMessages, ArraysRoundTripAndOnlyWholeOnesDecode) {
    ArrayRequest request = SampleArray();
    ArrayRequest request2;
    ASSERT_TRUE(DecodeFrom(EncodeToString(request), request2));
    EXPECT_EQ(request2.sql, request.sql);
    EXPECT_EQ(request2.paramCount, 2u);
    ASSERT_EQ(request2.sets.size(), 3u);
    for (size_t k = 0; k < 3; ++k)
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_TRUE(Same(request2.sets[k][i].value, request.sets[k][i].value)) << k << "," << i;
            EXPECT_EQ(request2.sets[k][i].sqlType, request.sets[k][i].sqlType);
        }
    ExpectOnlyWholeDecodes(request, "ArrayRequest");

    ArrayReply reply;
    BatchReply count;
    Result one;
    one.rowCount = 1;
    count.results = {one};
    count.database = "pubs";
    reply.sets = {SampleBatch(), count, BatchReply{}};
    ArrayReply reply2;
    ASSERT_TRUE(DecodeFrom(EncodeToString(reply), reply2));
    ASSERT_EQ(reply2.sets.size(), 3u);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(EncodeToString(reply2.sets[k]), EncodeToString(reply.sets[k])) << k;
    ExpectOnlyWholeDecodes(reply, "ArrayReply");

    // Built set by set, the reply is the same bytes; a set that would reach
    // the limit is left out whole.
    ArrayReplyEncoder built;
    for (const BatchReply& b : reply.sets) ASSERT_TRUE(built.Add(b));
    EXPECT_EQ(built.Count(), 3u);
    EXPECT_EQ(built.Data(), EncodeToString(reply));
    size_t size = built.Size();
    EXPECT_FALSE(built.Add(SampleBatch(), size + 10));
    EXPECT_EQ(built.Size(), size);
    EXPECT_EQ(built.Data(), EncodeToString(reply));
}

// Counts that the bytes after them cannot hold are refused before anything
// is made of them, and an array holds at least one set of at least one value.
TEST(SqlStandinWireMessages, ArrayCountsAreChecked) {
    const std::string full = EncodeToString(SampleArray());
    const size_t counts = 4 + SampleArray().sql.size();  // paramCount, then the set count
    auto withCounts = [&](uint32_t params, uint32_t sets) {
        std::string s = full;
        for (int k = 0; k < 4; ++k) {
            s[counts + k] = static_cast<char>(params >> (8 * k));
            s[counts + 4 + k] = static_cast<char>(sets >> (8 * k));
        }
        return s;
    };
    struct Case {
        const char* name;
        std::string frame;
    };
    const Case cases[] = {
        {"a forged set count", withCounts(2, 0xffffffffu)},
        {"a forged value count", withCounts(0xffffffffu, 3)},
        {"counts whose product wraps 32 bits", withCounts(0x10000u, 0x10000u)},
        {"no values in a set", withCounts(0, 3)},
        {"no sets", withCounts(2, 0)},
        {"fewer sets than the count", withCounts(2, 4)},
        {"more values than a set holds", withCounts(3, 3)},
    };
    for (const Case& c : cases) {
        ArrayRequest m;
        EXPECT_FALSE(DecodeFrom(c.frame, m)) << c.name;
        EXPECT_TRUE(m.sets.empty()) << c.name << ": nothing is kept of a refused array";
    }
    ArrayRequest m;
    EXPECT_TRUE(DecodeFrom(withCounts(2, 3), m));

    ArrayReply none;
    ArrayReply out;
    EXPECT_FALSE(DecodeFrom(EncodeToString(none), out)) << "a reply answers at least one set";
}

TEST(SqlStandinWireMessages, DecodeResetsTheTarget) {
    BatchReply target = SampleBatch();
    ASSERT_TRUE(DecodeFrom(EncodeToString(BatchReply{}), target));
    EXPECT_TRUE(target.results.empty());
    EXPECT_TRUE(target.outputs.empty());
    EXPECT_FALSE(target.failed);
    EXPECT_EQ(target.database, "");
}

namespace {

struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        CloseSide(0);
        CloseSide(1);
    }
    void CloseSide(int k) {
        if (fd[k] >= 0) ::close(fd[k]);
        fd[k] = -1;
    }
};

void WriteRaw(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string Le32(uint32_t v) {
    std::string s(4, '\0');
    for (int k = 0; k < 4; ++k) s[k] = static_cast<char>((v >> (8 * k)) & 0xFF);
    return s;
}

}  // namespace

TEST(SqlStandinWireFrames, FramesOfEverySizeArriveWhole) {
    // Sizes either side of the single-send limit and of the receive step.
    for (size_t size : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(65537), size_t(3 << 20) + 5}) {
        SocketPair sp;
        std::string payload(size, '\0');
        for (size_t k = 0; k < size; ++k) payload[k] = static_cast<char>(k * 31 + 7);
        bool sent = false;
        std::thread writer([&] { sent = SendFrame(sp.fd[0], MessageType::BatchReply, payload); });
        MessageType type = MessageType::Close;
        std::string got;
        bool received = RecvFrame(sp.fd[1], type, got);
        writer.join();
        ASSERT_TRUE(sent) << size;
        ASSERT_TRUE(received) << size;
        EXPECT_EQ(type, MessageType::BatchReply);
        EXPECT_TRUE(got == payload) << size;
    }
}

TEST(SqlStandinWireFrames, HeaderIsLengthThenType) {
    SocketPair sp;
    ASSERT_TRUE(SendFrame(sp.fd[0], MessageType::Prepare, "xyz"));
    char buf[16];
    ASSERT_EQ(::read(sp.fd[1], buf, sizeof buf), 8);
    EXPECT_EQ(std::string(buf, 8), Le32(4) + "\x03xyz");
}

TEST(SqlStandinWireFrames, CleanEndOfStreamIsErrnoZero) {
    SocketPair sp;
    sp.CloseSide(0);
    MessageType type;
    std::string payload;
    errno = EINVAL;
    EXPECT_FALSE(RecvFrame(sp.fd[1], type, payload));
    EXPECT_EQ(errno, 0);
}

TEST(SqlStandinWireFrames, DamagedFramesAreRefused) {
    struct Case {
        const char* name;
        std::string bytes;
        int expectedErrno;
    };
    const std::vector<Case> cases = {
        {"stream ends inside the length", std::string("\x05\x00", 2), ECONNRESET},
        {"stream ends before the type", Le32(5), ECONNRESET},
        {"stream ends inside the payload", Le32(10) + "\x02" "abc", ECONNRESET},
        {"length zero has no type byte", Le32(0) + "\x02", EPROTO},
        {"length over the limit", Le32(kMaxFrame + 1) + "\x02", EMSGSIZE},
        {"largest length claimed, nothing sent", Le32(0xFFFFFFFFu), EMSGSIZE},
        {"length at the limit, stream cut", Le32(kMaxFrame) + "\x02" "abc", ECONNRESET},
    };
    for (const Case& c : cases) {
        SocketPair sp;
        WriteRaw(sp.fd[0], c.bytes);
        sp.CloseSide(0);
        MessageType type;
        std::string payload;
        errno = 0;
        EXPECT_FALSE(RecvFrame(sp.fd[1], type, payload)) << c.name;
        EXPECT_EQ(errno, c.expectedErrno) << c.name;
        EXPECT_TRUE(payload.empty()) << c.name;
    }
}

TEST(SqlStandinWireFrames, SendToAClosedPeerFailsWithoutSignal) {
    SocketPair sp;
    sp.CloseSide(1);
    // Without MSG_NOSIGNAL this would end the test program with SIGPIPE.
    EXPECT_FALSE(SendFrame(sp.fd[0], MessageType::Close, std::string(1000, 'x')));
    EXPECT_EQ(errno, EPIPE);
}

TEST(SqlStandinWireInstanceFile, PathIsUnderTheMachineRoot) {
    struct Case {
        std::string root, instance, expected;
    };
    const std::vector<Case> cases = {
        {"/m", "MSSQLSERVER", "/m/sqlserver/MSSQLSERVER.instance"},
        {"/m/", "mssqlserver", "/m/sqlserver/MSSQLSERVER.instance"},
        {"/m", "", "/m/sqlserver/MSSQLSERVER.instance"},
        {"/tmp/a b", "Inst1", "/tmp/a b/sqlserver/INST1.instance"},
        {"/m", "../x", ""},
        {"/m", "a/b", ""},
        {"/m", "HOST\\INST", ""},
        {"/m", "..", ""},
        {"/m", std::string("a\0b", 3), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(InstanceFilePath(c.root, c.instance), c.expected) << c.instance;
}
