// A schema file from any bytes: the column descriptors of every table, the
// dictionary's objects, indexes and users, and the database list, each
// loaded from the input by its own reader, then looked up.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "QuietLogger.h"
#include "rows/column.h"
#include "rows/dbobject.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::SilenceLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::InputFile input(data, size);
    const std::string path = input.Path();
    const std::u16string name(path.begin(), path.end());
    CDBObject dictionary(name);
    if (dictionary.Load("Ledger")) {
        dictionary.ListTables();
        uint32_t id = 0;
        char type = 0;
        while (dictionary.GetNextTableName(&id, &type) != nullptr) dictionary.GetIndexName(id, 1);
    }
    CColDescHash hash(name, "Ledger", &dictionary);
    for (uint32_t id = 0; id < 64; ++id) {
        CColumnDesc* desc = nullptr;
        if (!hash.GetColumnDesc(id, &desc)) continue;
        for (uint32_t i = 0; i < desc->GetColCnt(); ++i)
            if (desc->GetColumn(i).name == nullptr) __builtin_trap();
        if (desc->GetKeyDesc() != nullptr && desc->GetKeyDesc()->GetColCnt() > desc->GetColCnt()) __builtin_trap();
    }
    CDBList list;
    if (list.LoadFromFile(name))
        while (list.GetNextDBName() != nullptr) {
        }
    return 0;
}
