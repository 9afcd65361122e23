#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace duna {

// Field types and value types share one enumeration order; on the wire a field type
// is "ft" + name and a value type "ov" + name.
inline constexpr std::array<std::string_view, 52> kTypeNames = {
    "Unknown", "String", "Smallint", "Integer", "Word", "Boolean", "Float", "Currency", "BCD", "Date", "Time",
    "DateTime", "Bytes", "VarBytes", "AutoInc", "Blob", "Memo", "Graphic", "FmtMemo", "ParadoxOle", "DBaseOle",
    "TypedBinary", "Cursor", "FixedChar", "WideString", "Largeint", "ADT", "Array", "Reference", "DataSet",
    "OraBlob", "OraClob", "Variant", "Interface", "IDispatch", "Guid", "TimeStamp", "FMTBcd", "FixedWideChar",
    "WideMemo", "OraTimeStamp", "OraInterval", "LongWord", "Shortint", "Byte", "Extended", "Connection",
    "Params", "Stream", "TimeStampOffset", "Object", "Single"};

enum class DataType : int {
  Unknown, String, Smallint, Integer, Word, Boolean, Float, Currency, BCD, Date, Time,
  DateTime, Bytes, VarBytes, AutoInc, Blob, Memo, Graphic, FmtMemo, ParadoxOle, DBaseOle,
  TypedBinary, Cursor, FixedChar, WideString, Largeint, ADT, Array, Reference, DataSet,
  OraBlob, OraClob, Variant, Interface, IDispatch, Guid, TimeStamp, FMTBcd, FixedWideChar,
  WideMemo, OraTimeStamp, OraInterval, LongWord, Shortint, Byte, Extended, Connection,
  Params, Stream, TimeStampOffset, Object, Single
};

// "ftString"/"ovString" style names. Lookup ignores letter case and needs the prefix.
std::string_view typeBaseName(DataType t);
std::string fieldTypeName(DataType t);  // "ft..."
std::string valueTypeName(DataType t);  // "ov..."
std::optional<DataType> parseFieldTypeName(std::string_view name);
std::optional<DataType> parseValueTypeName(std::string_view name);

}  // namespace duna
