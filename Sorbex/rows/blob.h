// Values of text, ntext and image columns: the row holds a text pointer or
// an in-row root, the value lies in a tree of fragments on text pages. The
// readers walk the tree (from the log records of the operation's own
// transaction, or from the pages) and turn the value into text. A walk
// goes at most kMaxBlobTreeDepth levels deep, never to a fragment on its
// own path, and reads at most kMaxBlobFragments fragments: a link cycle or a
// chain longer than a value can be fails the read instead of looping.
#pragma once

#include <cstdint>

#include "log/SorbexRecords.h"

class IFileProxy;
class CVlog;

constexpr uint32_t kBlobBufferSize = 32768;
constexpr uint32_t kMaxBlobTreeDepth = 8;
// A value of 2 GB in fragments of 8,000 bytes and the nodes above them.
constexpr uint32_t kMaxBlobFragments = 1u << 19;
// The limit the row decoder sets on the bytes of a value it reads.
constexpr uint32_t kRowDecoderBlobLimit = 4000;

constexpr const char* kBlobLinkCycle = "BLOB value is damaged: a fragment link leads back into its own tree";
constexpr const char* kBlobTooDeep = "BLOB value is damaged: its fragment tree is larger than a value can be";
constexpr const char* kBlobFragmentDamaged = "BLOB value is damaged: a fragment passes its row";
constexpr const char* kBlobFragmentMissing = "BLOB fragment not found";
constexpr const char* kBlobStampMismatch = "BLOB fragment carries another stamp than its link";

// Where a fragment lies, and the stamp the fragment must carry.
struct BlobLink {
    uint32_t page;
    uint16_t file;
    uint16_t slot;
};

class CBlob {
public:
    CBlob();
    virtual ~CBlob();
    CBlob(const CBlob&) = delete;
    CBlob& operator=(const CBlob&) = delete;

    virtual int IsLogReader() const { return 0; }
    virtual int IsPageReader() const { return 0; }
    virtual int IsScriptObject() const { return 0; }
    virtual CBlob* GetScriptObject() { return m_next; }
    // The value's text: image as "0x" and lowercase hex, text as ANSI
    // (UTF-16 when wide), ntext as UTF-16 (ANSI when not wide). 1, or 0 with
    // the last error when the value could not be read. The text lives in
    // this object until its next call.
    virtual int GetValueText(const uint8_t* value, uint32_t length, uint8_t xtype, int wide, const char** text,
                             int* truncated);
    // Reads the fragment at the link and walks it; the base reads nothing.
    virtual int ReadFragment(const BlobLink& link, const uint8_t* stamp, uint32_t depth);

    // The bytes of a value to read at most (0: no limit).
    void SetMode(uint32_t limit) { m_limit = limit; }
    void SetNext(CBlob* next, bool owned);
    void SetRid(uint32_t rid);
    void SetColumnIndex(int32_t index);
    uint32_t GetRid() const { return m_rid; }
    int32_t GetColumnIndex() const { return m_columnIndex; }
    // A fragment's data handed along the chain; the base keeps nothing.
    virtual int StoreFragment(const uint8_t* data, uint32_t length, int32_t status);

protected:
    // Walks one fragment (its bytes lie in `fragment`), whose stamp must be
    // `stamp` unless it is null.
    int WalkFragment(const uint8_t* fragment, uint32_t length, const uint8_t* stamp, uint32_t depth);
    int WalkLinks(const uint8_t* links, uint32_t count, uint32_t linkSize, uint32_t pageAt, uint32_t fileAt,
                  uint32_t slotAt, const uint8_t* stamp, uint32_t depth);
    int TakeData(const uint8_t* data, uint32_t length);
    // Enters the fragment at `depth` of the walk's path; 0 when it is on the
    // path already or the walk is past its bounds.
    int Visit(const BlobLink& link, uint32_t depth);
    // The fragment row at the link from its data page, into m_fragment.
    int ReadPageFragment(IFileProxy* proxy, uint32_t objectId, const BlobLink& link, uint32_t* length);
    uint8_t* FragmentBuffer();

    uint8_t* m_value = nullptr;     // kBlobBufferSize bytes from TheBlobBufPool
    uint8_t* m_text = nullptr;      // the converted text, from the same pool
    uint8_t* m_fragment = nullptr;  // one fragment row, from TheTmpBufPool
    uint8_t* m_page = nullptr;      // one data page, from TheTmpBufPool
    CBlob* m_next = nullptr;
    bool m_ownsNext = false;
    uint32_t m_limit = 0;
    uint32_t m_rid = 0;
    int32_t m_columnIndex = 0;
    uint32_t m_total = 0;           // value bytes seen in this walk
    bool m_truncated = false;
    bool m_stop = false;            // the length limit was reached
    uint32_t m_fragments = 0;       // fragments read in this walk
    uint64_t m_path[kMaxBlobTreeDepth + 1] = {};  // the fragments from the root to the one being read
};

// Reads fragments from the pages through the page reader.
class CSalvageBlob : public CBlob {
public:
    CSalvageBlob(IFileProxy* proxy, uint32_t objectId) : m_proxy(proxy), m_objectId(objectId) {}
    int IsPageReader() const override { return 1; }
    int ReadFragment(const BlobLink& link, const uint8_t* stamp, uint32_t depth) override;

private:
    IFileProxy* m_proxy;
    uint32_t m_objectId;
};

// Reads fragments from the records that the operation's own transaction
// wrote, else (for the row of a delete) from the pages.
class CLogBlob : public CBlob {
public:
    CLogBlob(IFileProxy* proxy, CVlog* vlog, const LOGREC_HDR& record);
    int IsLogReader() const override { return 1; }
    int ReadFragment(const BlobLink& link, const uint8_t* stamp, uint32_t depth) override;

private:
    // 1 with *found when the transaction's records hold the fragment.
    int SearchTransaction(const BlobLink& link, uint32_t* length, bool* found);

    IFileProxy* m_proxy;
    CVlog* m_vlog;
    LSN m_lsn;
    LSN m_beginLsn;
    XactId m_xactId;
    uint8_t m_opcode;
    uint32_t m_objectId;
};
