#include "TypeMap.h"

#include <cctype>
#include <cstdlib>

namespace SqlStandin {
namespace Engine {

bool DescribeType(const std::string& type, uint32_t size, int16_t scale, Wire::Column& c) {
    c.typeName = type;
    c.digits = 0;
    auto sized = [&](int16_t code, uint32_t implied) {
        c.sqlType = code;
        c.size = size ? size : implied;
    };
    if (type == "int") { c.sqlType = SqlType::Integer; c.size = 10; }
    else if (type == "smallint") { c.sqlType = SqlType::Smallint; c.size = 5; }
    else if (type == "tinyint") { c.sqlType = SqlType::Tinyint; c.size = 3; }
    else if (type == "bigint") { c.sqlType = SqlType::Bigint; c.size = 19; }
    else if (type == "bit") { c.sqlType = SqlType::Bit; c.size = 1; }
    else if (type == "decimal" || type == "numeric") {
        c.sqlType = type == "decimal" ? SqlType::Decimal : SqlType::Numeric;
        c.size = size ? size : 18;
        c.digits = scale;
    } else if (type == "money") { c.sqlType = SqlType::Decimal; c.size = 19; c.digits = 4; }
    else if (type == "smallmoney") { c.sqlType = SqlType::Decimal; c.size = 10; c.digits = 4; }
    else if (type == "float") { c.sqlType = SqlType::Float; c.size = 15; }
    else if (type == "real") { c.sqlType = SqlType::Real; c.size = 7; }
    else if (type == "datetime") { c.sqlType = SqlType::TypeTimestamp; c.size = 23; c.digits = 3; }
    else if (type == "smalldatetime") { c.sqlType = SqlType::TypeTimestamp; c.size = 16; }
    else if (type == "char") sized(SqlType::Char, 1);
    else if (type == "varchar") sized(SqlType::Varchar, 1);
    else if (type == "nchar") sized(SqlType::WChar, 1);
    else if (type == "nvarchar") sized(SqlType::WVarchar, 1);
    else if (type == "sysname") { c.sqlType = SqlType::WVarchar; c.size = 128; }
    else if (type == "text") { c.sqlType = SqlType::LongVarchar; c.size = 2147483647u; }
    else if (type == "ntext") { c.sqlType = SqlType::WLongVarchar; c.size = 1073741823u; }
    else if (type == "binary") sized(SqlType::Binary, 1);
    else if (type == "varbinary") sized(SqlType::Varbinary, 1);
    else if (type == "image") { c.sqlType = SqlType::LongVarbinary; c.size = 2147483647u; }
    else if (type == "timestamp") { c.sqlType = SqlType::Binary; c.size = 8; }
    else if (type == "uniqueidentifier") { c.sqlType = SqlType::Guid; c.size = 36; }
    // The SQL Server driver describes sql_variant with its own type code and
    // a column size of 8000.
    else if (type == "sql_variant") { c.sqlType = SqlType::Variant; c.size = 8000; }
    else return false;
    return true;
}

bool DescribeDeclaredType(const std::string& declaredType, Wire::Column& column) {
    const std::string declared = Catalog::ServerTypeOf(declaredType);
    std::string name;
    size_t i = 0;
    while (i < declared.size() && (std::isalnum(static_cast<unsigned char>(declared[i])) || declared[i] == '_'))
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(declared[i++])));
    uint32_t size = 0;
    int16_t scale = 0;
    if (i < declared.size() && declared[i] == '(') {
        size = static_cast<uint32_t>(std::strtoul(declared.c_str() + i + 1, nullptr, 10));
        size_t comma = declared.find(',', i);
        if (comma != std::string::npos) scale = static_cast<int16_t>(std::atoi(declared.c_str() + comma + 1));
    }
    return DescribeType(name, size, scale, column);
}

void DescribeValueType(Wire::ValueKind kind, uint32_t maxLength, Wire::Column& c) {
    switch (kind) {
    case Wire::ValueKind::Int: DescribeType("int", 0, 0, c); break;
    case Wire::ValueKind::Real: DescribeType("float", 0, 0, c); break;
    case Wire::ValueKind::Blob: DescribeType("varbinary", maxLength ? maxLength : 1, 0, c); break;
    default: DescribeType("varchar", maxLength ? maxLength : 1, 0, c); break;
    }
}

bool IsCharacterSqlType(int16_t sqlType) {
    return sqlType == SqlType::Char || sqlType == SqlType::Varchar || sqlType == SqlType::LongVarchar ||
           sqlType == SqlType::WChar || sqlType == SqlType::WVarchar || sqlType == SqlType::WLongVarchar;
}

}  // namespace Engine
}  // namespace SqlStandin
