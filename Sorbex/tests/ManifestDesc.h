// The column descriptor of a table of the image builder's manifest, as the
// server's syscolumns and sysindexkeys would give it, for the tests and
// benchmarks that decode the builder's rows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ByteIo.h"
#include "ImageBuilder.h"
#include "rows/column.h"

namespace SorbexTesting {

struct DescribedTable {
    std::vector<std::u16string> names;  // the descriptor's column names point here
    std::unique_ptr<CColumnDesc> desc;
};

// Fills an empty descriptor with the manifest table's columns and key; the
// column names point into `names`, which must outlive it. 0 when the
// columns do not make a descriptor.
inline int FillManifestDesc(const SqlStandin::Image::ManifestTable& mt, CColumnDesc& desc,
                            std::vector<std::u16string>& names) {
    names.clear();
    names.reserve(mt.columns.size());
    const bool uniqueifier = mt.clustered && !mt.unique;
    for (const auto& mc : mt.columns) {
        names.emplace_back(mc.name.begin(), mc.name.end());
        CColumn c;
        c.name = names.back().c_str();
        c.colid = mc.colid;
        c.colstat = mc.identity ? 1 : 0;  // syscolumns' identity bit
        c.xtype = mc.xtype;
        c.length = mc.length;
        // syscolumns numbers the variable columns without the uniqueifier.
        c.xoffset = uniqueifier && mc.xoffset < 0 ? static_cast<int16_t>(mc.xoffset + 1) : mc.xoffset;
        c.xprec = mc.precision;
        c.xscale = mc.scale;
        c.bitpos = mc.bitpos;
        if (!desc.AddColumnInfo(c)) return 0;
    }
    if (!desc.BuildLayout(0)) return 0;
    if (mt.clustered) {
        std::vector<uint8_t> keys;
        for (const std::string& k : mt.key)
            for (const auto& mc : mt.columns)
                if (mc.name == k) {
                    uint8_t entry[4] = {};
                    ByteIo::PutU16(entry, mc.colid);
                    keys.insert(keys.end(), entry, entry + 4);
                }
        constexpr uint32_t kUniqueIndex = 0x2;
        if (!desc.SetClusteredKey(static_cast<uint32_t>(mt.key.size()), mt.unique ? kUniqueIndex : 0, keys.data()) ||
            !desc.BuildLayout(0))
            return 0;
    }
    return 1;
}

// Null when the manifest's columns do not make a descriptor.
inline std::unique_ptr<DescribedTable> DescribeManifestTable(const SqlStandin::Image::ManifestTable& mt) {
    auto t = std::make_unique<DescribedTable>();
    t->desc.reset(new CColumnDesc(nullptr, 8));
    if (!FillManifestDesc(mt, *t->desc, t->names)) return nullptr;
    return t;
}

}  // namespace SorbexTesting
